/*
 * Lists the layers of one cell and turns each button press into calls on the entity-operation
 * facade. Handlers work from row widgets: rows() collects them, selectedRows() filters them by
 * their own selection state, and each row's layerInfo() supplies the layer id. After a change the
 * usual order is refresh(), then sigLayerChanged, which the constructor connects to
 * OperateManager. refresh() replaces the rows, so row pointers taken before it must not be used
 * after it.
 */
#include "editor/LayerManagerPanel.h"

#include "PromptService.h"
#include "editor/ListPanelForm.h"
#include "shell/OperateManager.h"

#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

using Travine::CTravineEntityOperationInterface;
using Travine::STRUCT_LAYER_UI_INFO;

namespace {

CTravineEntityOperationInterface* Facade() { return CTravineEntityOperationInterface::GetInstance(); }

void Notice(const QString& text)
{
    PromptService::instance().message(nullptr, QMessageBox::Information, QStringLiteral("提示"), text,
                                      QMessageBox::Ok);
}

// A layer delete or merge reaches the cells the cell places, and each changed cell has its own
// undo: the user is told which others changed ("另有2个单元被修改：A、B"), each named once.
void TellOtherCells(const std::vector<std::string>& names)
{
    // The order of first appearance is kept. The comparison is case-sensitive, so "A" and "a"
    // count as two cells.
    QStringList unique;
    for (const std::string& name : names) {
        const QString text = QString::fromStdString(name);
        if (!unique.contains(text))
            unique.push_back(text);
    }
    if (unique.isEmpty())
        return;
    // Only the names are cut, not the count: with 25 changed cells the text says 25, lists the
    // first 20 and ends with " 等".
    constexpr int kNamed = 20;
    QString list = QStringList(unique.mid(0, kNamed)).join(QStringLiteral("、"));
    if (unique.size() > kNamed)
        list += QStringLiteral(" 等");
    // The names are filled in last, so a cell name that itself contains "%1" is shown as it is and
    // not taken for a placeholder.
    Notice(QStringLiteral("另有%1个单元被修改：%2").arg(unique.size()).arg(list));
}

}  // namespace

LayerManagerPanel::LayerManagerPanel(int documentId, int cellHandle, QWidget* parent)
    : QWidget(parent), m_iObjectID(documentId), m_iCellHandle(cellHandle)
{
    // Registering the record under its qualified name lets it be passed by value through queued
    // signals.
    qRegisterMetaType<STRUCT_LAYER_UI_INFO>("Travine::STRUCT_LAYER_UI_INFO");
    setObjectName(QStringLiteral("LayerManagerPanel"));
    setWindowTitle(QStringLiteral("图层管理"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    title = listpanel::addTitle(this, layout, QStringLiteral("当前图层:"));
    lineEditCurrentLayer = new QLineEdit(this);
    lineEditCurrentLayer->setObjectName(QStringLiteral("lineEditCurrentLayer"));
    lineEditCurrentLayer->setEnabled(false);
    lineEditCurrentLayer->setReadOnly(true);
    listWidget = new QListWidget(this);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    listWidget->setFrameShape(QFrame::Panel);
    listWidget->setLineWidth(2);
    layout->addWidget(lineEditCurrentLayer);
    layout->addWidget(listWidget, 1);

    // addButtons binds the slots by object name as its last step. Each name here must match an
    // on_<name>_clicked slot; a mismatch still compiles but leaves the button without effect.
    listpanel::addButtons(this, layout,
                          {{"SelectAllBtn", "全选/取消"},
                           {"InverseSelectBtn", "反选"},
                           {"NewBtn", "新建图层"},
                           {"DeleteBtn", "删除图层"},
                           {"MergeBtn", "合并选中图层"},
                           {"SetCurrentLayerBtn", "设置为当前图层"},
                           {"ShowBtn", "显示/隐藏图层"},
                           {"RefreshBtn", "手动刷新"}});

    resize(384, 541);
    setFixedSize(384, 541);
    connect(this, &LayerManagerPanel::sigLayerChanged, OperateManager::instance(),
            qOverload<const QString&>(&OperateManager::layerChanged));
    refresh();
}

// Items whose widget is not a CellLayerItem fail the cast and are skipped, so the result can be
// shorter than the list.
std::vector<CellLayerItem*> LayerManagerPanel::rows() const
{
    std::vector<CellLayerItem*> out;
    for (int r = 0; r < listWidget->count(); ++r)
        if (auto* row = qobject_cast<CellLayerItem*>(listWidget->itemWidget(listWidget->item(r))))
            out.push_back(row);
    return out;
}

std::vector<CellLayerItem*> LayerManagerPanel::selectedRows() const
{
    std::vector<CellLayerItem*> out;
    for (CellLayerItem* row : rows())
        if (row->isSelected())
            out.push_back(row);
    return out;
}

// Rebuilds the list from the facade. With both ids negative there is no cell to show: the list
// stays empty, and the title and the current-layer field keep their texts. One negative id alone
// does not stop the read.
void LayerManagerPanel::refresh()
{
    m_layers.clear();
    listWidget->clear();
    if (m_iObjectID < 0 && m_iCellHandle < 0)
        return;
    setWindowTitle(QStringLiteral("图层管理-Operation:%1 Cell:%2").arg(m_iObjectID).arg(m_iCellHandle));
    uint32_t current = 0;
    // A failed query counts as layer 0, whatever the call left in the variable, so the field then
    // shows "Layer0".
    if (!Facade()->GetCurrentLayerID(uint32_t(m_iObjectID), current))
        current = 0;
    lineEditCurrentLayer->setText(QStringLiteral("Layer%1").arg(current));
    // On failure the records read before it stay listed.
    Facade()->GetAllLayerInfo(uint32_t(m_iObjectID), uint32_t(m_iCellHandle), m_layers);
    for (const STRUCT_LAYER_UI_INFO& layer : m_layers) {
        // Giving the list as parent appends the item at once, so rows appear in the order of
        // m_layers. The size hint sets the row's height, because the view does not take it from
        // the widget attached below.
        auto* item = new QListWidgetItem(listWidget);
        item->setSizeHint(QSize(258, 25));
        auto* row = new CellLayerItem(layer, listWidget);
        connect(row, &CellLayerItem::sigSelectStateChanged, this, &LayerManagerPanel::sigSelectStateChanged);
        connect(row, &CellLayerItem::sigShowStateChanged, this, &LayerManagerPanel::sigShowStateChanged);
        listWidget->setItemWidget(item, row);
    }
}

// Nothing to do: handlers ask the rows for their selection state when they need it, so no copy is
// kept here.
void LayerManagerPanel::sigSelectStateChanged(STRUCT_LAYER_UI_INFO, int) {}

// A row's own show switch lands here. State 0 hides the layer and any other value shows it. The
// list is not read again, unlike after on_ShowBtn_clicked.
void LayerManagerPanel::sigShowStateChanged(STRUCT_LAYER_UI_INFO layerInfo, int state)
{
    Facade()->ShowOrHideLayer(uint32_t(m_iObjectID), int32_t(layerInfo.LayerID), state != 0);
    emit sigLayerChanged(QStringLiteral("show"));
}

void LayerManagerPanel::on_RefreshBtn_clicked()
{
    refresh();
    emit sigLayerChanged(QStringLiteral("refresh"));
}

// Each selected layer is deleted by its own call, and a refusal does not stop the rest. The
// operator |= always evaluates its right side, so later rows are still tried after a success. One
// success is enough to refresh and signal, and the names of other changed cells gather in one list
// for a single notice at the end.
void LayerManagerPanel::on_DeleteBtn_clicked()
{
    qDebug() << "on_DeletekBtn_clicked";
    bool any = false;
    std::vector<std::string> others;
    for (CellLayerItem* row : selectedRows())
        any |= Facade()->DeleteLayer(uint32_t(m_iObjectID), uint32_t(m_iCellHandle), row->layerInfo().LayerID,
                                     &others);
    if (!any)
        return;
    refresh();
    emit sigLayerChanged(QStringLiteral("show"));
    TellOtherCells(others);
}

// With nothing selected the button does nothing; it does not turn an empty selection into a full
// one.
void LayerManagerPanel::on_InverseSelectBtn_clicked()
{
    const std::vector<CellLayerItem*> all = rows();
    if (selectedRows().empty())
        return;
    for (CellLayerItem* row : all) {
        if (row->isSelected())
            row->uncheckSelect();
        else
            row->checkSelect();
    }
}

// Only the list is read again here; no sigLayerChanged is sent.
void LayerManagerPanel::on_NewBtn_clicked()
{
    STRUCT_LAYER_UI_INFO layer;
    if (Facade()->CreateLayer(uint32_t(m_iObjectID), uint32_t(m_iCellHandle), layer))
        refresh();
}

// Each selected row is flipped on its own, not set to a common state: with layer 3 shown and layer
// 5 hidden, one press hides 3 and shows 5. The state comes from the row's record, and refresh()
// then loads the new ones.
void LayerManagerPanel::on_ShowBtn_clicked()
{
    bool any = false;
    for (CellLayerItem* row : selectedRows())
        any |= Facade()->ShowOrHideLayer(uint32_t(m_iObjectID), int32_t(row->layerInfo().LayerID),
                                         !row->layerInfo().IsShow);
    if (!any)
        return;
    refresh();
    emit sigLayerChanged(QStringLiteral("show"));
}

// The first row decides for the whole list. If it is selected, all rows are cleared; otherwise all
// are selected, so a list with only its second row selected becomes fully selected, and the next
// press clears it.
void LayerManagerPanel::on_SelectAllBtn_clicked()
{
    const std::vector<CellLayerItem*> all = rows();
    if (all.empty())
        return;
    const bool clear = all.front()->isSelected();
    for (CellLayerItem* row : all) {
        if (clear)
            row->uncheckSelect();
        else
            row->checkSelect();
    }
}

void LayerManagerPanel::on_MergeBtn_clicked()
{
    // The ids are copied out before the input box opens, so nothing after it depends on the row
    // widgets.
    std::vector<uint32_t> ids;
    for (CellLayerItem* row : selectedRows())
        ids.push_back(row->layerInfo().LayerID);
    if (ids.empty()) {
        Notice(QStringLiteral("请选择要合并的图层"));
        return;
    }
    const std::optional<int> target =
        PromptService::instance().intInput(this, QStringLiteral("目的图层"), QStringLiteral("图层ID(0~63)"), 0, 0, 63, 1);
    // Layer 0 is a valid target, so giving up is recognised by the empty optional and not by a
    // zero value.
    if (!target)
        return;
    std::vector<std::string> others;
    if (!Facade()->MergeLayer(uint32_t(m_iObjectID), uint32_t(m_iCellHandle), ids, uint32_t(*target), &others)) {
        Notice(QStringLiteral("合并失败!"));
        return;
    }
    refresh();
    emit sigLayerChanged(QStringLiteral("merge"));
    TellOtherCells(others);
}

// Only one layer can be current: selected rows are tried in list order and the first one accepted
// wins, while the others are ignored.
void LayerManagerPanel::on_SetCurrentLayerBtn_clicked()
{
    for (CellLayerItem* row : selectedRows()) {
        if (Facade()->ChangeLayerID(uint32_t(m_iObjectID), row->layerInfo().LayerID)) {
            refresh();
            emit sigLayerChanged(QStringLiteral("changeLayerId"));
            // Leaving at once is required, since refresh() has just replaced the rows this loop
            // walks over.
            return;
        }
    }
}
