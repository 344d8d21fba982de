/*
 * Lets the base class paint the cell, then frames it if the model supplies a frame number.
 */
#include "LineFrameDelegate.h"

#include <QPainter>

#include "PelkLineModel.h"

QColor LineFrameDelegate::FrameColour(int n) {
    static const QColor kFrames[5] = {Qt::black, Qt::blue, QColor(0, 128, 0), QColor(128, 0, 0), Qt::gray};
    // The remainder keeps its sign, so -7 gives -2, then 3.
    return kFrames[(n % 5 + 5) % 5];
}

void LineFrameDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem plain(option);
    // Otherwise the selection highlight would hide the line's own colours.
    plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    QStyledItemDelegate::paint(painter, plain, index);
    QVariant frame = index.data(PelkLineModel::FrameRole);
    if (!frame.isValid()) return;
    painter->save();
    painter->setPen(FrameColour(frame.toInt()));
    // A one-pixel outline extends one pixel beyond the rectangle's size.
    painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
    painter->restore();
}
