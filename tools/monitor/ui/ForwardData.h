// Dialog 135: where to forward every datagram.
#pragma once

#include <QDialog>

class QLineEdit;

class ForwardData : public QDialog {
    Q_OBJECT
public:
    ForwardData(const QString& address, int port, QWidget* parent = nullptr);
    // Null unless the field holds a complete dotted quad, so test it before use.
    QString Address() const;
    int Port() const;

private:
    QLineEdit* m_address;
    QLineEdit* m_port;
};
