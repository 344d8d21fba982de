/*
 * Builds a small fixed dialog: one label with the name and version above a row of buttons.
 */
#include "CAboutDlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "DialogButtons.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("dlgAbout");
    setWindowTitle("About pelk");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("pelk Version 1.0", this));
    layout->addLayout(OkCancelRow(this, false));
}
