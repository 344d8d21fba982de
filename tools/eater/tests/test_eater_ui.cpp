// The eater's dialog on loopback sockets: TCP byte counts, the pump's
// blocks, start-up failures and the shrunk dialog.
#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>
#include <memory>

#include "CEaterDlg.h"

// Ticks until the label shows the text (the pump and the sockets run on their own).
#define TICKS_TO(id, text) QTRY_VERIFY_WITH_TIMEOUT((m_dialog->OnTick(), Text(id) == QString(text)), 10000)

// Each test gets a fresh dialog and monitor socket from init and loses them in cleanup, which
// QtTest calls around every test function. Controls are found by object name, "ctl" and a number.
class EaterUiTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QUdpSocket> m_monitor;
    std::unique_ptr<CEaterDlg> m_dialog;
    QTemporaryDir m_dir;

    // The id must belong to a label: findChild returns null for an unknown name or another widget
    // type, and the result is used unchecked.
    QString Text(int id) { return m_dialog->findChild<QLabel*>("ctl" + QString::number(id))->text(); }
    // QAbstractButton covers both push buttons and radio buttons.
    void Click(int id) { m_dialog->findChild<QAbstractButton*>("ctl" + QString::number(id))->click(); }
    void Edit(int id, const QString& text) { m_dialog->findChild<QLineEdit*>("ctl" + QString::number(id))->setText(text); }
    // Looks for a waiting datagram first, because waitForReadyRead waits for new data and could
    // time out with one already queued.
    QByteArray NextMonitorText() {
        if (!m_monitor->hasPendingDatagrams()) m_monitor->waitForReadyRead(5000);
        return m_monitor->receiveDatagram().data();
    }
    static QByteArray Request(qint32 type, qint32 flags, qint32 channel, qint32 chunks) {
        QByteArray r;
        for (qint32 v : {type, flags, channel, chunks}) {
            for (int b = 0; b < 4; ++b) r.append(char((quint32(v) >> (8 * b)) & 0xff));
        }
        return r;
    }
    // Gives "last:channel:size" for each block and skips the counter and the name. Splitting the
    // whole datagram is enough only while the file data has no \x01 byte; the test file is all
    // 'p'.
    QString Flags(QUdpSocket& client, int count) {
        QString out;
        for (int i = 0; i < count; ++i) {
            if (!client.hasPendingDatagrams() && !client.waitForReadyRead(5000)) return out + "<none>";
            QList<QByteArray> f = client.receiveDatagram().data().split('\x01');
            out += QString("%1:%2:%3 ").arg(QString(f.value(2))).arg(QString(f.value(3))).arg(f.value(4).size());
        }
        return out;
    }

private slots:
    void initTestCase() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
    void init() {
        m_monitor = std::make_unique<QUdpSocket>();
        // A port picked by the system keeps the tests clear of a monitor that may be running.
        QVERIFY(m_monitor->bind(QHostAddress::LocalHost, 0));
        m_dialog = std::make_unique<CEaterDlg>(tools::MonitorEndpoint{"127.0.0.1", m_monitor->localPort()});
        m_dialog->show();
        // Takes the start-up line off the queue, so the next monitor text a test reads comes from
        // its own actions.
        QCOMPARE(NextMonitorText(), QByteArray("0 STRM - Startup "));
        // Port 0 lets the system choose; tests read the real port through TcpPort or UdpPort.
        Edit(1002, "0");
    }
    void cleanup() {
        // The dialog goes first, while the socket it reports to still exists.
        m_dialog.reset();
        m_monitor.reset();
    }

    // isVisibleTo asks whether a control would show along with the dialog, so the check doesn't
    // depend on the dialog being on screen.
    void settingsAtStart() {
        QCOMPARE(m_dialog->windowTitle(), QString("BROX Consumer/Supplier"));
        QCOMPARE(Text(1001), QString("Start Up"));
        QVERIFY(m_dialog->findChild<QRadioButton*>("ctl1011")->isChecked());
        QVERIFY(m_dialog->findChild<QRadioButton*>("ctl1030")->isChecked());
        QCOMPARE(m_dialog->findChild<QLineEdit*>("ctl1031")->text(), QString("26561"));
        QVERIFY(m_dialog->findChild<QPushButton*>("ctl1003")->isDefault());
        auto* file = m_dialog->findChild<QLineEdit*>("ctl1014");
        QVERIFY(!file->isVisibleTo(m_dialog.get()));
        Click(1013);
        QVERIFY(file->isVisibleTo(m_dialog.get()));
        QVERIFY(m_dialog->findChild<QLabel*>("ctl1016")->isVisibleTo(m_dialog.get()));
    }

    void tcpBytesAndConnections() {
        Click(1029);
        Click(1003);
        QCOMPARE(NextMonitorText(), QByteArray("0 STRM-Starting TCP Consumer, lstn 0, out 26561"));
        QCOMPARE(Text(1001), QString("Running"));
        QCOMPARE(Text(1017), QString("Consumer"));
        QCOMPARE(Text(1020), QString("TCP"));
        QVERIFY(!m_dialog->findChild<QWidget*>("settings")->isVisible());
        QGroupBox* box = m_dialog->findChild<QGroupBox*>("statistics");
        QCoreApplication::processEvents();  // the layout settles
        // QRect::bottom() is top + height - 1, hence the + 1; the 10 is the margin left below the
        // statistics box.
        QCOMPARE(m_dialog->height(), box->geometry().bottom() + 1 + 10);
        QVERIFY(m_dialog->TcpPort() != 0);
        std::vector<std::unique_ptr<QTcpSocket>> streams;
        // The sizes add up to 73500, the total expected below. The largest is meant to need more
        // than one read.
        for (int size : {1000, 2500, 70000}) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, quint16(m_dialog->TcpPort()));
            QVERIFY(s->waitForConnected(5000));
            s->write(QByteArray(size, 'z'));
            streams.push_back(std::move(s));
        }
        // waitForBytesWritten returns false when nothing is pending, so an already empty buffer
        // has to be accepted first.
        for (auto& s : streams) QVERIFY(s->bytesToWrite() == 0 || s->waitForBytesWritten(5000));
        TICKS_TO(1007, "3");
        TICKS_TO(1006, "73500");
        QCOMPARE(Text(1005), QString("0"));
        for (auto& s : streams) s->disconnectFromHost();
        TICKS_TO(1007, "0");
        // Closing the connections must not take their bytes out of the total.
        QCOMPARE(Text(1006), QString("73500"));
        // No bytes since the last tick; 30 and 300 s averages over the whole
        // run; each a rate with its unit.
        QCOMPARE(Text(1008), QString("0 bytes/s"));
        // 73500 / 30 = 2450 here and 73500 / 300 = 245 below.
        QCOMPARE(Text(1009), QString::number(73500 / 30) + " bytes/s");
        QCOMPARE(Text(1010), QString::number(73500 / 300) + " bytes/s");
    }

    void supplierPumpsBlocks() {
        QString path = m_dir.filePath("prompt.raw");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2500, 'p'));
        // Closing flushes the bytes to disk before the dialog opens the file.
        file.close();
        QUdpSocket engine;
        QVERIFY(engine.bind(QHostAddress::LocalHost, 0));
        Click(1013);
        Edit(1014, path);
        // The same socket asks and receives, so its port is entered as the destination port.
        Edit(1031, QString::number(engine.localPort()));
        Click(1003);
        QCOMPARE(Text(1001), QString("Opened file, 2500 bytes"));
        QVERIFY(NextMonitorText().startsWith("0 STRM-Starting UDP Supplier, lstn 0, out "));
        // A failed QCOMPARE returns from the lambda only; the test function runs on, but is marked
        // as failed.
        auto ask = [&](QByteArray request) {
            QCOMPARE(engine.writeDatagram(request, QHostAddress::LocalHost, quint16(m_dialog->UdpPort())),
                     qint64(request.size()));
        };
        ask(Request(0, 0, 1, 5));
        QCOMPARE(Flags(engine, 3), QString("0:1:1024 0:1:1024 1:1:452 "));
        ask(Request(0, 0, 1, 5));      // at the end: nothing
        ask(Request(1, 0, 1, 5));      // not a pump request
        ask(Request(0, 0, 1, 5).left(15));  // too short
        ask(Request(0, 0, 65537, 1));  // its own channel
        // An answer to one of the three requests before it would arrive first and break this
        // comparison, so it also proves that they drew no block.
        QCOMPARE(Flags(engine, 1), QString("0:65537:1024 "));
        ask(Request(0, 1, 1, 1));      // rewound
        QCOMPARE(Flags(engine, 1), QString("0:1:1024 "));
        // All six requests count, including the wrong type and the short one.
        TICKS_TO(1005, "6");
        // Channels 1 and 65537; the rejected requests add none.
        QCOMPARE(Text(1019), QString("2"));
        // The header is 11 bytes with a one-digit channel and 15 with 65537. The counters 0 to 4
        // take one digit each.
        qint64 sent = (1024 + 11) * 2 + (452 + 11) + (1024 + 15) + (1024 + 11);
        // The pump counts a block's bytes just after it sent the block.
        TICKS_TO(1006, QString::number(16 * 5 + 15 + sent));
        QVERIFY(QRegularExpression("^\\d+:\\d+$").match(Text(1034)).hasMatch());
    }

    void consumerOverUdpSendsNothing() {
        QUdpSocket engine;
        QVERIFY(engine.bind(QHostAddress::LocalHost, 0));
        Edit(1031, QString::number(engine.localPort()));
        Click(1003);
        for (int i = 0; i < 2; ++i) {
            engine.writeDatagram(Request(0, 0, 1, 5), QHostAddress::LocalHost, quint16(m_dialog->UdpPort()));
        }
        // The pump is done with the first request once it counts the second.
        TICKS_TO(1005, "2");
        QVERIFY(!engine.hasPendingDatagrams());
        // A consumer counts requests but makes no channel entry for them.
        QCOMPARE(Text(1019), QString("0"));
    }

    void failures_data() {
        QTest::addColumn<bool>("missingFile");
        QTest::newRow("missing file") << true;
        QTest::newRow("busy port") << false;
    }
    // Runs once per row of failures_data, each time with a new dialog.
    void failures() {
        QFETCH(bool, missingFile);
        QTcpServer busy;
        // Held open for the whole test so that its port stays taken. The transport is left at its
        // UDP default, so the start is expected to claim the TCP port in that case too.
        QVERIFY(busy.listen(QHostAddress::AnyIPv4, 0));
        if (missingFile) {
            Click(1013);
            Edit(1014, m_dir.filePath("missing.raw"));
        } else {
            Edit(1002, QString::number(busy.serverPort()));
        }
        // Must be connected before the click that leads to the signal.
        QSignalSpy spy(m_dialog.get(), &CEaterDlg::fatal);
        Click(1003);
        // The click returns while the box is still open, which allows its text to be checked
        // before OK is pressed.
        auto* box = m_dialog->findChild<QMessageBox*>("fatalBox");
        QVERIFY(box);
        QString expected = missingFile ? "Unable to open file " + m_dialog->findChild<QLineEdit*>("ctl1014")->text()
                                       : "Another copy is already running on port " + QString::number(busy.serverPort());
        QCOMPARE(box->text(), expected);
        QCOMPARE(box->windowTitle(), QString(missingFile ? "ERROR" : "Error"));
        // Only the missing file is also checked in the status label.
        if (missingFile) QCOMPARE(Text(1001), expected);
        box->button(QMessageBox::Ok)->click();
        QCOMPARE(spy.count(), 1);
        // The signal carries 1 for the missing file and 0 for the busy port.
        QCOMPARE(spy.at(0).at(0).toInt(), missingFile ? 1 : 0);
    }
};

QTEST_MAIN(EaterUiTest)
#include "test_eater_ui.moc"
