// The monitor window on loopback sockets with a clock the test moves: the
// widget tree is read as the user would see it.
#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QUdpSocket>
#include <QtTest>
#include <memory>

#include "CClientsListDlg.h"
#include "CMainFrame.h"
#include "CPelkView.h"
#include "ManualClock.h"
#include "PelkLineModel.h"
#include "PelkText.h"

// Qt Test runs init and cleanup around each test slot, so every test gets its own window, sockets
// and directory. The tests send real datagrams, trigger commands by number and then read the model
// behind the view. Widgets are found by object name, which ties these tests to the names the
// window gives them.
class PelkUiTest : public QObject {
    Q_OBJECT

private:
    // Declared before the window, which reads it, so that it is destroyed after it.
    tools::test::ManualClock m_clock;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QUdpSocket> m_monitor;  // stands for the fixed monitor endpoint
    std::unique_ptr<CMainFrame> m_frame;
    // The port the system gave the window's listener; init fills it in.
    quint16 m_port = 0;

    QAbstractItemModel* Model() { return m_frame->View()->model(); }
    int Rows() { return Model()->rowCount(); }
    // Column 1 holds the line's text, column 0 its number.
    QString Row(int row) { return Model()->index(row, 1).data().toString(); }

    // Binding to a loopback address makes the datagram come from that sender, and port 0 lets the
    // system choose the source port. The socket lasts for one call. A failed check here ends just
    // this helper; the calling test goes on, though marked as failed.
    void SendFrom(const char* address, const QByteArray& bytes) {
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress(address), 0));
        QCOMPARE(peer.writeDatagram(bytes, QHostAddress::LocalHost, m_port), qint64(bytes.size()));
    }
    // Sends a marker from 127.0.0.1 and waits until it shows: every
    // datagram sent before it has been handled by then.
    void Settle() {
        int before = Rows();
        SendFrom("127.0.0.1", "marker");
        QTRY_VERIFY(Rows() > before && Row(Rows() - 1).startsWith("marker|"));
    }
    QByteArray NextMonitorText() {
        // waitForReadyRead waits for a new arrival, so a datagram already queued must be looked
        // for first. After 5 s without one the result is empty.
        if (!m_monitor->hasPendingDatagrams()) m_monitor->waitForReadyRead(5000);
        return m_monitor->receiveDatagram().data();
    }
    template <class T>
    T* Dialog(const char* name) {
        T* d = nullptr;
        // QTRY_VERIFY leaves its function with a bare return, which a function returning a pointer
        // cannot contain; the lambda gives it a void one. If the dialog does not appear, the
        // result is null.
        [&] { QTRY_VERIFY((d = m_frame->findChild<T*>(name)) != nullptr); }();
        return d;
    }
    // The number must belong to an existing action, as the look-up result is used directly.
    void Trigger(int command) { m_frame->findChild<QAction*>("cmd" + QString::number(command))->trigger(); }

private slots:
    // Keeps the loopback traffic away from any proxy set up on the machine.
    void initTestCase() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        // Bound before the window is made, because the window needs its port and the start-up text
        // goes there.
        m_monitor = std::make_unique<QUdpSocket>();
        QVERIFY(m_monitor->bind(QHostAddress::LocalHost, 0));
        // Port 0 lets the system pick a free port, so test runs do not collide. The start-up texts
        // still say port 0, the number that was asked for.
        m_frame = std::make_unique<CMainFrame>(m_clock, 0, tools::MonitorEndpoint{"127.0.0.1", m_monitor->localPort()},
                                               m_dir->path());
        m_frame->findChild<QTimer*>("tick")->stop();  // the test ticks by hand
        m_frame->Core().Start();
        QString error;
        QVERIFY(m_frame->OpenListener(error));
        // The real port is known once the listener is open; SendFrom aims at it.
        m_port = quint16(m_frame->ListeningPort());
        QVERIFY(m_port != 0);
        m_frame->show();
        // Also takes the start-up text off the queue, so that tests reading packet counts find
        // those first.
        QCOMPARE(NextMonitorText(), QByteArray("PELK Startup - port 0"));
    }
    void cleanup() {
        // A look-up still on its way when the window goes is never freed.
        QTRY_COMPARE(m_frame->PendingLookups(), 0);
        // The window goes first, while the socket and the directory it works with still exist.
        // Dropping the directory object then deletes the dump and save files.
        m_frame.reset();
        m_monitor.reset();
        m_dir.reset();
    }

    void layoutAndCommands() {
        QCOMPARE(m_frame->windowTitle(), QString("Untitled - pelk"));
        QCOMPARE(m_frame->findChild<QLabel*>("pane1")->text(), QString("Ready"));
        QCOMPARE(m_frame->findChild<QLabel*>("pane1")->width(), 100);
        QStringList order;
        // Compares the order of the toolbar's buttons, not just their presence.
        for (QAction* a : m_frame->findChild<QToolBar*>("toolbar")->actions()) order << a->objectName();
        QCOMPARE(order, QStringList({"cmd32786", "cmd32787", "cmd32775", "cmd32772", "cmd32789", "cmd32791",
                                     "cmd32792", "cmd32793"}));
        QAction* clear = m_frame->findChild<QAction*>("cmd32772");
        QCOMPARE(clear->statusTip(), QString("Clear the document"));
        QCOMPARE(clear->toolTip(), QString("Clear Document"));
        QCOMPARE(clear->shortcut(), QKeySequence("Ctrl+C"));
        QCOMPARE(m_frame->findChild<QAction*>("cmd32789")->shortcut(), QKeySequence("Ctrl+Shift+C"));
        QCOMPARE(Rows(), 1);
        QCOMPARE(Model()->index(0, 0).data().toString(), QString("    1 "));
        QVERIFY(Row(0).startsWith("Startup, port 0|03/07-09:05:04.032"));
        CPelkView* view = m_frame->View();
        QCOMPARE(view->rowHeight(0), 18);
        QCOMPARE(view->columnWidth(0), 60);
        // The start-up line has 34 characters, so the text column stays at its starting width of
        // 50 characters of 8 pixels.
        QCOMPARE(view->columnWidth(1), 50 * 8);
        QCOMPARE(Model()->index(0, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(170, 255, 119));
        QCOMPARE(Model()->index(0, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(170, 0, 0));
    }

    void coloursAndTitle() {
        SendFrom("127.0.0.2", "from two");
        Settle();
        QCOMPARE(m_frame->windowTitle(), QString("BROX Monitor - 2 client(s), 2 port(s)"));
        QModelIndex two = Model()->index(1, 1);
        QVERIFY(two.data().toString().startsWith("from two|127.0.0.2:"));
        pelk::Rgb back = pelk::AddressColour(pelk::TextHash("127.0.0.2"));
        QCOMPARE(two.data(Qt::BackgroundRole).value<QColor>(), QColor(back.red, back.green, back.blue));
        // The system chose the source port, so it is read back from the row: the part after the
        // first bar is 'address:port', and the part after its colon is the port.
        QString port = two.data().toString().section('|', 1, 1).section(':', 1);
        pelk::Rgb text = pelk::PortColour(pelk::TextHash(port.toStdString()));
        QCOMPARE(two.data(Qt::ForegroundRole).value<QColor>(), QColor(text.red, text.green, text.blue));
        QVERIFY(!Model()->index(0, 1).data(Qt::BackgroundRole).isValid());  // start-up line: no sender
    }

    void zeroByteCutsDisplayAndForwardCopy() {
        QUdpSocket target;
        QVERIFY(target.bind(QHostAddress::LocalHost, 0));
        Trigger(32791);
        auto* forward = Dialog<QDialog>("dlg135");
        forward->findChild<QLineEdit*>("ctl1007")->setText("127.0.0.1");
        // The target's port is also chosen by the system and has to be typed into the dialog.
        forward->findChild<QLineEdit*>("ctl1004")->setText(QString::number(target.localPort()));
        forward->findChild<QPushButton*>("ctl1")->click();
        SendFrom("127.0.0.3", QByteArray("ab\0cd", 5));
        // Longer than the display takes: the row below must show exactly 1000 characters before
        // the bar.
        SendFrom("127.0.0.3", QByteArray(1500, 'x'));
        Settle();
        QVERIFY(Row(1).startsWith("ab|127.0.0.3:"));
        QVERIFY(Row(2).startsWith(QString(1000, 'x') + "|127.0.0.3:"));
        QVERIFY(target.waitForReadyRead(5000) || target.hasPendingDatagrams());
        // The forwarded copy ends at the zero byte just as the shown line does, and carries no
        // sender or time.
        QCOMPARE(target.receiveDatagram().data(), QByteArray("ab"));
    }

    void forwardRefusesOwnPort() {
        Trigger(32791);
        auto* forward = Dialog<QDialog>("dlg135");
        forward->findChild<QLineEdit*>("ctl1007")->setText("127.0.0.1");
        // Forwarding to the window's own port would bring each datagram back as a new one, to be
        // forwarded again without end.
        forward->findChild<QLineEdit*>("ctl1004")->setText(QString::number(m_port));
        forward->findChild<QPushButton*>("ctl1")->click();
        // The refused target must not be stored, so the host stays empty besides the message in
        // the status bar.
        QVERIFY(m_frame->Core().ForwardHost().empty());
        QVERIFY(m_frame->statusBar()->currentMessage().startsWith("Forward refused"));
    }

    void freezeKeepsOrderAndStatusTexts() {
        Trigger(32786);
        QCOMPARE(m_frame->statusBar()->currentMessage(), QString("View Frozen"));
        QCOMPARE(m_frame->findChild<QLabel*>("pane1")->text(), QString("Frozen"));
        // The freeze and unfreeze commands must keep this separate toggle action in step.
        QVERIFY(m_frame->findChild<QAction*>("cmd32773")->isChecked());
        for (const char* t : {"one", "two", "three"}) SendFrom("127.0.0.1", t);
        // Settle would not work here, because no row is added while frozen. The waiting lines are
        // counted in the document instead.
        QTRY_COMPARE(m_frame->Core().Doc().Pending().size(), size_t(3));
        QCOMPARE(Rows(), 1);
        Trigger(32787);
        QCOMPARE(Rows(), 4);
        // Row 0 is the start-up line, so the held lines follow it in the order they arrived.
        QVERIFY(Row(1).startsWith("one|") && Row(2).startsWith("two|") && Row(3).startsWith("three|"));
        QCOMPARE(m_frame->statusBar()->currentMessage(), QString("View Unfrozen"));
        QCOMPARE(m_frame->findChild<QLabel*>("pane1")->text(), QString(""));
        QVERIFY(!m_frame->findChild<QAction*>("cmd32773")->isChecked());
    }

    void ignore_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("one address") << "127.0.0.2" << QStringList{"127.0.0.1"};
        QTest::newRow("final empty line") << "127.0.0.2\n" << QStringList{"127.0.0.1"};
        QTest::newRow("empty lines only") << "\n\n" << QStringList{"127.0.0.1", "127.0.0.2", "127.0.0.22"};
    }
    void ignore() {
        QFETCH(QString, text);
        QFETCH(QStringList, shown);
        Trigger(32793);
        auto* dialog = Dialog<QDialog>("dlg137");
        dialog->findChild<QPlainTextEdit*>("ctl1012")->setPlainText(text);
        dialog->findChild<QPushButton*>("ctl1")->click();
        for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.22"}) SendFrom(a, QByteArray("from ") + a);
        Settle();
        QStringList seen;
        // Skips the start-up line at the top and the marker at the end. The text before the bar is
        // 'from <address>', and mid(5) removes 'from '.
        for (int r = 1; r < Rows() - 1; ++r) seen << Row(r).section('|', 0, 0).mid(5);
        // The comparison is about who got through, not about the order of arrival.
        seen.sort();
        QCOMPARE(seen, shown);
    }

    void dumpAfterFiveThousandLines() {
        // Feeds the core directly, since 5000 real datagrams could overflow the socket's buffer
        // and be lost.
        for (int i = 0; i < 5000; ++i) m_frame->Core().Receive("y", 1, "127.0.0.9", 9);
        QCOMPARE(Rows(), 5001);
        SendFrom("127.0.0.1", "next");
        // The old rows give way to a note about the dump, followed by the datagram that caused it.
        QTRY_COMPARE(Rows(), 2);
        // The directory is new and holds no dumps, so numbering starts at 0001.
        QVERIFY(QFile::exists(m_dir->filePath("Dump0001.txt")));
        QCOMPARE(Row(0), QString("0 03/07/2026 - 09:05:04 New log 'Dump0001.txt' saved^"));
        QVERIFY(Row(1).startsWith("next|127.0.0.1:"));
        QCOMPARE(Model()->index(1, 0).data().toString(), QString("    2 "));
    }

    void fillAndPacketCounts() {
        Trigger(32774);
        // The command adds 4000 lines, numbered from 0, to the start-up line.
        QCOMPARE(Rows(), 4001);
        QVERIFY(Row(4000).startsWith("l 3999 |This is a line of test output"));
        // The filled lines count as packets, so a report goes to the monitor endpoint at each
        // thousand. The start-up text was already read in init.
        for (int n = 1000; n <= 4000; n += 1000) QCOMPARE(NextMonitorText(), "PELK " + QByteArray::number(n) + " packets");
        size_t longest = m_frame->Core().Doc().LongestWidth();
        QVERIFY(longest > 150);
        // The longest line now exceeds the starting 50 characters, and the column has grown to fit
        // it at 8 pixels a character.
        QCOMPARE(m_frame->View()->columnWidth(1), int(longest) * 8);
        Trigger(32772);
        // Clearing removes the start-up line as well, leaving no row at all.
        QCOMPARE(Rows(), 0);
        QCOMPARE(m_frame->statusBar()->currentMessage(), QString("View Cleared"));
    }

    void clientReportRows() {
        SendFrom("127.0.0.2", "a");
        SendFrom("127.0.0.2", "b");
        Settle();
        m_clock.Advance(12000);
        Trigger(32789);
        auto* report = Dialog<CClientsListDlg>("dlg134");
        QStringList lines = report->findChild<QPlainTextEdit*>("ctl1006")->toPlainText().split('\n');
        QCOMPARE(lines.value(0).trimmed(), QString("Count Avg     Last    Total   Name                            Address"));
        QVERIFY(lines.value(1).startsWith("1     12      12      1       "));
        QVERIFY(lines.value(1).trimmed().endsWith("127.0.0.1"));
        QVERIFY(lines.value(2).startsWith("2     6       12      2       "));  // two source ports
        QCOMPARE(lines.value(lines.size() - 1), QString("Total 2 hosts, up 12 sec"));
        // The dialog stays open across the tick, and its total has to move from 12 to 17 s.
        m_clock.Advance(5000);
        m_frame->OnTick();  // an open report is rebuilt every tick
        QVERIFY(report->findChild<QPlainTextEdit*>("ctl1006")->toPlainText().endsWith("Total 2 hosts, up 17 sec"));
    }

    void watchWarnsOncePerTick() {
        SendFrom("127.0.0.2", "a");
        SendFrom("127.0.0.3", "b");
        Settle();
        Trigger(32792);
        auto* dialog = Dialog<QDialog>("dlg136");
        QList<QCheckBox*> boxes = dialog->findChildren<QCheckBox*>();
        QCOMPARE(boxes.size(), 3);
        for (QCheckBox* box : boxes) box->setChecked(!box->text().startsWith("127.0.0.1:"));
        dialog->findChild<QPushButton*>("ctl1011")->click();
        // The total counts the entries before removal, so it equals the removed plus the watched:
        // 3 = 1 + 2.
        QCOMPARE(Row(Rows() - 1).section('|', 0, 0), QString("0 Total 3, removed 1, will watch 2 clients^"));
        // Warnings stay open as children of the window, so the count adds up over the ticks.
        auto warnings = [this] { return m_frame->findChildren<QMessageBox*>("watchWarning").size(); };
        // Exactly 130 s is not yet silence; the extra second below makes both watched senders
        // overdue at once.
        m_clock.Advance(130000);
        m_frame->OnTick();
        QCOMPARE(warnings(), 0);
        m_clock.Advance(1000);
        m_frame->OnTick();
        QCOMPARE(warnings(), 1);
        QVERIFY(m_frame->findChild<QMessageBox*>("watchWarning")->text().startsWith("Instance '127.0.0.2:"));
        QCOMPARE(m_frame->findChild<QMessageBox*>("watchWarning")->windowTitle(), QString("Remote Monitor"));
        m_frame->OnTick();
        QCOMPARE(warnings(), 2);
        // Both entries left the table when they were reported, so a further tick must not open a
        // third box.
        m_frame->OnTick();
        QCOMPARE(warnings(), 2);
    }

    void sendMessage() {
        QUdpSocket engine;
        QVERIFY(engine.bind(QHostAddress::LocalHost, 0));
        // The first round fills the dialog in. The second sends without typing anything, which
        // checks that the values are kept between openings and that the leading number counts up
        // from 0 to 1.
        for (int round = 0; round < 2; ++round) {
            Trigger(32775);
            auto* dialog = Dialog<QDialog>("dlg131");
            if (round == 0) {
                QCOMPARE(dialog->findChild<QLineEdit*>("ctl1003")->text(), QString("127.0.0.1"));
                QCOMPARE(dialog->findChild<QLineEdit*>("ctl1004")->text(), QString("26557"));
                dialog->findChild<QLineEdit*>("ctl1002")->setText("2");
                dialog->findChild<QLineEdit*>("ctl1004")->setText(QString::number(engine.localPort()));
                // The comma must arrive as \x01 and the final line feed must be gone.
                dialog->findChild<QPlainTextEdit*>("ctl1005")->setPlainText("a,b\n");
            }
            dialog->findChild<QPushButton*>("ctl1")->click();
            QVERIFY(engine.hasPendingDatagrams() || engine.waitForReadyRead(5000));
            QByteArray expected = QByteArray::number(round) + "\x01pelk\x01" "1\x01" "2\x01" "a\x01" "b";
            QCOMPARE(engine.receiveDatagram().data(), expected);
            // The closed dialog has to vanish before the next round, or Dialog would find the old
            // one by its name.
            QTRY_VERIFY(m_frame->findChild<QDialog*>("dlg131") == nullptr);
        }
    }

    void saveWritesArchive() {
        SendFrom("127.0.0.2", "saved");
        Settle();
        Trigger(57603);  // no name yet: Save As
        auto* dialog = Dialog<QFileDialog>("saveDialog");
        QString path = m_dir->filePath("out.pelk");
        dialog->selectFile(path);
        // accept is a protected slot of QFileDialog, so it is called through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
        QTRY_COMPARE(m_frame->SaveName(), path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        // The file starts with a one-byte length: the characters of the first row plus 2 for its
        // line end. That holds for lines shorter than 255 bytes.
        QCOMPARE(int(uchar(bytes[0])), Row(0).size() + 2);
        QVERIFY(bytes.contains("saved|127.0.0.2:"));
        QVERIFY(bytes.endsWith("\r\n"));

        // A second name; the first one, picked from the recent files, only names the next save.
        Trigger(57604);
        auto* again = Dialog<QFileDialog>("saveDialog");
        QString other = m_dir->filePath("other.pelk");
        again->selectFile(other);
        QMetaObject::invokeMethod(again, "accept");
        QTRY_COMPARE(m_frame->SaveName(), other);
        int rows = Rows();
        // The newest name heads the recent files, so after the second save the first path has
        // moved to place two.
        auto* recent = m_frame->findChild<QAction*>("recent2");
        QVERIFY(recent && recent->text().endsWith(path));
        recent->trigger();
        QCOMPARE(m_frame->SaveName(), path);
        // Unchanged rows show that picking a recent file does not load it into the view.
        QCOMPARE(Rows(), rows);
    }
};

// The window names new senders through the system's resolver, which Qt
// runs on its own pool threads: glibc keeps each such thread's copy of the
// name server addresses until the thread ends, and the pool's threads may
// still be alive when the leak check runs at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:res_context_send\n"; }

// Supplies main with the application object that widgets need. The include after it brings in the
// moc output that Q_OBJECT requires for a class defined in a .cpp file.
QTEST_MAIN(PelkUiTest)
#include "test_pelk_ui.moc"
