/*
 * Asks for an IPv4 address and a port. The validators restrict typing, but OK stays enabled on
 * unfinished input, so Address() tests the text again when it is read.
 */
#include "ForwardData.h"

#include <QFormLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "DialogButtons.h"

ForwardData::ForwardData(const QString& address, int port, QWidget* parent) : QDialog(parent) {
    setObjectName("dlg135");
    setWindowTitle("Forward Address");
    m_address = new QLineEdit(address, this);
    m_address->setObjectName("ctl1007");
    // No anchors are needed because the validator matches the whole text. In an octet, 249 fits
    // the 2[0-4] branch, while 256 and 01 fit none.
    static const QRegularExpression kIpv4(
        "((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)");
    m_address->setValidator(new QRegularExpressionValidator(kIpv4, m_address));
    m_port = new QLineEdit(QString::number(port), this);
    m_port->setObjectName("ctl1004");
    m_port->setValidator(new QIntValidator(0, 65535, m_port));
    auto* form = new QFormLayout;
    form->addRow("Address", m_address);
    form->addRow("Port", m_port);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(OkCancelRow(this));
}

QString ForwardData::Address() const { return m_address->hasAcceptableInput() ? m_address->text() : QString(); }

// An empty field gives 0, the result of a failed toInt().
int ForwardData::Port() const { return m_port->text().toInt(); }
