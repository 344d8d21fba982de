// The movable toolbar of the monitor's commands.
#pragma once

#include <QToolBar>

class CPelkToolBar : public QToolBar {
    Q_OBJECT
public:
    explicit CPelkToolBar(QWidget* parent = nullptr) : QToolBar("pelk", parent) {
        setObjectName("toolbar");
        setMovable(true);
        setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
};
