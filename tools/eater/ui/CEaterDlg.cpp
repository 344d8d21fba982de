/*
 * Builds the dialog, then turns a press of Start into a TCP listener and, for UDP, a pump thread
 * as well. Both work with the one set of counters held here, and a one-second timer copies those
 * counters into the labels. The labels are reached by number through m_values, which the
 * constructor fills before OnStart or OnTick can use it. A start-up failure goes through Fail, and
 * OnStart returns at once; the program ends only when the error box is dismissed.
 */
#include "CEaterDlg.h"

#include <QButtonGroup>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <sys/socket.h>
#include <netinet/in.h>

#include "Listener.h"

namespace {
// Each number is both the button's id within its group and, through Name, part of its object name:
// 1013 gives "ctl1013".
enum { kConsumer = 1011, kSupplier = 1013, kTcp = 1029, kUdp = 1030 };

QString Name(int id) { return "ctl" + QString::number(id); }
}  // namespace

// Files the label under its id, so that later updates need only m_values[id]. m_box must exist by
// then, since it becomes the label's parent and owns it.
QLabel* CEaterDlg::Value(int id, const QString& text) {
    auto* label = new QLabel(text, m_box);
    label->setObjectName(Name(id));
    label->setMinimumWidth(110);
    m_values[id] = label;
    return label;
}

CEaterDlg::CEaterDlg(tools::MonitorEndpoint monitor, QWidget* parent)
    : QDialog(parent), m_monitor(std::move(monitor)) {
    setObjectName("dlg102");
    setWindowTitle("BROX Consumer/Supplier");

    m_box = new QGroupBox("Statistics", this);
    m_box->setObjectName("statistics");
    auto* grid = new QGridLayout(m_box);
    const struct {
        int id;
        const char* caption;
        const char* text;
        int row, column;
    } kValues[] = {
        {1001, "Status", "Start Up", 0, 0},  {1005, "Transm", "0", 1, 0},          {1006, "Bytes", "0", 2, 0},
        {1007, "Connections", "0", 3, 0},   {1008, "Averages: 1sec", "0 bytes/s", 4, 0},
        {1009, "30 sec", "0 bytes/s", 5, 0}, {1010, "300 sec", "0 bytes/s", 6, 0},  {1017, "Function", "", 1, 2},
        {1020, "Protocol", "", 2, 2},       {1021, "Port", "", 3, 2},               {1032, "Dest Port", "", 4, 2},
        {1019, "Channels", "", 5, 2},       {1034, "Run Time Status", "", 6, 2},
    };
    for (const auto& v : kValues) {
        grid->addWidget(new QLabel(v.caption, m_box), v.row, v.column);
        // The value sits one column right of its caption, so captions use columns 0 and 2. The
        // status value spans columns 1 to 3, which leaves room for longer texts such as the file
        // error.
        grid->addWidget(Value(v.id, v.text), v.row, v.column + 1, 1, v.id == 1001 ? 3 : 1);
    }

    m_settings = new QWidget(this);
    m_settings->setObjectName("settings");
    auto* form = new QGridLayout(m_settings);
    m_role = new QButtonGroup(this);
    m_transport = new QButtonGroup(this);
    // The id given to addButton is what checkedId returns, so OnStart and ShowRole can compare it
    // with the enum values.
    auto radio = [&](QButtonGroup* group, int id, const char* label, int row, int column) {
        auto* button = new QRadioButton(label, m_settings);
        button->setObjectName(Name(id));
        group->addButton(button, id);
        form->addWidget(button, row, column);
        return button;
    };
    QRadioButton* consumer = radio(m_role, kConsumer, "Consumer", 0, 0);
    QRadioButton* supplier = radio(m_role, kSupplier, "Supplier", 0, 1);
    QRadioButton* tcp = radio(m_transport, kTcp, "TCP", 1, 0);
    QRadioButton* udp = radio(m_transport, kUdp, "UDP", 1, 1);
    consumer->setChecked(true);
    udp->setChecked(true);
    auto edit = [&](int id, const char* label, const char* text, int row) {
        auto* e = new QLineEdit(text, m_settings);
        e->setObjectName(Name(id));
        auto* caption = new QLabel(label, m_settings);
        form->addWidget(caption, row, 0);
        form->addWidget(e, row, 1);
        return std::make_pair(e, caption);
    };
    m_port = edit(1002, "Port", "26560", 2).first;
    m_destPort = edit(1031, "Dest Port", "26561", 3).first;
    auto file = edit(1014, "File Name", "", 4);
    m_file = file.first;
    m_fileLabel = file.second;
    m_fileLabel->setObjectName(Name(1016));
    m_start = new QPushButton("Start", m_settings);
    m_start->setObjectName(Name(1003));
    m_start->setDefault(true);
    m_start->setAutoDefault(true);
    form->addWidget(m_start, 5, 1);
    connect(m_start, &QPushButton::clicked, this, &CEaterDlg::OnStart);
    // A change of role fires this twice, once for each button. ShowRole reads the checked id
    // afresh and ignores the arguments, so the repeat does no harm.
    connect(m_role, &QButtonGroup::idToggled, this, [this](int, bool) { ShowRole(); });
    setTabOrder(consumer, supplier);
    setTabOrder(supplier, tcp);
    setTabOrder(tcp, udp);
    setTabOrder(udp, m_port);
    setTabOrder(m_port, m_destPort);
    setTabOrder(m_destPort, m_file);
    setTabOrder(m_file, m_start);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_box);
    layout->addWidget(m_settings);
    // The consumer button was checked before idToggled was connected, so the file row has to be
    // hidden by this direct call.
    ShowRole();
    m_timer = new QTimer(this);
    m_timer->setObjectName("tick");
    // Only set up here; OnStart starts it, and until then the labels keep their initial texts.
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &CEaterDlg::OnTick);
    m_start->setFocus();
    m_sender.Send(m_monitor.host, m_monitor.port, "0 STRM - Startup ");
}

CEaterDlg::~CEaterDlg() {
    // The pump thread reads the engine and the counters: it goes first.
    m_pump.reset();
}

// Gives 0 before Start has made the listener and also while it is not listening. When port 0 was
// asked for, this is the port the system chose.
int CEaterDlg::TcpPort() const { return m_listener ? m_listener->serverPort() : 0; }

void CEaterDlg::ShowRole() {
    bool supplier = m_role->checkedId() == kSupplier;
    m_file->setVisible(supplier);
    m_fileLabel->setVisible(supplier);
}

// open() returns without waiting, so the caller must return by itself after this. The event loop
// keeps running, and fatal is emitted once the box is finished, which also lets Qt delete it.
void CEaterDlg::Fail(const QString& title, const QString& text, int code) {
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box->setObjectName("fatalBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, code] { emit fatal(code); });
    box->open();
}

void CEaterDlg::OnStart() {
    bool supplier = m_role->checkedId() == kSupplier;
    bool udp = m_transport->checkedId() == kUdp;
    QString listenText = m_port->text(), destText = m_destPort->text();
    // Text that is not a number becomes 0, and a TCP listen on port 0 takes any free port. The
    // labels further down show the typed text, not the number.
    int listenPort = listenText.toInt(), destPort = destText.toInt();
    m_timer->start();

    // TCP is opened for either transport; with UDP a second socket is opened below from the same
    // port number. The dialog is the parent and so deletes the listener.
    m_listener = new Listener(m_counters, this);
    QString error;
    if (!m_listener->Open(listenPort, error)) {
        Fail("Error", error, 0);
        return;
    }
    m_values[1001]->setText("Running");
    m_settings->hide();
    m_start->hide();
    m_port->setEnabled(false);
    m_values[1017]->setText(supplier ? "Supplier" : "Consumer");
    m_values[1020]->setText(udp ? "UDP" : "TCP");
    m_values[1021]->setText(listenText);
    m_values[1032]->setText(destText);
    // The dialog ends 10 pixels below the statistics box.
    QMargins margins = layout()->contentsMargins();
    margins.setBottom(10);
    layout()->setContentsMargins(margins);
    // With the settings hidden, only the box and the two margins count: a top margin of 11 and a
    // box of 200 give 11 + 200 + 10 = 221.
    setFixedHeight(margins.top() + m_box->sizeHint().height() + 10);

    if (supplier) {
        QFile file(m_file->text());
        if (!file.open(QIODevice::ReadOnly)) {
            QString text = "Unable to open file " + m_file->text();
            m_values[1001]->setText(text);
            // An unreadable file ends the program with 1, while a port that cannot be opened ends
            // it with 0.
            Fail("ERROR", text, 1);
            return;
        }
        QByteArray bytes = file.readAll();
        // The whole file is handed over before the pump thread starts, because that thread reads
        // the engine. An empty file is accepted and shown as 0 bytes.
        m_engine.SetImage(bytes.toStdString());
        m_values[1001]->setText(QString::asprintf("Opened file, %d bytes", int(bytes.size())));
    }
    QString transport = udp ? "UDP" : "TCP", role = supplier ? "Supplier" : "Consumer";
    if (udp) {
        tools::UdpListenResult opened = tools::OpenUdpListener(listenPort, 0);
        if (opened.fd < 0) {
            Fail("Error", QString::fromStdString(opened.error), 0);
            return;
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // Asks the socket for its actual port, which differs from listenPort when that is 0.
        // sin_port is in network byte order, hence ntohs.
        getsockname(opened.fd, reinterpret_cast<sockaddr*>(&bound), &length);
        m_udpPort = ntohs(bound.sin_port);
        // This also has to come before Start, so that the thread meets a fully described engine.
        m_engine.Describe(transport.toStdString(), role.toStdString(), listenPort, destPort,
                          [this](const std::string& text) { m_sender.Send(m_monitor.host, m_monitor.port, text); });
        m_pump = std::make_unique<PumpThread>(m_engine);
        m_pump->Start(opened.fd, destPort, m_counters.pumpLoops);
    }
    QString starting = "0 STRM-Starting " + transport + " " + role + ", lstn " + listenText + ", out " + destText;
    m_sender.Send(m_monitor.host, m_monitor.port, starting.toStdString());
}

void CEaterDlg::OnTick() {
    // One reading serves both the averages and the byte count, so the two agree within a tick even
    // if more bytes arrive meanwhile.
    int64_t total = int64_t(m_counters.totalBytes.load());
    RateHistory::Rates r = m_history.Tick(total);
    // The three averages are rates: their unit goes with them.
    m_values[1008]->setText(QString::number(r.oneSecond) + " bytes/s");
    m_values[1009]->setText(QString::number(r.thirtySeconds) + " bytes/s");
    m_values[1010]->setText(QString::number(r.threeHundredSeconds) + " bytes/s");
    m_values[1006]->setText(QString::number(total));
    m_values[1005]->setText(QString::number(m_counters.transm.load()));
    m_values[1007]->setText(QString::number(m_counters.connections.load()));
    m_values[1019]->setText(QString::number(m_counters.channels.load()));
    // The tick number is shown before it is raised: a first tick with 12 pump loops reads "0:12".
    m_values[1034]->setText(QString::asprintf("%d:%ld", m_ticks++, m_counters.pumpLoops.load()));
}
