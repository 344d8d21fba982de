// The document's lines as a two-column table: the line number and the line
// with the colours of its sender.
#pragma once

#include <QAbstractTableModel>
#include <QFont>

#include "PelkCore.h"

class PelkLineModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum { FrameRole = Qt::UserRole + 1 };

    PelkLineModel(pelk::PelkCore& core, QFont font, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    void linesChanged();

private:
    pelk::PelkCore& m_core;
    QFont m_font;
};
