// Dialog 131: one engine message (From, To, Host, Port, Message).
#pragma once

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;

// One struct carries the starting field values in and, through Values(), the edited ones out.
// Default-constructed, it is already usable, with the local host and an empty message.
struct SendMsgValues {
    int from = 1;
    int to = 1;
    QString host = "127.0.0.1";
    int port = 26557;
    QString message;
};

class CSendMsgDlg : public QDialog {
    Q_OBJECT
public:
    CSendMsgDlg(const SendMsgValues& values, QWidget* parent = nullptr);
    SendMsgValues Values() const;

private:
    QLineEdit* m_from;
    QLineEdit* m_to;
    QLineEdit* m_host;
    QLineEdit* m_port;
    QPlainTextEdit* m_message;
};
