#include "editor/PropertyPanelBase.h"

#include "shell/OperateManager.h"

#include <QFormLayout>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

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
    if (error.error != QJsonParseError::NoError || !parsed.isObject())
        return std::nullopt;
    return parsed.object();
}

PropertyPanelBase::PropertyPanelBase(int entityType, const QString& title) : m_iEntityType(entityType)
{
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    m_pForm = new QFormLayout;
    layout->addLayout(m_pForm);
    m_pConfirm = new QPushButton(QStringLiteral("确定"), this);
    layout->addWidget(m_pConfirm);
    connect(m_pConfirm, &QPushButton::clicked, this, &PropertyPanelBase::confirm);
}

void PropertyPanelBase::loadAttributes(const QJsonObject& attributes)
{
    m_attributes = attributes;
    m_edits.clear();
    while (m_pForm->rowCount() > 0)
        m_pForm->removeRow(0);
    addEditors(attributes, {});
}

void PropertyPanelBase::addEditors(const QJsonObject& object, const QStringList& path)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue value = it.value();
        const QStringList keyPath = path + QStringList{it.key()};
        QString text;
        if (value.isObject()) {
            addEditors(value.toObject(), keyPath);
            continue;
        }
        if (value.isDouble())
            text = QString::number(value.toDouble(), 'g', 17);
        else if (value.isString())
            text = value.toString();
        else if (value.isBool())
            text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else
            continue;  // arrays and nulls are kept as they came
        auto* edit = new QLineEdit(text, this);
        edit->setObjectName(it.key());
        m_pForm->addRow(it.key(), edit);
        m_edits.emplace_back(keyPath, edit);
    }
}

QJsonObject PropertyPanelBase::edited(const QJsonObject& object, const QStringList& path,
                                      const std::vector<std::pair<QStringList, QLineEdit*>>& edits)
{
    QJsonObject out = object;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QStringList keyPath = path + QStringList{it.key()};
        const QJsonValue old = it.value();
        if (old.isObject()) {
            out[it.key()] = edited(old.toObject(), keyPath, edits);
            continue;
        }
        for (const auto& [editPath, edit] : edits) {
            if (editPath != keyPath)
                continue;
            const QString text = edit->text();
            if (old.isDouble()) {
                bool ok = false;
                const double number = text.trimmed().toDouble(&ok);
                if (ok)
                    out[it.key()] = number;
            } else if (old.isBool()) {
                out[it.key()] = text.trimmed() == QLatin1String("true");
            } else {
                out[it.key()] = text;
            }
        }
    }
    return out;
}

QJsonObject PropertyPanelBase::editedAttributes() const
{
    return edited(m_attributes, {}, m_edits);
}

void PropertyPanelBase::confirm()
{
    OperateManager::instance()->sendEntityAttribute(editedAttributes(), m_iEntityType);
    close();
}
