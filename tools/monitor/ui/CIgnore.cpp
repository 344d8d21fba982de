/*
 * Lets the user edit a block of text; the caller passes it in and reads it back through Text,
 * usually once the dialog is accepted.
 */
#include "CIgnore.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "DialogButtons.h"

CIgnore::CIgnore(const QString& text, QWidget* parent) : QDialog(parent) {
    setObjectName("dlg137");
    setWindowTitle("Ignoring Clients");
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName("ctl1012");
    // Drops carriage returns, leaving line feeds alone as line ends.
    m_text->setPlainText(QString(text).remove('\r'));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Should Ignore", this));
    layout->addWidget(m_text);
    layout->addLayout(OkCancelRow(this));
}

QString CIgnore::Text() const { return m_text->toPlainText(); }
