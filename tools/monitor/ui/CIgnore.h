// Dialog 137: the ignore list, one entry per line.
#pragma once

#include <QDialog>

class QPlainTextEdit;

class CIgnore : public QDialog {
    Q_OBJECT
public:
    CIgnore(const QString& text, QWidget* parent = nullptr);
    QString Text() const;

private:
    QPlainTextEdit* m_text;
};
