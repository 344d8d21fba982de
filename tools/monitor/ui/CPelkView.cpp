/*
 * Displays the model's lines in a table of two columns with fixed sizes. Each linesChanged signal
 * from the model resizes the text column to the longest line and scrolls to the end.
 */
#include "CPelkView.h"

#include <QFontMetricsF>
#include <QHeaderView>
#include <cmath>

#include "LineFrameDelegate.h"
#include "PelkLineModel.h"

QFont CPelkView::ViewFont() {
    QFont font("Courier New");
    font.setPixelSize(16);
    font.setStyleHint(QFont::Monospace);
    font.setWeight(QFont::Normal);
    // Characters 8 pixels wide, whichever monospaced face stands in.
    qreal width = QFontMetricsF(font).horizontalAdvance('x');
    // Stretch is a percentage: a face 9.6 pixels wide gives 800 / 9.6, rounded to 83, which brings
    // it close to 8. The result is held between 50 and 200.
    if (width > 0) font.setStretch(qBound(50, int(std::lround(800.0 / width)), 200));
    return font;
}

CPelkView::CPelkView(pelk::PelkCore& core, QWidget* parent)
    : QTableView(parent), m_core(core), m_model(new PelkLineModel(core, ViewFont(), this)) {
    setObjectName("view");
    setModel(m_model);
    setItemDelegateForColumn(1, new LineFrameDelegate(this));
    setShowGrid(false);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Lowers the style's own minimum, which could otherwise override the 18-pixel rows.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(18);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setColumnWidth(0, 60);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFont(ViewFont());
    connect(m_model, &PelkLineModel::linesChanged, this, &CPelkView::LinesChanged);
    LinesChanged();
}

void CPelkView::LinesChanged() {
    // Relies on the 8-pixel characters from ViewFont: 80 characters need 640 pixels.
    int width = int(m_core.Doc().LongestWidth()) * 8;
    if (columnWidth(1) != width) setColumnWidth(1, width);
    scrollToBottom();
}
