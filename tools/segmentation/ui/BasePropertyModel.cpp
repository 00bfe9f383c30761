/*
 * Presents one BasePropertyData record as a two-column table and writes accepted edits back into
 * it. The row number is the key to everything: it selects the label, the kind of cell and, through
 * flagOfRow or numberOfRow, the field behind it. An edit passes through setData, which checks it,
 * changes the record inside a model reset and then emits the whole record.
 */
#include "BasePropertyModel.h"

#include <QLocale>

#include <array>
#include <limits>

namespace {
// Indexed by row, so the order must match the cases of flagOfRow and numberOfRow.
const std::array<const char*, 16> kRowTexts = {
    "默认为套选（否为放大）", "是否显示坐标系", "是否显示图例", "是否显示网格", "是否显示鼠标所在坐标",
    "是否显示图形ID", "是否显示渲染时间", "视窗高度(单位PM)", "视窗宽度(单位PM)", "视窗X坐标(单位PM)",
    "视窗Y坐标(单位PM)", "是否启用工作区域", "主场高度(单位PM)", "主场宽度(单位PM)", "主场左下角X坐标(单位PM)",
    "主场左下角Y坐标(单位PM)"};

// Must name the same rows as flagOfRow, because data() dereferences that pointer without a test.
bool IsCheckRow(int row) { return (row >= 0 && row <= 6) || row == 11; }
}  // namespace

void BasePropertyModel::setBasePropertyData(const BasePropertyData& data) {
    beginResetModel();
    m_data = data;
    endResetModel();
}

int BasePropertyModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !m_data.hasView) return 0;
    // The last four rows, 12 to 15, exist only while the work area is on.
    return m_data.useWorkArea ? 16 : 12;
}

int BasePropertyModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant BasePropertyModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section == 0) return QStringLiteral("属性");
    if (section == 1) return QStringLiteral("值");
    return {};
}

bool* BasePropertyModel::flagOfRow(int row) {
    switch (row) {
    case 0: return &m_data.selectMode;
    case 1: return &m_data.showCoord;
    case 2: return &m_data.showLegend;
    case 3: return &m_data.showGrid;
    case 4: return &m_data.showMousePoint;
    case 5: return &m_data.showId;
    case 6: return &m_data.showTime;
    case 11: return &m_data.useWorkArea;
    default: return nullptr;
    }
}

int64_t* BasePropertyModel::numberOfRow(int row) {
    switch (row) {
    case 7: return &m_data.viewHeight;
    case 8: return &m_data.viewWidth;
    case 9: return &m_data.viewX;
    case 10: return &m_data.viewY;
    case 12: return &m_data.MainFieldHeight;
    case 13: return &m_data.MainFieldWidth;
    case 14: return &m_data.MainFieldStartX;
    case 15: return &m_data.MainFieldStartY;
    default: return nullptr;
    }
}

QVariant BasePropertyModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int row = index.row();
    if (index.column() == 0) return role == Qt::DisplayRole ? QVariant(QString::fromUtf8(kRowTexts[row])) : QVariant();
    // The row helpers return writable pointers and so are not const; here they are only read
    // through.
    auto* self = const_cast<BasePropertyModel*>(this);
    if (IsCheckRow(row)) return role == Qt::CheckStateRole ? QVariant(*self->flagOfRow(row) ? Qt::Checked : Qt::Unchecked) : QVariant();
    if (role == Qt::DisplayRole) return QVariant::fromValue<qlonglong>(*self->numberOfRow(row));
    return {};
}

Qt::ItemFlags BasePropertyModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() != 1) return f;
    if (IsCheckRow(index.row())) f |= Qt::ItemIsUserCheckable;
    // The view rows 7 to 10 get no edit flag, and workAreaValue refuses them as well.
    if (index.row() >= 12 && index.row() <= 15) f |= Qt::ItemIsEditable;
    return f;
}

std::optional<int64_t> BasePropertyModel::workAreaValue(int row, const QVariant& value) {
    if (row < 12 || row > 15) return std::nullopt;
    bool ok = false;
    qlonglong v = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        v = value.toLongLong(&ok);
        break;
    case QMetaType::ULongLong:
        v = value.toLongLong(&ok);
        // An unsigned value above the signed maximum would wrap to a negative number, so it is
        // refused.
        ok = ok && value.toULongLong() <= static_cast<qulonglong>(std::numeric_limits<qlonglong>::max());
        break;
    case QMetaType::QString:
        // Text is trimmed and must be a whole number: " 1200 " gives 1200, while "1.5" gives none.
        v = QLocale::c().toLongLong(value.toString().trimmed(), &ok);
        break;
    default:
        // Other types, a double among them, are refused rather than rounded.
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    // Only the height and width need at least 1; the start coordinates may be zero or negative.
    if ((row == 12 || row == 13) && v < 1) return std::nullopt;
    return static_cast<int64_t>(v);
}

bool BasePropertyModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != 1 || index.row() >= rowCount()) return false;
    const int row = index.row();
    if (role == Qt::CheckStateRole) {
        bool* flag = flagOfRow(row);
        if (!flag) return false;
        // A full reset, because switching row 11 changes the row count between 12 and 16.
        beginResetModel();
        *flag = value.toInt() == Qt::Checked;
        endResetModel();
    } else if (role == Qt::EditRole) {
        const std::optional<int64_t> v = workAreaValue(row, value);
        if (!v) return false;
        beginResetModel();
        *numberOfRow(row) = *v;
        endResetModel();
    } else {
        return false;
    }
    emit BasePropertyDataChanged(m_data);
    // The row count is asked again because a receiver of the signal above may have replaced the
    // record with a shorter one.
    if (row < rowCount()) emit dataChanged(this->index(row, 1), this->index(row, 1));
    return true;
}
