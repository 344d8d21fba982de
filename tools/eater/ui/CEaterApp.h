// The eater program: runs its dialog until it is closed or a start-up
// failure ends it.
#pragma once

#include <QApplication>

class CEaterApp : public QApplication {
    Q_OBJECT
public:
    CEaterApp(int& argc, char** argv);
    int Run();
};
