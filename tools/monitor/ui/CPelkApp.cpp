/*
 * Starts the program in a fixed order: ask for the port, build the frame, start the core, open the
 * listener, and only then show the window and enter the event loop.
 */
#include "CPelkApp.h"

#include <QMessageBox>
#include <QNetworkProxy>
#include <csignal>

#include "CMainFrame.h"
#include "CPelkView.h"
#include "CPortNumberDialog.h"
#include "ToolClock.h"

CPelkApp::CPelkApp(int& argc, char** argv, int port) : QApplication(argc, argv), m_commandLinePort(port) {
    // Loopback and LAN peers only: no system proxy look-ups.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    setApplicationName("pelk");
}

int CPelkApp::Run() {
    // Writing to a closed connection then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    CPortNumberDialog portDialog(m_commandLinePort > 0 ? m_commandLinePort : 26557);
    if (portDialog.exec() != QDialog::Accepted) return 155;
    int port = portDialog.Port();

    // Declared before the frame, so it outlives it.
    tools::SystemClock clock;
    CMainFrame frame(clock, port, tools::MonitorEndpoint{});
    frame.Core().Start();
    QString error;
    if (!frame.OpenListener(error)) {
        QMessageBox box(QMessageBox::Critical, "Error", error, QMessageBox::Ok);
        box.exec();
        return 0;
    }
    frame.show();
    return exec();
}
