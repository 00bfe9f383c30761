/*
 * Shows the layers of the drawing waiting for conversion and sends the chosen ids to the kernel as
 * JSON. The free functions form a chain that the mark layer panel uses too: readEDFLayerList
 * fetches and parses the text, fillLayerList turns entries into checkable items, and layerIds
 * reads the ids back from the items. The cell is asked for again when OK is pressed rather than
 * kept from the constructor. After OK with a selection the panel closes and the conversion rule
 * panel follows.
 */
#include "PromptService.h"
#include "jobs/SelectTranformLayerPanel.h"

#include "interface/EntityOperationInterface.h"
#include "jobs/SetGraphTransRulePanel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtDebug>

#include <string>
#include <utility>

namespace {

constexpr int kLayerIdRole = Qt::UserRole + 1;

// The pair starts as -1, -1, so a call that leaves it untouched reads as "no cell" in found().
std::pair<int32_t, int32_t> conversionCell()
{
    std::pair<int32_t, int32_t> cell{-1, -1};
    Travine::CTravineEntityOperationInterface::GetInstance()->GetGeomSegConvertParam(cell);
    return cell;
}

bool found(int objectId, int cellHandle) { return objectId >= 0 || cellHandle >= 0; }

} // namespace

std::vector<EDFLayerEntry> parseEDFLayerList(const QByteArray& json)
{
    std::vector<EDFLayerEntry> layers;
    // Qt's JSON getters return empty values instead of failing, so broken text or a missing "Data"
    // ends as an empty array and the loop does not run.
    const QJsonArray data = QJsonDocument::fromJson(json).object().value(QLatin1String("Data")).toArray();
    for (const QJsonValue& value : data) {
        const QJsonObject layer = value.toObject();
        // An id that is missing or stored as text becomes 0; the entry is still added.
        layers.push_back({layer.value(QLatin1String("LayerID")).toInt(0),
                          layer.value(QLatin1String("LayerName")).toString(),
                          layer.value(QLatin1String("LayerSource")).toString()});
    }
    return layers;
}

std::vector<EDFLayerEntry> readEDFLayerList(int objectId, int cellHandle)
{
    if (!found(objectId, cellHandle))
        return {};
    std::string text;
    Travine::CTravineEntityOperationInterface::GetInstance()->GetEDFLayerName(uint32_t(objectId),
                                                                              uint32_t(cellHandle), text);
    qDebug("%s", text.c_str());
    return parseEDFLayerList(QByteArray::fromStdString(text));
}

void fillLayerList(QListWidget* list, const std::vector<EDFLayerEntry>& layers,
                   const std::function<bool(int)>& keep, const std::function<bool(int)>& checked)
{
    for (const EDFLayerEntry& layer : layers) {
        if (!keep(layer.id))
            continue;
        // Constructing the item with the list appends it and gives the list ownership. Nothing is
        // cleared first, so a second fill would add to the rows already there.
        auto* item = new QListWidgetItem(layer.displayName(), list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(checked(layer.id) ? Qt::Checked : Qt::Unchecked);
        // layerIds finds the id under this role; the row number cannot serve, because layers
        // refused by keep leave no row.
        item->setData(kLayerIdRole, layer.id);
    }
}

std::vector<int> layerIds(const QListWidget* list, bool includePartial)
{
    std::vector<int> ids;
    for (int row = 0; row < list->count(); ++row) {
        const Qt::CheckState state = list->item(row)->checkState();
        if (state == Qt::Checked || (includePartial && state == Qt::PartiallyChecked))
            ids.push_back(list->item(row)->data(kLayerIdRole).toInt());
    }
    return ids;
}

SelectTranformLayerPanel::SelectTranformLayerPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("SelectTranformLayerPanel"));
    m_listWidget = new QListWidget(this);
    m_listWidget->setObjectName(QStringLiteral("listWidget"));
    m_listWidget->setFrameShape(QFrame::StyledPanel);
    m_listWidget->setFrameShadow(QFrame::Sunken);
    m_okBtn = new QPushButton(QStringLiteral("确定"), this);
    m_okBtn->setObjectName(QStringLiteral("okBtn"));
    m_cancelBtn = new QPushButton(QStringLiteral("取消"), this);
    m_cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    auto* root = new QVBoxLayout(this);
    root->addWidget(m_listWidget, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_okBtn);
    buttons->addWidget(m_cancelBtn);
    root->addLayout(buttons);
    setFixedSize(301, 465);
    setWindowTitle(QStringLiteral("选定转换的Layer"));

    connect(m_okBtn, &QPushButton::clicked, this, &SelectTranformLayerPanel::on_okBtn_clicked);
    connect(m_cancelBtn, &QPushButton::clicked, this, &SelectTranformLayerPanel::on_cancelBtn_clicked);

    const auto [objectId, cellHandle] = conversionCell();
    // Ids up to 60 start checked: 60 is ticked, 61 is not.
    fillLayerList(m_listWidget, readEDFLayerList(objectId, cellHandle), [](int) { return true; },
                  [](int id) { return id <= 60; });
}

void SelectTranformLayerPanel::on_okBtn_clicked()
{
    const std::vector<int> ids = layerIds(m_listWidget, true);
    if (ids.empty()) {
        close();
        return;
    }
    QJsonArray array;
    for (int id : ids)
        array.append(QJsonObject{{QStringLiteral("LayerID"), id}});
    // Here "Data" is an object, unlike the array in the layer list that was read. Layers 1 and 3
    // give {"Data":{"LayerArray":[{"LayerID":1},{"LayerID":3}]}}.
    const QJsonObject choice{{QStringLiteral("Data"), QJsonObject{{QStringLiteral("LayerArray"), array}}}};
    const QByteArray text = QJsonDocument(choice).toJson(QJsonDocument::Indented);
    const auto [objectId, cellHandle] = conversionCell();
    if (found(objectId, cellHandle))
        Travine::CTravineEntityOperationInterface::GetInstance()->SetEDFSelectLayer(
            uint32_t(objectId), uint32_t(cellHandle), text.toStdString());
    QWidget* opener = parentWidget();
    close();
    qDebug("SetEDFSelectLayer %s", text.constData());

    // The rule panel gets this panel's parent as its own, so it does not depend on the panel that
    // is closing. It opens even when no cell was found above.
    auto* rule = new SetGraphTransRulePanel(opener);
    rule->setAttribute(Qt::WA_DeleteOnClose);
    PromptService::instance().showModalWindow(rule);
}

void SelectTranformLayerPanel::on_cancelBtn_clicked() { close(); }
