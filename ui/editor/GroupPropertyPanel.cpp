#include "editor/GroupPropertyPanel.h"

#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

QDoubleSpinBox* NumberBox(QWidget* parent, const char* name, int decimals, double minimum, double maximum)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(decimals);
    box->setRange(minimum, maximum);
    return box;
}

QSpinBox* IntegerBox(QWidget* parent, const char* name, int maximum)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(0, maximum);
    return box;
}

}  // namespace

GroupPropertyPanel::GroupPropertyPanel(QWidget* parent) : PropertyPanelBase(parent)
{
    setMinimumSize(400, 300);
    setMaximumSize(400, 300);
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    grid->setSpacing(10);
    layout->addLayout(grid);
    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), this); };

    m_pDose = NumberBox(this, "dspinBox_dose", 2, 0, 99.99);
    m_pLayer = IntegerBox(this, "spinBox_layer", 63);
    m_pX = NumberBox(this, "dspinBox_x", 3, -99999.99, 99999.99);
    m_pY = NumberBox(this, "dspinBox_y", 3, -99999.99, 99999.99);
    m_pAngle = NumberBox(this, "dspinBox_angle", 2, -360, 360);
    m_pOrder = IntegerBox(this, "spinBox_order", 99);
    auto* leftDown = new QRadioButton(QStringLiteral("左下点"), this);
    leftDown->setObjectName(QStringLiteral("radioBtn_leftDown"));
    auto* centre = new QRadioButton(QStringLiteral("中心点"), this);
    centre->setObjectName(QStringLiteral("radioBtn_centre"));
    leftDown->setChecked(true);

    grid->addWidget(label("剂量因数:"), 0, 0);
    grid->addWidget(m_pDose, 0, 1);
    grid->addWidget(label("图层:"), 0, 3);
    grid->addWidget(m_pLayer, 0, 4);
    grid->addWidget(label("基准点:"), 1, 0);
    grid->addWidget(leftDown, 1, 1);
    grid->addWidget(centre, 1, 3);
    grid->addWidget(label("X坐标:"), 2, 0);
    grid->addWidget(m_pX, 2, 1);
    grid->addWidget(label("μm"), 2, 2);
    grid->addWidget(label("Y坐标:"), 2, 3);
    grid->addWidget(m_pY, 2, 4);
    grid->addWidget(label("μm"), 2, 5);
    grid->addWidget(label("旋转角度:"), 3, 0);
    grid->addWidget(m_pAngle, 3, 1);
    grid->addWidget(label("度"), 3, 2);
    grid->addWidget(label("位序:"), 3, 3);
    grid->addWidget(m_pOrder, 3, 4);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    buttons->addStretch();
    auto* confirm = new QPushButton(QStringLiteral("确定"), this);
    confirm->setObjectName(QStringLiteral("btn_confirm"));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("btn_cancel"));
    for (QPushButton* button : {confirm, cancel}) {
        button->setMinimumSize(75, 25);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    QMetaObject::connectSlotsByName(this);

    auto* group = new QButtonGroup(this);
    group->addButton(leftDown);
    group->addButton(centre);
    finishForm(QStringLiteral("编辑组合参数"), 400, 300);
}

void GroupPropertyPanel::showReference(const QJsonObject& data)
{
    const char* x = m_bLeftDownRef ? "LeftdownX" : "CenterX";
    const char* y = m_bLeftDownRef ? "LeftdownY" : "CenterY";
    setNumber(m_pX, readValue(data.value(QLatin1String(x))));
    setNumber(m_pY, readValue(data.value(QLatin1String(y))));
}

void GroupPropertyPanel::loadAttributes(QJsonObject attributes)
{
    const QJsonObject data = attributes.value(QLatin1String("Data")).toObject();
    showReference(data);
    setNumber(m_pAngle, readValue(data.value(QLatin1String("Angle"))));
    setNumber(m_pDose, readValue(data.value(QLatin1String("Dose"))));
    setInteger(m_pOrder, data.value(QLatin1String("Order")).toInt());
    setInteger(m_pLayer, data.value(QLatin1String("LayerID")).toInt());
    PropertyPanelBase::loadAttributes(std::move(attributes));
}

void GroupPropertyPanel::on_radioBtn_leftDown_clicked(bool)
{
    m_bLeftDownRef = true;
    showReference(m_jsonAttributes.value(QLatin1String("Data")).toObject());
}

void GroupPropertyPanel::on_radioBtn_centre_clicked(bool)
{
    m_bLeftDownRef = false;
    showReference(m_jsonAttributes.value(QLatin1String("Data")).toObject());
}

void GroupPropertyPanel::on_btn_confirm_clicked()
{
    QJsonObject attributes = m_jsonAttributes;
    QJsonObject data = attributes.value(QLatin1String("Data")).toObject();
    auto stored = [&data](const char* key) { return readValue(data.value(QLatin1String(key))); };
    auto store = [&data](const char* key, double value) { data[QLatin1String(key)] = writeValue(value); };

    const double x = numberOf(m_pX);
    const double y = numberOf(m_pY);
    const char* refX = m_bLeftDownRef ? "LeftdownX" : "CenterX";
    const char* refY = m_bLeftDownRef ? "LeftdownY" : "CenterY";
    const char* otherX = m_bLeftDownRef ? "CenterX" : "LeftdownX";
    const char* otherY = m_bLeftDownRef ? "CenterY" : "LeftdownY";
    const double dx = x - stored(refX);
    const double dy = y - stored(refY);
    store(refX, x);
    store(refY, y);
    store(otherX, stored(otherX) + dx);
    store(otherY, stored(otherY) + dy);
    store("DesPointX", stored("DesPointX") + dx);
    store("DesPointY", stored("DesPointY") + dy);
    store("Angle", numberOf(m_pAngle));
    store("Dose", numberOf(m_pDose));
    data[QLatin1String("Order")] = integerOf(m_pOrder);
    data[QLatin1String("LayerID")] = integerOf(m_pLayer);
    attributes[QLatin1String("Data")] = data;
    send(attributes, 11);
}

void GroupPropertyPanel::on_btn_cancel_clicked() { close(); }
