// Dialog 136: one check box per sender heard lately; "Set Watch" watches
// the checked ones.
#pragma once

#include <QDialog>
#include <QList>
#include <set>
#include <string>
#include <vector>

class QCheckBox;

class CWatchDialog : public QDialog {
    Q_OBJECT
public:
    CWatchDialog(const std::vector<std::string>& candidates, const std::set<std::string>& watched,
                 QWidget* parent = nullptr);
    std::set<std::string> Checked() const;

private:
    QList<QCheckBox*> m_boxes;
};
