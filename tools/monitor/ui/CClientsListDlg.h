// Dialog 134: the client report, rebuilt every second while open.
#pragma once

#include <QDialog>

class QPlainTextEdit;

class CClientsListDlg : public QDialog {
    Q_OBJECT
public:
    explicit CClientsListDlg(QWidget* parent = nullptr);
    void SetReport(const QString& report);

private:
    QPlainTextEdit* m_text;
};
