/*
 * Collects the fields of one message in a form. The constructor fills the widgets from a
 * SendMsgValues and Values builds a new one from them, so a caller can keep the result and pass it
 * in next time.
 */
#include "CSendMsgDlg.h"

#include <QFormLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "DialogButtons.h"

// The validator belongs to the edit and is deleted with it; it refuses input that cannot become a
// number in the range from low to high.
static QLineEdit* NumberEdit(QWidget* parent, const char* name, int value, int low, int high) {
    auto* edit = new QLineEdit(QString::number(value), parent);
    edit->setObjectName(name);
    edit->setValidator(new QIntValidator(low, high, edit));
    return edit;
}

CSendMsgDlg::CSendMsgDlg(const SendMsgValues& v, QWidget* parent) : QDialog(parent) {
    setObjectName("dlg131");
    setWindowTitle("Sending Message");
    m_from = NumberEdit(this, "ctl1001", v.from, 1, 100000);
    m_to = NumberEdit(this, "ctl1002", v.to, 1, 100000);
    m_host = new QLineEdit(v.host, this);
    m_host->setObjectName("ctl1003");
    // Fifteen characters fit the longest dotted IPv4 address, such as 255.255.255.255.
    m_host->setMaxLength(15);
    m_port = NumberEdit(this, "ctl1004", v.port, 1024, 65535);
    m_message = new QPlainTextEdit(v.message, this);
    m_message->setObjectName("ctl1005");
    // Tab moves on to the next widget instead of inserting a tab into the message.
    m_message->setTabChangesFocus(true);
    auto* form = new QFormLayout;
    form->addRow("From", m_from);
    form->addRow("To", m_to);
    form->addRow("Host", m_host);
    form->addRow("Port", m_port);
    form->addRow("Message", m_message);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(OkCancelRow(this));
}

SendMsgValues CSendMsgDlg::Values() const {
    SendMsgValues v;
    v.from = m_from->text().toInt();
    v.to = m_to->text().toInt();
    v.host = m_host->text();
    v.port = m_port->text().toInt();
    v.message = m_message->toPlainText();
    return v;
}
