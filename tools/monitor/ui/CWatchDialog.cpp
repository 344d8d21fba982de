/*
 * Builds a check box for each candidate key, ticked if the key is already watched, and reads the
 * ticks back as a set. The key is kept only as the box's text, so Checked() relies on the labels
 * staying unaltered. Both buttons just end the dialog with accept or reject; neither touches the
 * watched set passed in.
 */
#include "CWatchDialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CWatchDialog::CWatchDialog(const std::vector<std::string>& candidates, const std::set<std::string>& watched,
                           QWidget* parent)
    : QDialog(parent) {
    setObjectName("dlg136");
    setWindowTitle("Watch Activity");
    auto* layout = new QVBoxLayout(this);
    QFont font("gothic");
    font.setPixelSize(23);
    for (const std::string& key : candidates) {
        auto* box = new QCheckBox(QString::fromStdString(key), this);
        // Named before the append, so the list size is this box's index: watch0, then watch1.
        box->setObjectName("watch" + QString::number(m_boxes.size()));
        box->setFont(font);
        box->setChecked(watched.count(key) > 0);
        layout->addWidget(box);
        m_boxes.append(box);
    }
    if (candidates.empty()) layout->addWidget(new QLabel("There is nothing to watch at this time", this));
    auto* row = new QHBoxLayout;
    auto* set = new QPushButton("Set Watch", this);
    set->setObjectName("ctl1011");
    set->setDefault(true);
    connect(set, &QPushButton::clicked, this, &QDialog::accept);
    auto* cancel = new QPushButton("Cancel Changes", this);
    cancel->setObjectName("ctl2");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addStretch();
    row->addWidget(set);
    row->addWidget(cancel);
    layout->addLayout(row);
}

std::set<std::string> CWatchDialog::Checked() const {
    std::set<std::string> keys;
    // A watched key that was not among the candidates has no box and so is absent here.
    for (QCheckBox* box : m_boxes) {
        if (box->isChecked()) keys.insert(box->text().toStdString());
    }
    return keys;
}
