/*
 * Asks for a port number in a single field limited to five characters and 0 to 65535; the caller
 * reads it with Port after the dialog is accepted.
 */
#include "CPortNumberDialog.h"

#include <QIntValidator>
#include <QLineEdit>
#include <QVBoxLayout>

#include "DialogButtons.h"

CPortNumberDialog::CPortNumberDialog(int port, QWidget* parent) : QDialog(parent) {
    setObjectName("dlg130");
    setWindowTitle("Port Number");
    m_port = new QLineEdit(QString::number(port), this);
    m_port->setObjectName("ctl1000");
    m_port->setMaxLength(5);
    m_port->setValidator(new QIntValidator(0, 65535, m_port));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_port);
    layout->addLayout(OkCancelRow(this));
}

// An empty field converts to 0.
int CPortNumberDialog::Port() const { return m_port->text().toInt(); }
