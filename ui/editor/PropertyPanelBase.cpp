#include "editor/PropertyPanelBase.h"

#include "shell/OperateManager.h"

#include <QFormLayout>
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
    while (m_pForm->rowCount() > 0)
        m_pForm->removeRow(0);
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        const QJsonValue value = it.value();
        QString text;
        if (value.isDouble())
            text = QString::number(value.toDouble(), 'g', 17);
        else if (value.isString())
            text = value.toString();
        else if (value.isBool())
            text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else
            continue;  // nested values are kept as they came
        auto* edit = new QLineEdit(text, this);
        edit->setObjectName(it.key());
        m_pForm->addRow(it.key(), edit);
    }
}

QJsonObject PropertyPanelBase::editedAttributes() const
{
    QJsonObject edited = m_attributes;
    for (auto it = m_attributes.begin(); it != m_attributes.end(); ++it) {
        auto* edit = findChild<QLineEdit*>(it.key(), Qt::FindDirectChildrenOnly);
        if (!edit)
            continue;
        const QJsonValue old = it.value();
        if (old.isDouble()) {
            bool ok = false;
            const double number = edit->text().trimmed().toDouble(&ok);
            if (ok)
                edited[it.key()] = number;
        } else if (old.isBool()) {
            edited[it.key()] = edit->text().trimmed() == QLatin1String("true");
        } else {
            edited[it.key()] = edit->text();
        }
    }
    return edited;
}

void PropertyPanelBase::confirm()
{
    OperateManager::instance()->sendEntityAttribute(editedAttributes(), m_iEntityType);
    close();
}
