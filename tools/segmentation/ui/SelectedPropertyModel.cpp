/*
 * Presents one shape as a table of four rows with a label and a value column. The type and dose
 * are read once when the shape is set, and the table is drawn from these stored values without
 * asking the source again. A dose edit is parsed, stored and written to the source in one step, so
 * both hold the same number. The source is borrowed and must stay alive until another shape is set
 * or the table is cleared.
 */
#include "SelectedPropertyModel.h"

#include <QLocale>

#include <cmath>
#include <memory>

#include "ZRShapes.h"

QString selectedShapeTypeName(int32_t type) {
    switch (type) {
    case 0: return QStringLiteral("Point");
    case 1: return QStringLiteral("PolygonLine");
    case 2: return QStringLiteral("Polygon");
    case 3: return QStringLiteral("Circle");
    case 4: return QStringLiteral("Ellipse");
    case 5: return QStringLiteral("Ring");
    case 6: return QStringLiteral("RingArc");
    case 7: return QStringLiteral("Sector");
    default: return QStringLiteral("Invalid");
    }
}

void SelectedPropertyModel::setShape(const std::string& databaseName, const std::string& baseName, const ShapeKey& key,
                                     ZRGeomSegPaintApdaptInterface* source) {
    // The row count can change between 0 and 4 here, so the whole change sits inside a model
    // reset.
    beginResetModel();
    m_databaseName = databaseName;
    m_baseName = baseName;
    m_key = key;
    m_source = source;
    m_hasShape = true;
    // The returned shape is owned here and freed at the end of the method; only its type name and
    // dose are kept. A null source or an unknown key leaves no shape, and rowCount then gives 0.
    std::unique_ptr<ZRShapeInterface> shape(source ? source->GetShapeById(key) : nullptr);
    if (!shape) {
        m_hasShape = false;
    } else {
        m_typeText = selectedShapeTypeName(shape->GetType());
        m_dose = shape->GetDose();
    }
    endResetModel();
}

void SelectedPropertyModel::clearShape() {
    beginResetModel();
    m_hasShape = false;
    m_source = nullptr;
    m_databaseName.clear();
    m_baseName.clear();
    m_key = {};
    m_typeText.clear();
    m_dose = 0;
    endResetModel();
}

// A flat table: a valid parent has no children.
int SelectedPropertyModel::rowCount(const QModelIndex& parent) const { return parent.isValid() || !m_hasShape ? 0 : 4; }

int SelectedPropertyModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant SelectedPropertyModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? QStringLiteral("属性") : QStringLiteral("值");
}

QVariant SelectedPropertyModel::data(const QModelIndex& index, int role) const {
    // The row check also covers the state without a shape, since rowCount is 0 then, and it keeps
    // the index into kLabels in range.
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount()) return {};
    static const char* const kLabels[4] = {"图层ID", "图形ID", "图形类型", "图形剂量"};
    if (index.column() == 0) return QString::fromUtf8(kLabels[index.row()]);
    switch (index.row()) {
    // Shown unsigned, as in the selection list: a stored -56 reads 200.
    case 0: return static_cast<int>(static_cast<uint8_t>(m_key.layer));
    case 1: return QVariant::fromValue<qlonglong>(m_key.id);
    case 2: return m_typeText;
    // Returned as a double and not as text, which makes the delegate write it with full precision.
    case 3: return m_dose;
    default: return {};
    }
}

Qt::ItemFlags SelectedPropertyModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.row() == 3 && index.column() == 1) f |= Qt::ItemIsEditable;
    return f;
}

// Text is trimmed first, so " 2.5 " gives 2.5. Types not listed give no value, and the finite
// check at the end rejects infinity and NaN.
std::optional<double> SelectedPropertyModel::doseValue(const QVariant& value) {
    bool ok = false;
    double v = 0;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
        v = value.toDouble(&ok);
        break;
    case QMetaType::QString:
        v = QLocale::c().toDouble(value.toString().trimmed(), &ok);
        break;
    default:
        return std::nullopt;
    }
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool SelectedPropertyModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid()) return false;
    // An edit of another cell or role changes nothing and still reports success.
    if (index.row() != 3 || index.column() != 1 || role != Qt::EditRole) return true;
    if (!m_hasShape || !m_source) return false;
    const std::optional<double> dose = doseValue(value);
    if (!dose) return false;
    // The new dose is stored and sent on under the same key inside the reset, so views reread the
    // table only after both are done.
    beginResetModel();
    m_dose = *dose;
    m_source->SetShapeDose(m_key, m_dose);
    endResetModel();
    emit dataChanged(this->index(3, 1), this->index(3, 1));
    return true;
}
