// The monitor program: asks for the port, opens the frame and its listener.
#pragma once

#include <QApplication>

class CPelkApp : public QApplication {
    Q_OBJECT
public:
    // port: the port the dialog offers first, 0 for the default.
    CPelkApp(int& argc, char** argv, int port);
    // The process exit code: 155 when the port dialog is cancelled, 0 when
    // the port cannot be listened on or the window was closed.
    int Run();

private:
    int m_commandLinePort = 0;
};
