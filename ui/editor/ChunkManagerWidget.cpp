/*
 * Shows the cells of one document as rows with check boxes and runs the button actions on the
 * checked ones. refresh reads the cells into m_cells and builds one row per entry in the same
 * order, so the row number is the sole link between a check box and a cell handle. The open, close
 * and delete handlers first turn the checks into a list of handles, then make one shell call per
 * handle. A refresh rebuilds the rows, which clears the checks.
 */
#include "editor/ChunkManagerWidget.h"

#include "PromptService.h"
#include "editor/ListPanelForm.h"
#include "shell/OperateManager.h"

#include <QDebug>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QVBoxLayout>

using Travine::CTravineEntityOperationInterface;

namespace {
CTravineEntityOperationInterface* Facade() { return CTravineEntityOperationInterface::GetInstance(); }
}  // namespace

ChunkManagerWidget::ChunkManagerWidget(uint32_t documentId, QWidget* parent) : QWidget(parent), m_uObjectID(documentId)
{
    setObjectName(QStringLiteral("ChunkManagerWidget"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    title = listpanel::addTitle(this, layout, QString());
    listWidget = new QListWidget(this);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    listWidget->setFrameShape(QFrame::Panel);
    layout->addWidget(listWidget, 1);

    // Each object name is the middle part of an on_<name>_clicked slot of this class, the pattern
    // Qt's connection by name looks for, so the two have to change together.
    listpanel::addButtons(this, layout,
                          {{"SelectAllBtn", "全选/取消"},
                           {"InverseSelectBtn", "反选"},
                           {"NewChunkBtn", "新建图块"},
                           {"RenameBtn", "重命名选中图块"},
                           {"DeleteChunkBtn", "删除选中图块"},
                           {"OpenChunkBtn", "打开选中图块"},
                           {"CloseChunkBtn", "关闭选中图块"}});

    setWindowTitle(QStringLiteral("图块管理"));
    title->setText(QStringLiteral("Operation:%1").arg(m_uObjectID));
    resize(359, 530);
    setFixedSize(359, 530);
    refresh();
}

// Refills m_cells and the rows together; changing one without the other would make a row point at
// the wrong handle.
void ChunkManagerWidget::refresh()
{
    m_cells.clear();
    Facade()->GetAllCellInfo(m_uObjectID, m_cells);
    listWidget->clear();
    for (const auto& cell : m_cells) {
        // Passing listWidget as the parent appends the item to the list, which then owns it. The
        // name is read as UTF-8 with its explicit length.
        auto* item = new QListWidgetItem(
            QStringLiteral("Cell:%1").arg(QString::fromUtf8(cell.CellName.data(), qsizetype(cell.CellName.size()))),
            listWidget);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
}

// The row must exist: item() returns null for a row out of range, and the result is used
// unchecked.
bool ChunkManagerWidget::isChecked(int row) const { return listWidget->item(row)->checkState() == Qt::Checked; }

void ChunkManagerWidget::setChecked(int row, bool on) { listWidget->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked); }

std::vector<uint32_t> ChunkManagerWidget::checkedHandles() const
{
    std::vector<uint32_t> out;
    // Bounded by both the rows and m_cells, so a handle is never read past the end of either.
    for (int r = 0; r < listWidget->count() && r < int(m_cells.size()); ++r)
        if (isChecked(r))
            out.push_back(m_cells[size_t(r)].CellHandle);
    return out;
}

void ChunkManagerWidget::on_CloseChunkBtn_clicked()
{
    qDebug() << "close chunk btn clicked";
    const int document = int(m_uObjectID);
    // The loop keeps the returned vector alive to its end and document is a local, so no member is
    // read after a close has destroyed the manager.
    for (uint32_t handle : checkedHandles())
        OperateManager::instance()->closeCellWindow(document, int(handle));
}

void ChunkManagerWidget::on_DeleteChunkBtn_clicked()
{
    qDebug() << "delete chunk btn clicked";
    const int document = int(m_uObjectID);
    // QPointer turns null when the widget is destroyed, which tells the code after the loop
    // whether refresh may still be called.
    QPointer<ChunkManagerWidget> self(this);
    for (uint32_t handle : checkedHandles())
        OperateManager::instance()->deleteCell(document, int(handle));
    if (self)
        refresh();
}

void ChunkManagerWidget::on_InverseSelectBtn_clicked()
{
    if (checkedHandles().empty())
        return;
    for (int r = 0; r < listWidget->count(); ++r)
        setChecked(r, !isChecked(r));
}

void ChunkManagerWidget::on_NewChunkBtn_clicked()
{
    uint32_t handle = 0;
    std::string name;
    // The new handle and name are not used here; the new cell shows up because the whole list is
    // read again.
    if (Facade()->CreateCell(m_uObjectID, handle, name))
        refresh();
}

void ChunkManagerWidget::on_OpenChunkBtn_clicked()
{
    const int document = int(m_uObjectID);
    for (uint32_t handle : checkedHandles())
        OperateManager::instance()->openCellWindow(document, int(handle));
}

void ChunkManagerWidget::on_SelectAllBtn_clicked()
{
    if (listWidget->count() == 0)
        return;
    // The first row decides for the whole list: with rows checked, unchecked, unchecked, all three
    // end up unchecked; with the first unchecked, all end up checked.
    const bool clear = isChecked(0);
    for (int r = 0; r < listWidget->count(); ++r)
        setChecked(r, !clear);
}

void ChunkManagerWidget::on_RenameBtn_clicked()
{
    if (listWidget->count() == 0 || m_cells.empty() || !isChecked(0))
        return;
    const uint32_t handle = m_cells.front().CellHandle;
    // The manager can be destroyed while the prompt is open, so self is tested before any member
    // is used again. The handle was copied before the prompt for the same reason.
    QPointer<ChunkManagerWidget> self(this);
    const std::optional<QString> text =
        PromptService::instance().textInput(nullptr, QStringLiteral("修改图块名称"), QStringLiteral("新名称:"));
    if (!self || !text || text->isEmpty())
        return;
    Facade()->RenameCell(m_uObjectID, handle, text->toUtf8().toStdString());
    refresh();
}
