/*
 * Builds, fills and reads back property forms from a table of Field entries, so a shape with plain
 * fields needs only a table and a title. The base constructor creates one widget per entry and
 * names it after the entry; loadAttributes and on_okBtn_clicked walk the same table and find the
 * widgets by that name. Members that do not fit the table pass through loadExtra and saveExtra,
 * which the rectangle uses for its fill state. Each final constructor must end with finish, which
 * connects the slots.
 */
#include "editor/ShapePropertyPanel.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

using Field = ShapePropertyPanel::Field;
using Kind = ShapePropertyPanel::Kind;

// These limits bound what a field can show or accept. A loaded value outside them appears clamped
// but goes back as loaded while the field is untouched.
constexpr double kCoordMin = -9999999;
constexpr double kCoordMax = 99999999;
constexpr const char* kUm = "μm";

// Dose and Layer share row 0, left and right half, so the tables place their other fields from row
// 1 on.
Field Dose(int decimals, double maximum) { return {"Dose", "dose", "剂量因数：", nullptr, 0, 0, Kind::Number, decimals, 0, maximum}; }
Field Layer(int maximum) { return {"LayerID", "layer", "图层：", nullptr, 0, 1, Kind::Integer, 0, 0, double(maximum)}; }
// The position is a parameter because Order sits beside different fields: alone on the left for
// the point, on the right of the end style for the line.
Field Order(int row, int half, int maximum)
{
    return {"Order", "order", "位序：", nullptr, row, half, Kind::Integer, 0, 0, double(maximum)};
}
// A coordinate pair on one row: the row label ending in "X", then "Y".
std::vector<Field> Pair(const char* keyX, const char* keyY, const char* nameX, const char* nameY, const char* rowLabel,
                        int row, double maximum = kCoordMax)
{
    // The row label belongs to the X field and already contains the "X"; the second field brings
    // its own "Y" label in the right half.
    return {{keyX, nameX, rowLabel, kUm, row, 0, Kind::Number, 3, kCoordMin, maximum},
            {keyY, nameY, "Y", kUm, row, 1, Kind::Number, 3, kCoordMin, maximum}};
}
Field Value(const char* key, const char* name, const char* label, const char* unit, int row, int half,
            double maximum = kCoordMax)
{
    return {key, name, label, unit, row, half, Kind::Number, 3, kCoordMin, maximum};
}
// Shown in nm while coordinates are in μm, with no conversion on either side: a width of 1500
// leaves as "1500.000", a coordinate of 1.5 as "1.500".
Field Width(int row) { return {"LineWidth", "Width", "线宽：", "nm", row, 0, Kind::Number, 3, 0, 99999.99}; }
// Decimals and range stay at the defaults of Field, since the constructor does not read them for a
// list.
Field EndType(int row) { return {"LineType", "endType", "末端样式：", nullptr, row, 0, Kind::EndType}; }

// Keeps the order of the parts. That order is also the order in which the widgets are created, and
// with it Qt's default tab order.
std::vector<Field> Join(std::initializer_list<std::vector<Field>> parts)
{
    std::vector<Field> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace

// The table keeps bare char pointers, so keys, names and labels must outlive the panel; string
// literals do.
ShapePropertyPanel::ShapePropertyPanel(int entityType, std::vector<Field> fields, QWidget* parent)
    : PropertyPanelBase(parent), m_iEntityType(entityType), m_fields(std::move(fields))
{
    auto* layout = new QVBoxLayout(this);
    m_pGrid = new QGridLayout;
    layout->addLayout(m_pGrid);
    for (const Field& f : m_fields) {
        // Each half takes three grid columns for label, widget and unit: half 0 uses 0 to 2, half
        // 1 uses 3 to 5.
        const int column = f.half * 3;
        m_pGrid->addWidget(new QLabel(QString::fromUtf8(f.label), this), f.row, column);
        QWidget* widget = nullptr;
        if (f.kind == Kind::Number) {
            auto* box = new QDoubleSpinBox(this);
            box->setDecimals(f.decimals);
            box->setRange(f.minimum, f.maximum);
            widget = box;
        } else if (f.kind == Kind::Integer) {
            auto* box = new QSpinBox(this);
            box->setRange(int(f.minimum), int(f.maximum));
            widget = box;
        } else {
            auto* list = new QComboBox(this);
            // The position in the list is the number stored under "LineType" (0, 1, 2), so
            // reordering the items would change what existing shapes mean.
            list->addItems({QStringLiteral("普通"), QStringLiteral("圆头"), QStringLiteral("方头")});
            widget = list;
        }
        // Load and save look the widget up by this name and by its type. The name must be unique
        // within a panel, and a failed lookup would hand a null pointer to the base's set and read
        // methods.
        widget->setObjectName(QString::fromUtf8(f.name));
        m_pGrid->addWidget(widget, f.row, column + 1);
        if (f.unit)
            m_pGrid->addWidget(new QLabel(QString::fromUtf8(f.unit), this), f.row, column + 2);
    }
    layout->addStretch();
    addOkCancel(layout);
}

// Cannot move into the base constructor: there the object's meta-object is still that of
// ShapePropertyPanel, so the rectangle's radio slots would not be found, and its radios do not
// exist yet. A second call would connect every slot twice.
void ShapePropertyPanel::finish(const QString& title, int width, int height)
{
    QMetaObject::connectSlotsByName(this);
    finishForm(title, width, height);
}

void ShapePropertyPanel::loadAttributes(QJsonObject attributes)
{
    const QJsonObject data = attributes.value(QLatin1String("Data")).toObject();
    for (const Field& f : m_fields) {
        const QJsonValue value = data.value(QLatin1String(f.key));
        const QString name = QString::fromUtf8(f.name);
        // Number fields arrive as text and go through readValue; the other kinds are JSON numbers,
        // and toInt gives 0 for a missing member.
        if (f.kind == Kind::Number)
            setNumber(findChild<QDoubleSpinBox*>(name), readValue(value));
        else if (f.kind == Kind::Integer)
            setInteger(findChild<QSpinBox*>(name), value.toInt());
        else
            setChoice(findChild<QComboBox*>(name), value.toInt());
    }
    loadExtra(data);
    // Keeps the whole object for on_okBtn_clicked, which edits a copy of it and so preserves
    // members that have no field.
    PropertyPanelBase::loadAttributes(std::move(attributes));
}

// Works on copies, so a refused edit leaves m_jsonAttributes as it was. A dose loaded as "1.237"
// and shown as 1.24 leaves as "1.237" if untouched; after typing 1.25 it leaves as "1.250".
void ShapePropertyPanel::on_okBtn_clicked()
{
    QJsonObject attributes = m_jsonAttributes;
    QJsonObject data = attributes.value(QLatin1String("Data")).toObject();
    for (const Field& f : m_fields) {
        const QString name = QString::fromUtf8(f.name);
        const QString key = QString::fromUtf8(f.key);
        if (f.kind == Kind::Number)
            data[key] = writeValue(numberOf(findChild<QDoubleSpinBox*>(name)));
        else if (f.kind == Kind::Integer)
            data[key] = integerOf(findChild<QSpinBox*>(name));
        else
            data[key] = choiceOf(findChild<QComboBox*>(name));
    }
    saveExtra(data);
    // data is a separate copy, so it must be stored back or the edits would be lost.
    attributes[QLatin1String("Data")] = data;
    send(attributes, m_iEntityType);
}

void ShapePropertyPanel::on_cancelBtn_clicked() { close(); }

// ---- the seven panels ----

PointPropertyPanel::PointPropertyPanel(QWidget* parent)
    : ShapePropertyPanel(1,
                         Join({{Dose(2, 99999.99), Layer(999999)},
                               Pair("X", "Y", "sStartX", "xStartY", "位置：  X", 1),
                               {Order(2, 0, 999999)}}), parent)
{
    finish(QStringLiteral("编辑点参数"), 400, 191);
}

// Dose stops at 99.99 here: a loaded 120 shows as 99.99, yet goes out as "120.000" unless the user
// changes it.
LinePropertyPanel::LinePropertyPanel(QWidget* parent)
    : ShapePropertyPanel(2,
                         Join({{Dose(2, 99.99), Layer(999999)},
                               Pair("StartPointX", "StartPointY", "sStartX", "xStartY", "起点：  X", 1),
                               Pair("EndPointX", "EndPointY", "sEndX", "xEndY", "终点：  X", 2),
                               {Width(3), EndType(4), Order(4, 1, 999999)}}), parent)
{
    finish(QStringLiteral("编辑直线参数"), 409, 288);
}

// Keys are matched letter for letter, so "RigthBottomX" and "RigthBottomY" must stay spelled like
// the members in "Data"; another spelling would load 0 and add a new member on OK.
RectanglePropertyPanel::RectanglePropertyPanel(QWidget* parent)
    : ShapePropertyPanel(3,
                         Join({{Dose(3, 99999.99), Layer(999999)},
                               Pair("LeftTopX", "LeftTopY", "sStartX", "xStartY", "左下点: X", 1),
                               Pair("RigthBottomX", "RigthBottomY", "sEndX", "xEndY", "右上点: X", 2),
                               {Value("Angle", "Angle", "旋转角度：", "度", 3, 1), Width(4), EndType(5),
                                Order(5, 1, 999999)}}), parent)
{
    // The table puts only the angle in the right half of row 3, which leaves columns 0 to 2 for
    // the fill label and the radios.
    m_pGrid->addWidget(new QLabel(QStringLiteral("是否填充："), this), 3, 0);
    auto* radios = new QHBoxLayout;
    m_pYes = new QRadioButton(QStringLiteral("是"), this);
    m_pYes->setObjectName(QStringLiteral("yesRadio"));
    m_pNo = new QRadioButton(QStringLiteral("否"), this);
    m_pNo->setObjectName(QStringLiteral("noRadio"));
    auto* group = new QButtonGroup(this);
    group->addButton(m_pYes);
    group->addButton(m_pNo);
    // Only a starting state; loadExtra sets the radio from the loaded shape.
    m_pYes->setChecked(true);
    radios->addWidget(m_pYes);
    radios->addWidget(m_pNo);
    m_pGrid->addLayout(radios, 3, 1, 1, 2);
    finish(QStringLiteral("编辑矩形参数"), 408, 323);
}

// Looked up as QWidget because one is a spin box and the other a list. Disabling does not clear
// them: on_okBtn_clicked still sends both values for a filled rectangle.
void RectanglePropertyPanel::setLineFieldsEnabled(bool on)
{
    findChild<QWidget*>(QStringLiteral("Width"))->setEnabled(on);
    findChild<QWidget*>(QStringLiteral("endType"))->setEnabled(on);
}

// val is the radio's state after the click, which is true for a radio in an exclusive group;
// choosing yes therefore disables the line fields and choosing no enables them.
void RectanglePropertyPanel::on_yesRadio_clicked(bool val) { setLineFieldsEnabled(!val); }

void RectanglePropertyPanel::on_noRadio_clicked(bool val) { setLineFieldsEnabled(val); }

// A missing "IsFill" counts as not filled. setChecked does not emit clicked, so the line fields
// have to be switched here explicitly.
void RectanglePropertyPanel::loadExtra(const QJsonObject& data)
{
    const bool fill = data.value(QLatin1String("IsFill")).toBool();
    (fill ? m_pYes : m_pNo)->setChecked(true);
    setLineFieldsEnabled(!fill);
}

void RectanglePropertyPanel::saveExtra(QJsonObject& data) const
{
    data[QLatin1String("IsFill")] = m_pYes->isChecked();
}

// Limits are tighter than in the other panels: Order ends at 99, so a loaded 250 shows as 99 and
// returns as 250 while untouched.
OvalPropertyPanel::OvalPropertyPanel(QWidget* parent)
    : ShapePropertyPanel(6,
                         Join({{{"Dose", "dose", "剂量因数：", nullptr, 0, 0, Kind::Number, 2, 0, 99999}, Layer(99999)},
                               Pair("CenterPointX", "CenterPointY", "centerX", "centerY", "圆心：  X", 1, 99999),
                               {Value("Radius1", "longRadius", "长轴半径：", kUm, 2, 0, 99999),
                                Value("Radius2", "shortRadius", "短轴半径：", kUm, 2, 1, 99999),
                                Value("Angle", "angle", "旋转角度：", "度", 3, 0, 99999), Order(3, 1, 99)}}), parent)
{
    finish(QStringLiteral("编辑椭圆参数"), 419, 241);
}

CirclePropertyPanel::CirclePropertyPanel(QWidget* parent)
    : ShapePropertyPanel(7,
                         Join({{Dose(2, 99.99), Layer(9999999)},
                               Pair("CenterPointX", "CenterPointY", "centerX", "centerY", "圆心：  X", 1),
                               {Value("Radius", "radius", "半径：", kUm, 2, 0), Order(2, 1, 9999999)}}), parent)
{
    finish(QStringLiteral("编辑圆参数"), 407, 190);
}

AnnulusPropertyPanel::AnnulusPropertyPanel(QWidget* parent)
    : ShapePropertyPanel(8,
                         Join({{Dose(2, 9999999), Layer(9999)},
                               Pair("CenterPointX", "CenterPointY", "centerX", "centerY", "圆心：  X", 1),
                               {Value("InsideRadius", "inRadius", "内半径：", kUm, 2, 0),
                                Value("OutsideRadius", "outRadius", "外半径：", kUm, 2, 1), Order(3, 0, 999999)}}), parent)
{
    finish(QStringLiteral("编辑圆环参数"), 408, 230);
}

// Angles use the coordinate range and are not wrapped to a full turn, so -90 is sent as "-90.000".
SectorPropertyPanel::SectorPropertyPanel(QWidget* parent)
    : ShapePropertyPanel(9,
                         Join({{Dose(3, 99999.99), Layer(999999)},
                               Pair("CenterPointX", "CenterPointY", "centerX", "centerY", "圆心：  X", 1),
                               {Value("StartAngle", "startAngle", "起始角度：", "度", 2, 0),
                                Value("EndAngle", "endAngle", "终止角度：", "度", 2, 1),
                                Value("Radius", "radius", "半径：", "um", 3, 0), Order(3, 1, 999999)}}), parent)
{
    finish(QStringLiteral("编辑扇形参数"), 411, 232);
}
