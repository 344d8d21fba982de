// Dialog 130: the port to listen on.
#pragma once

#include <QDialog>

class QLineEdit;

class CPortNumberDialog : public QDialog {
    Q_OBJECT
public:
    CPortNumberDialog(int port, QWidget* parent = nullptr);
    int Port() const;

private:
    QLineEdit* m_port;
};
