/*
 * Ties the core to sockets, timer and widgets inside one event loop. Datagrams drained from the
 * listening socket go to the core, a new sender's address goes out for a name look-up, and a
 * one-second timer refreshes the open client report and shows any warning the core returns.
 * Commands act on the core or its document, or open a dialog without blocking, so receiving goes
 * on meanwhile; values a dialog collects are applied in a handler when it closes. The listener is
 * opened separately, after construction. The core must exist before the view and outlive it.
 */
#include "CMainFrame.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHostInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QUdpSocket>

#include "CAboutDlg.h"
#include "CClientsListDlg.h"
#include "CIgnore.h"
#include "CPelkToolBar.h"
#include "CPelkView.h"
#include "CWatchDialog.h"
#include "ForwardData.h"

namespace {
constexpr int kReceiveBuffer = 131072;
constexpr int kHostNotFound = 11004;

// QSettings can be neither copied nor moved, so this return by value relies on C++17 building the
// object directly in the caller.
QSettings Settings() { return QSettings("Local AppWizard-Generated Applications", "pelk"); }
}  // namespace

// The core is made first because the view keeps a reference to it. Its send callback uses
// m_sender, which is declared before m_core and so is destroyed after it. The timer is started
// here, but ticks arrive only once an event loop runs.
CMainFrame::CMainFrame(const tools::ToolClock& clock, int port, tools::MonitorEndpoint monitor,
                       const QString& folder, QWidget* parent)
    : QMainWindow(parent) {
    setObjectName("mainFrame");
    setWindowTitle("Untitled - pelk");
    m_core = std::make_unique<pelk::PelkCore>(
        clock, port, std::move(monitor),
        [this](const std::string& host, int p, const std::string& bytes) { m_sender.Send(host, p, bytes); },
        folder.toStdString());
    m_core->onTitle = [this] { setWindowTitle(QString::fromStdString(m_core->TitleText())); };
    m_view = new CPelkView(*m_core, this);
    setCentralWidget(m_view);
    BuildMenus();
    m_pane = new QLabel("Ready", this);
    m_pane->setObjectName("pane1");
    m_pane->setFixedWidth(100);
    statusBar()->addPermanentWidget(m_pane);
    m_timer = new QTimer(this);
    m_timer->setObjectName("tick");
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &CMainFrame::OnTick);
    m_timer->start();
    resize(900, 600);
}

CMainFrame::~CMainFrame() {
    // The model reads the core through its hooks; drop them before the core goes.
    m_core->Doc().GetHooks() = {};
    // Left to Qt, the view would be deleted by the base class destructor, after m_core is already
    // gone. Deleting it here keeps its core reference valid for its whole life.
    delete m_view;
}

// The part of statusText before the line feed becomes the status tip and the part after it the
// tool tip, so Clear gets "Clear the document" and "Clear Document". Without a second part Qt
// derives the tool tip from the action's text. OnFreeze and OnUnfreeze find their action by the
// name built here, such as cmd32773.
QAction* CMainFrame::Command(int id, const QString& text, const QString& statusText) {
    auto* action = new QAction(text, this);
    action->setObjectName("cmd" + QString::number(id));
    QStringList parts = statusText.split('\n');
    action->setStatusTip(parts.value(0));
    if (parts.size() > 1) action->setToolTip(parts.value(1));
    return action;
}

void CMainFrame::BuildMenus() {
    QAction* save = Command(57603, "&Save");
    save->setShortcut(QKeySequence("Ctrl+S"));
    connect(save, &QAction::triggered, this, &CMainFrame::OnSave);
    QAction* saveAs = Command(57604, "Save &As...");
    connect(saveAs, &QAction::triggered, this, &CMainFrame::OnSaveAs);
    QAction* clear = Command(32772, "&Clear", "Clear the document\nClear Document");
    clear->setShortcut(QKeySequence("Ctrl+C"));
    connect(clear, &QAction::triggered, this, &CMainFrame::OnClear);
    QAction* send = Command(32775, "Send &Message", "Send Message\nSend");
    send->setShortcut(QKeySequence("Ctrl+M"));
    connect(send, &QAction::triggered, this, &CMainFrame::OnSendMessage);
    QAction* exitApp = Command(57665, "E&xit");
    connect(exitApp, &QAction::triggered, this, &QWidget::close);
    QAction* freeze = Command(32773, "&Freeze", "Unfreeze the document");
    freeze->setShortcut(QKeySequence("Ctrl+F"));
    freeze->setCheckable(true);
    // Qt has already flipped the check mark when this runs, so the choice is made from the
    // document's state. The handlers then set the mark to match; setChecked does not emit
    // triggered, so this cannot loop.
    connect(freeze, &QAction::triggered, this, [this] { m_core->Doc().Frozen() ? OnUnfreeze() : OnFreeze(); });
    QAction* statusBarShown = Command(59393, "&Status Bar");
    statusBarShown->setCheckable(true);
    statusBarShown->setChecked(true);
    connect(statusBarShown, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    QAction* fill = Command(32774, "Fi&ll");
    fill->setShortcut(QKeySequence("Ctrl+L"));
    connect(fill, &QAction::triggered, this, &CMainFrame::OnFill);
    QAction* clients = Command(32789, "Clients", "See the current list of clients\nClients List");
    clients->setShortcut(QKeySequence("Ctrl+Shift+C"));
    connect(clients, &QAction::triggered, this, &CMainFrame::OnClients);
    QAction* about = Command(57664, "&About pelk...");
    connect(about, &QAction::triggered, this, &CMainFrame::OnAbout);

    QMenu* file = menuBar()->addMenu("&File");
    file->addAction(save);
    file->addAction(saveAs);
    file->addAction(clear);
    m_recentMenu = file->addMenu("Recent File");
    m_recentMenu->setObjectName("cmd57616");
    file->addAction(send);
    file->addSeparator();
    file->addAction(exitApp);
    QMenu* view = menuBar()->addMenu("&View");
    view->addAction(freeze);
    view->addAction(statusBarShown);
    view->addAction(fill);
    view->addAction(clients);
    menuBar()->addMenu("&Help")->addAction(about);
    RebuildRecentMenu();

    auto* toolbar = new CPelkToolBar(this);
    QAction* tbFreeze = Command(32786, "Freeze", "Freeze the document - prevent adding of lines\nFreeze");
    connect(tbFreeze, &QAction::triggered, this, &CMainFrame::OnFreeze);
    QAction* tbUnfreeze = Command(32787, "Unfreeze", "Unfreeze the document - allow adding of lines\nUnfreeze");
    connect(tbUnfreeze, &QAction::triggered, this, &CMainFrame::OnUnfreeze);
    QAction* forward = Command(32791, "Forward", "Forward packets to another client\nForward");
    connect(forward, &QAction::triggered, this, &CMainFrame::OnForward);
    QAction* watch = Command(32792, "Watch", "Watch Ongoing Activity\nWatch");
    connect(watch, &QAction::triggered, this, &CMainFrame::OnWatch);
    QAction* ignore = Command(32793, "Ignore", "Ignore a client\nIgnore");
    connect(ignore, &QAction::triggered, this, &CMainFrame::OnIgnore);
    // Send, clear and clients are the same action objects as in the menus, while freeze and
    // unfreeze are two separate buttons here instead of the menu's single toggle.
    for (QAction* a : {tbFreeze, tbUnfreeze, send, clear, clients, forward, watch, ignore}) toolbar->addAction(a);
    addToolBar(toolbar);
}

// m_listener is set only after the port was opened, so a failed call can be repeated, and a call
// after success changes nothing.
bool CMainFrame::OpenListener(QString& error) {
    if (m_listener) return true;
    tools::UdpListenResult opened = tools::OpenUdpListener(m_core->Port(), kReceiveBuffer);
    if (opened.fd < 0) {
        error = QString::fromStdString(opened.error);
        return false;
    }
    m_listener = new QUdpSocket(this);
    // The socket is already bound, hence BoundState; from here on the QUdpSocket owns the
    // descriptor and closes it.
    m_listener->setSocketDescriptor(opened.fd, QAbstractSocket::BoundState, QIODevice::ReadWrite);
    connect(m_listener, &QUdpSocket::readyRead, this, &CMainFrame::ReadDatagrams);
    return true;
}

int CMainFrame::ListeningPort() const { return m_listener ? m_listener->localPort() : 0; }

// Drains the socket completely on each signal, because one readyRead can stand for several waiting
// datagrams. A datagram longer than the buffer is cut to its size, and an empty one is still
// passed on with length 0.
void CMainFrame::ReadDatagrams() {
    char data[pelk::PelkCore::kMaxDatagram];
    while (m_listener->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        qint64 n = m_listener->readDatagram(data, sizeof data, &from, &port);
        if (n < 0) return;
        QString address = QHostAddress(from.toIPv4Address()).toString();
        pelk::PelkCore::Received r = m_core->Receive(data, size_t(n), address.toStdString(), port);
        if (r.newSender) LookUp(address);
    }
}

// Given a numeric address, lookupHost searches for its name and answers later through the event
// loop. Passing this as context drops the answer if the frame is gone by then. The counter goes
// down before the error check, so failed look-ups also count as answered.
void CMainFrame::LookUp(const QString& address) {
    ++m_pendingLookups;
    QHostInfo::lookupHost(address, this, [this, address](const QHostInfo& info) {
        --m_pendingLookups;
        int error = info.error() == QHostInfo::HostNotFound ? kHostNotFound : int(info.error());
        // Not finding a host still stores info.hostName(); other errors leave the sender's name
        // untouched.
        if (error != 0 && error != kHostNotFound) return;
        m_core->Senders().SetName(address.toStdString(), info.hostName().toStdString());
    });
}

// The report is refreshed before the core's own tick, so it shows the state from before that tick.
// The warning box is opened rather than executed, which keeps ticks and datagrams coming while it
// is on screen, and it deletes itself when closed.
void CMainFrame::OnTick() {
    if (m_clients) m_clients->SetReport(QString::fromStdString(m_core->Report()));
    std::optional<std::string> warning = m_core->Tick();
    if (!warning) return;
    QApplication::beep();
    auto* box = new QMessageBox(QMessageBox::Warning, "Remote Monitor", QString::fromStdString(*warning),
                                QMessageBox::Ok, this);
    box->setObjectName("watchWarning");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void CMainFrame::OnSave() {
    if (m_saveName.isEmpty()) {
        OnSaveAs();
        return;
    }
    SaveTo(m_saveName);
}

void CMainFrame::OnSaveAs() {
    auto* dialog = new QFileDialog(this, "Save As", m_saveName);
    dialog->setObjectName("saveDialog");
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &CMainFrame::SaveTo);
    dialog->open();
}

// Only a successful save changes the remembered name and the recent list, so after a failure the
// next save still uses the earlier name.
void CMainFrame::SaveTo(const QString& path) {
    if (path.isEmpty() || !m_core->Doc().Save(path.toStdString())) return;
    m_saveName = path;
    QStringList files = Recent();
    QString full = QFileInfo(path).absoluteFilePath();
    // Removing the path before prepending it avoids duplicates: with a, b, c, d stored, saving c
    // gives c, a, b, d, and saving e gives e, a, b, c.
    files.removeAll(full);
    files.prepend(full);
    SetRecent(files.mid(0, 4));
}

QStringList CMainFrame::Recent() const {
    QSettings settings = Settings();
    QStringList files;
    for (int i = 1; i <= 4; ++i) {
        QString f = settings.value("Recent File List/File" + QString::number(i)).toString();
        if (!f.isEmpty()) files << f;
    }
    return files;
}

// Keys past the end of the list are removed; otherwise a shorter list would leave old entries
// behind for Recent to read back.
void CMainFrame::SetRecent(const QStringList& files) {
    QSettings settings = Settings();
    for (int i = 1; i <= 4; ++i) {
        QString key = "Recent File List/File" + QString::number(i);
        if (i <= files.size()) {
            settings.setValue(key, files[i - 1]);
        } else {
            settings.remove(key);
        }
    }
    RebuildRecentMenu();
}

void CMainFrame::RebuildRecentMenu() {
    m_recentMenu->clear();
    QStringList files = Recent();
    m_recentMenu->setEnabled(!files.isEmpty());
    for (int i = 0; i < files.size(); ++i) {
        QString f = files[i];
        // The path is inserted last, so a percent sequence inside it is not taken for a
        // placeholder. The ampersand makes the number the entry's shortcut key.
        QAction* a = m_recentMenu->addAction(QString("&%1 %2").arg(i + 1).arg(f));
        a->setObjectName("recent" + QString::number(i + 1));
        // A recent file only names the next save: loading a saved file adds nothing.
        connect(a, &QAction::triggered, this, [this, f] { m_saveName = f; });
    }
}

void CMainFrame::OnClear() {
    m_core->Doc().Clear();
    statusBar()->showMessage("View Cleared");
}

// The values are kept in m_sendValues, so the next dialog starts with those last accepted;
// cancelling leaves them as they were. Reading the dialog in the handler works because its
// deletion is deferred to the event loop.
void CMainFrame::OnSendMessage() {
    auto* dialog = new CSendMsgDlg(m_sendValues, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        m_sendValues = dialog->Values();
        m_core->SendMessage(m_sendValues.from, m_sendValues.to, m_sendValues.host.toStdString(),
                            m_sendValues.port, m_sendValues.message.toStdString());
    });
    dialog->open();
}

// Menu, toolbar and code calls all end up here or in OnUnfreeze, which keep the document, the pane
// text and the menu's check mark in step. The lookup by name relies on BuildMenus having created
// cmd32773.
void CMainFrame::OnFreeze() {
    m_core->Doc().Freeze();
    statusBar()->showMessage("View Frozen");
    m_pane->setText("Frozen");
    findChild<QAction*>("cmd32773")->setChecked(true);
}

void CMainFrame::OnUnfreeze() {
    m_core->Doc().Unfreeze();
    statusBar()->showMessage("View Unfrozen");
    m_pane->setText("");
    findChild<QAction*>("cmd32773")->setChecked(false);
}

void CMainFrame::OnFill() { m_core->Fill(); }

void CMainFrame::OnClients() {
    // The QPointer turns null when the closed dialog is deleted, so an open dialog is reused and a
    // closed one is built anew.
    if (!m_clients) {
        m_clients = new CClientsListDlg(this);
        m_clients->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Fills the report at once instead of leaving it blank until the next tick.
    m_clients->SetReport(QString::fromStdString(m_core->Report()));
    m_clients->open();
}

bool CMainFrame::IsOwnEndpoint(const QString& address, int port) const {
    if (port != ListeningPort() && port != m_core->Port()) return false;
    QHostAddress target(address);
    if (target.isLoopback() || target == QHostAddress(QHostAddress::AnyIPv4)) return true;
    return QNetworkInterface::allAddresses().contains(target);
}

void CMainFrame::OnForward() {
    QString current = QString::fromStdString(m_core->ForwardHost());
    auto* dialog = new ForwardData(current, m_core->ForwardPort(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        QString address = dialog->Address();
        int port = dialog->Port();
        if (result != QDialog::Accepted || address.isEmpty() || address == "0.0.0.0") {
            m_core->SetForward("", port);
            return;
        }
        if (IsOwnEndpoint(address, port)) {
            // Forwarding to our own port would feed every datagram back to us.
            m_core->SetForward("", port);
            statusBar()->showMessage("Forward refused: " + address + " is this monitor");
            return;
        }
        m_core->SetForward(address.toStdString(), port);
    });
    dialog->open();
}

// The dialog gets a snapshot of the candidates, with those already watched marked. The table is
// fetched again in the handler, which runs after this method has returned.
void CMainFrame::OnWatch() {
    pelk::WatchTable& table = m_core->Watch();
    std::vector<std::string> candidates = table.Candidates(m_core->Now());
    std::set<std::string> watched;
    for (const std::string& key : candidates) {
        if (table.IsWatched(key)) watched.insert(key);
    }
    auto* dialog = new CWatchDialog(candidates, watched, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        pelk::WatchTable& t = m_core->Watch();
        // Accepting and cancelling both pass a result to FinishWatch, and both then unfreeze the
        // document, even if the user had frozen it earlier.
        m_core->FinishWatch(result == QDialog::Accepted ? t.SetWatch(dialog->Checked()) : t.KeepWatched());
        OnUnfreeze();
    });
    dialog->open();
}

// The list travels as one text to the dialog and back; cancelling leaves it unchanged.
void CMainFrame::OnIgnore() {
    auto* dialog = new CIgnore(QString::fromStdString(m_core->Ignore().AsText()), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this,
            [this, dialog] { m_core->Ignore().SetFromText(dialog->Text().toStdString()); });
    dialog->open();
}

void CMainFrame::OnAbout() {
    auto* dialog = new CAboutDlg(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}
