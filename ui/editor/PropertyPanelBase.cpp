/*
 * Holds the value conversion, change tracking and sending shared by the property panels. Showing a
 * value through setNumber, setInteger or setChoice records in m_loaded both the loaded value and
 * what the widget made of it. The matching numberOf, integerOf or choiceOf compares the widget
 * with that record on OK, so rounding or clamping does not alter an untouched value. send then
 * passes the edited object on and closes the panel only if it is accepted.
 */
#include "editor/PropertyPanelBase.h"

#include "editor/GroupPropertyPanel.h"
#include "editor/ShapePropertyPanel.h"
#include "editor/VertexPropertyPanel.h"
#include "shell/OperateManager.h"

#include "PromptService.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QPushButton>
#include <QSpinBox>

#include <cmath>

PropertyPanelBase::PropertyPanelBase(QWidget* parent) : QWidget(parent) {}

PropertyPanelBase* PropertyPanelBase::create(int entityType)
{
    switch (entityType) {
    case 1: return new PointPropertyPanel;
    case 2: return new LinePropertyPanel;
    case 3: return new RectanglePropertyPanel;
    case 4: return new PolylinePropertyPanel;
    case 5: return new PolygonPropertyPanel;
    case 6: return new OvalPropertyPanel;
    case 7: return new CirclePropertyPanel;
    case 8: return new AnnulusPropertyPanel;
    case 9: return new SectorPropertyPanel;
    case 11: return new GroupPropertyPanel;
    default: return nullptr;
    }
}

std::optional<QJsonObject> PropertyPanelBase::parseAttributes(const std::string& text)
{
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    // An array such as [1] parses without error, so the isObject test is needed as well.
    if (error.error != QJsonParseError::NoError || !parsed.isObject())
        return std::nullopt;
    return parsed.object();
}

std::optional<double> PropertyPanelBase::readText(QString text)
{
    // QString::toDouble reads the C locale whatever the process locale is.
    text.remove(QLatin1Char(','));
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

double PropertyPanelBase::readValue(const QJsonValue& value)
{
    if (!value.isString())
        return 0.0;
    return readText(value.toString()).value_or(0.0);
}

QString PropertyPanelBase::writeValue(double value)
{
    QString text = QString::number(value, 'f', 3);
    // The test is on the text because rounding creates the case: -0.0004 formats as "-0.000" and
    // leaves as "0.000".
    if (text == QLatin1String("-0.000"))
        text.remove(0, 1);
    return text;
}

void PropertyPanelBase::loadAttributes(QJsonObject attributes)
{
    m_jsonAttributes = std::move(attributes);
}

void PropertyPanelBase::setNumber(QDoubleSpinBox* field, double loaded)
{
    field->setValue(loaded);
    // Read back after setValue, so 1.237 in a box with two decimals is recorded as loaded 1.237,
    // shown 1.24.
    m_loaded.insert(field, Loaded{loaded, field->value()});
}

double PropertyPanelBase::numberOf(const QDoubleSpinBox* field) const
{
    const auto it = m_loaded.constFind(field);
    // Exact comparison works because shown came from this same field. Typing another value and
    // then 1.24 again also returns 1.237.
    if (it != m_loaded.constEnd() && field->value() == it->shown)
        return it->loaded;
    return field->value();
}

void PropertyPanelBase::setInteger(QSpinBox* field, int loaded)
{
    field->setValue(loaded);
    m_loaded.insert(field, Loaded{double(loaded), double(field->value())});
}

int PropertyPanelBase::integerOf(const QSpinBox* field) const
{
    const auto it = m_loaded.constFind(field);
    if (it != m_loaded.constEnd() && field->value() == it->shown)
        return int(it->loaded);
    return field->value();
}

void PropertyPanelBase::setChoice(QComboBox* field, int loaded)
{
    // Index 5 in a list of three items leaves currentIndex at -1; choiceOf finds -1 again and
    // returns 5.
    field->setCurrentIndex(loaded);
    m_loaded.insert(field, Loaded{double(loaded), double(field->currentIndex())});
}

int PropertyPanelBase::choiceOf(const QComboBox* field) const
{
    const auto it = m_loaded.constFind(field);
    if (it != m_loaded.constEnd() && field->currentIndex() == it->shown)
        return int(it->loaded);
    return field->currentIndex();
}

void PropertyPanelBase::send(const QJsonObject& attributes, int entityType)
{
    if (!OperateManager::instance()->sendEntityAttribute(attributes, entityType)) {
        notice(QStringLiteral("修改失败"));
        return;
    }
    // Replaced only after acceptance, so a retry after a refusal starts from the last accepted
    // object.
    m_jsonAttributes = attributes;
    close();
}

void PropertyPanelBase::notice(const QString& text)
{
    PromptService::instance().message(nullptr, QMessageBox::Information, QStringLiteral("提示"), text);
}

void PropertyPanelBase::addOkCancel(QBoxLayout* layout)
{
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    // connectSlotsByName finds on_okBtn_clicked through this object name, so renaming the button
    // would leave it without its slot.
    ok->setObjectName(QStringLiteral("okBtn"));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancelBtn"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

void PropertyPanelBase::finishForm(const QString& title, int width, int height)
{
    setWindowTitle(title);
    setFixedSize(width, height);
}
