/*
 * Shows a text report in a read-only box, in the document view's fixed-width font and without
 * wrapping, so each report line stays on one row.
 */
#include "CClientsListDlg.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "CPelkView.h"
#include "DialogButtons.h"

CClientsListDlg::CClientsListDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("dlg134");
    setWindowTitle("Dialog");
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName("ctl1006");
    m_text->setReadOnly(true);
    m_text->setFont(CPelkView::ViewFont());
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setMinimumSize(760, 300);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addLayout(OkCancelRow(this, false));
}

// Replaces the whole text; the carriage returns are removed from a copy.
void CClientsListDlg::SetReport(const QString& report) { m_text->setPlainText(QString(report).remove('\r')); }
