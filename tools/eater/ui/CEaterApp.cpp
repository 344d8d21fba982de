/*
 * Runs one dialog and turns its end into the exit code: 0 when it is finished, or the code that
 * fatal carries.
 */
#include "CEaterApp.h"

#include <QNetworkProxy>
#include <csignal>

#include "CEaterDlg.h"

CEaterApp::CEaterApp(int& argc, char** argv) : QApplication(argc, argv) {
    // Loopback and LAN peers only: no system proxy look-ups.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    setApplicationName("eater");
}

int CEaterApp::Run() {
    // A write to a socket whose peer has gone then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    CEaterDlg dialog{tools::MonitorEndpoint{}};
    connect(&dialog, &CEaterDlg::fatal, this, [](int code) { QApplication::exit(code); });
    connect(&dialog, &QDialog::finished, this, [] { QApplication::exit(0); });
    dialog.show();
    return exec();
}
