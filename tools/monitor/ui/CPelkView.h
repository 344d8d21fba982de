// The scrolling view of the document: row numbers, lines in their sender's
// colours, "Courier New" 16 px, rows 18 px apart, no grid or headers.
#pragma once

#include <QTableView>

#include "PelkCore.h"

class PelkLineModel;

class CPelkView : public QTableView {
    Q_OBJECT
public:
    CPelkView(pelk::PelkCore& core, QWidget* parent = nullptr);
    static QFont ViewFont();
    PelkLineModel* LineModel() const { return m_model; }

private:
    void LinesChanged();

    pelk::PelkCore& m_core;
    PelkLineModel* m_model;
};
