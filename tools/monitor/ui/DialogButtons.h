// OK and Cancel buttons as the dialogs of the monitor name them.
#pragma once

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>

// The row is returned without a parent, so the caller must add it to a layout, which takes it
// over; the buttons already belong to the dialog.
inline QHBoxLayout* OkCancelRow(QDialog* dialog, bool withCancel = true) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = new QPushButton("OK", dialog);
    ok->setObjectName("ctl1");
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(ok);
    // Without this button, Escape still rejects the dialog.
    if (withCancel) {
        auto* cancel = new QPushButton("Cancel", dialog);
        cancel->setObjectName("ctl2");
        QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
        row->addWidget(cancel);
    }
    return row;
}
