// Draws a line's cell and the frame around it in one of five colours.
#pragma once

#include <QStyledItemDelegate>

class LineFrameDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static QColor FrameColour(int n);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
