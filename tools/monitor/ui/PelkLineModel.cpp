/*
 * Shows the document's lines to views without copying them: each call reads the core directly. The
 * document's hooks bracket its changes, a begin call before and an end call after, which keeps
 * views in step. linesChanged is emitted only after the end call, when rows can be read again.
 */
#include "PelkLineModel.h"

#include <QColor>

#include "PelkText.h"

PelkLineModel::PelkLineModel(pelk::PelkCore& core, QFont font, QObject* parent)
    : QAbstractTableModel(parent), m_core(core), m_font(std::move(font)) {
    // The hooks capture this, so the model must live as long as the document may call them.
    pelk::CPelkDoc::Hooks& hooks = m_core.Doc().GetHooks();
    hooks.aboutToAppend = [this](size_t row) { beginInsertRows({}, int(row), int(row)); };
    hooks.appended = [this](size_t) {
        endInsertRows();
        emit linesChanged();
    };
    hooks.aboutToReset = [this] { beginResetModel(); };
    hooks.reset = [this] {
        endResetModel();
        emit linesChanged();
    };
}

int PelkLineModel::rowCount(const QModelIndex& parent) const {
    // Table cells have no children, hence 0 for a valid parent.
    return parent.isValid() ? 0 : int(m_core.Doc().Lines().size());
}

int PelkLineModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

static QColor ToColor(const pelk::Rgb& c) { return QColor(c.red, c.green, c.blue); }

QVariant PelkLineModel::data(const QModelIndex& index, int role) const {
    const auto& lines = m_core.Doc().Lines();
    if (!index.isValid() || size_t(index.row()) >= lines.size()) return {};
    const std::string& line = lines[size_t(index.row())];
    if (role == Qt::FontRole) return m_font;
    if (index.column() == 0) {
        if (role == Qt::DisplayRole) return QString::asprintf(" %4d ", index.row() + 1);
        if (role == Qt::BackgroundRole) return QColor(170, 255, 119);
        if (role == Qt::ForegroundRole) return QColor(170, 0, 0);
        return {};
    }
    // Latin-1 maps every byte to one character, so no input fails to decode.
    if (role == Qt::DisplayRole) return QString::fromLatin1(line.data(), qsizetype(line.size()));
    // Reduced before the cast, so a large number still lands in 0 to 4: 12 gives 2.
    if (role == FrameRole) return int(pelk::LeadingNumber(line) % 5 + 5) % 5;
    if (role != Qt::BackgroundRole && role != Qt::ForegroundRole) return {};
    pelk::LineColours::Colours c = m_core.Colours().For(line);
    // An invalid variant leaves the view its default colours.
    if (!c.known) return {};
    return ToColor(role == Qt::BackgroundRole ? c.background : c.text);
}
