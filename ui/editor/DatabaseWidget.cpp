/*
 * Shows the design database as a tree of structures, their cells and the cells' references, and
 * keeps it in step with the kernel. Kernel events are queued to the widget's thread: a general
 * update reloads everything, while a record update goes through mergeRecord, which changes
 * m_records and then has the matching tree row added, refilled or removed. Entry i of m_records
 * and top-level row i stand for the same structure, and both update paths keep it so. The menu
 * actions call the kernel and leave the tree to those events. Double-clicking a cell opens it in a
 * new document.
 */
#include "editor/DatabaseWidget.h"

#include "PromptService.h"
#include "editor/DatabaseViewInfoWidget.h"
#include "interface/DataBaseInterface.h"
#include "interface/DataFileInterface.h"
#include "shell/MarkFileManage.h"
#include "shell/OperateManager.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QMenu>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

using Travine::CTravineDataBaseInterface;
using Travine::DataBaseMasterStructRecord;

namespace {

const char* const kMainIcon = ":/icon/res/icon/database_main.png";

// Names and paths from the kernel are handled as local 8-bit text. This pair converts them for the
// tree and back again for kernel calls.
QString Local(const std::string& bytes) { return QString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size())); }
std::string Local(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

void RegisterDatabaseMetaTypes()
{
    qRegisterMetaType<Travine::STRUCT_DATA_BASE_STATISTICS_INFO>("Travine::STRUCT_DATA_BASE_STATISTICS_INFO");
    qRegisterMetaType<Travine::ENUM_DATA_BASE_STRUCT_TYPE>("Travine::ENUM_DATA_BASE_STRUCT_TYPE");
}

DatabaseWidget::DatabaseWidget(QWidget* parent) : QWidget(parent)
{
    RegisterDatabaseMetaTypes();
    setObjectName(QStringLiteral("DatabaseWidget"));
    resize(400, 444);
    setWindowTitle(QCoreApplication::translate("DatabaseWidget", "Database"));
    m_pLayout = new QHBoxLayout(this);
    m_pLayout->setObjectName(QStringLiteral("horizontalLayout"));
    m_pLayout->setSpacing(6);
    m_pLayout->setContentsMargins(11, 11, 11, 11);
    m_pTree = new QTreeWidget(this);
    m_pTree->setObjectName(QStringLiteral("treeWidget"));
    m_pTree->setColumnCount(1);
    m_pTree->headerItem()->setText(0, QStringLiteral("1"));
    m_pTree->header()->setVisible(false);
    m_pLayout->addWidget(m_pTree);
    // The title is also set on the parent when there is one, since that is the window the user
    // sees framed.
    if (parent)
        parent->setWindowTitle(QStringLiteral("数据库"));

    connect(m_pTree, &QTreeWidget::itemPressed, this, &DatabaseWidget::slotItemPressed);
    connect(m_pTree, &QTreeWidget::itemDoubleClicked, this, &DatabaseWidget::slotItemDoubleClicked);
    connect(this, &DatabaseWidget::sigDataBaseUIUpdateEvent, this, &DatabaseWidget::slotDataBaseUIUpdateEvent,
            Qt::QueuedConnection);
    // Emitted on the GUI thread by the merge, which has just worked out the position: handled at
    // once, so no later merge can move the records in between.
    connect(this, &DatabaseWidget::sigDataBaseItemUpdateEvent, this, &DatabaseWidget::slotDataBaseItemUpdateEvent,
            Qt::DirectConnection);

    // The kernel does not own the window: the destructor takes the registration back first.
    CTravineDataBaseInterface::GetInstance()->SetTravineDataBaseUIEvent(
        std::shared_ptr<Travine::ITravineDataBaseUIEvent>(static_cast<Travine::ITravineDataBaseUIEvent*>(this),
                                                          [](Travine::ITravineDataBaseUIEvent*) {}));
    // Called directly for the first fill, after the listener is registered, so a change between
    // the two steps is still reported. Such a report finds its record already loaded and merely
    // refills the row.
    slotDataBaseUIUpdateEvent();
}

DatabaseWidget::~DatabaseWidget()
{
    // Returns once no kernel thread is inside one of the listener operations.
    CTravineDataBaseInterface::GetInstance()->SetTravineDataBaseUIEvent(nullptr);
    // Cuts the connections of the widget's own signals. Calls still queued for the widget are
    // dropped by Qt when the object is destroyed.
    disconnect();
}

// May be called on a kernel thread: the signal's queued connection moves the reload to the
// widget's thread, so no tree item is touched here.
void DatabaseWidget::DataBaseUIUpdateEvent()
{
    emit sigDataBaseUIUpdateEvent();
}

// The record is copied into the queued call because the reference need not outlive this function.
// The merge then runs on the widget's thread, the one that uses m_records and the tree.
void DatabaseWidget::DataBaseItemUpdateEvent(const DataBaseMasterStructRecord& record)
{
    QMetaObject::invokeMethod(
        this, [this, copy = record] { mergeRecord(copy); }, Qt::QueuedConnection);
}

void DatabaseWidget::DataBaseIndexSaveFailed(const std::string& reason)
{
    // The message text is built now and captured by value, so the queued call does not depend on
    // reason, and the kernel caller does not wait for the message box.
    QMetaObject::invokeMethod(
        this,
        [this, text = QStringLiteral("设计库索引保存失败：") + QString::fromStdString(reason)] {
            PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("设计库"), text);
        },
        Qt::QueuedConnection);
}

// Fetches the kernel's current records and compares paths byte for byte. The answer can differ
// from m_records, which shows the state as last reported.
bool DatabaseWidget::kernelHolds(const std::string& path)
{
    std::vector<DataBaseMasterStructRecord> all;
    CTravineDataBaseInterface::GetInstance()->GetAllMasterStruct(all);
    return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.EntityFilePath == path; });
}

// Works out what a report means, updates m_records and emits the row and the kind of change: 0
// added, 1 changed, 2 deleted. With three records held, a report for an unknown path the kernel
// holds gives (3, 0), and one for the second path gives (1, 1). If this window had deleted that
// second path and the kernel no longer holds it, the result is (1, 2).
void DatabaseWidget::mergeRecord(const DataBaseMasterStructRecord& record)
{
    const std::string& path = record.EntityFilePath;
    const auto found = std::find_if(m_records.begin(), m_records.end(),
                                    [&](const auto& r) { return r.EntityFilePath == path; });
    if (found == m_records.end()) {
        // A report of a structure the list does not hold: a new one, or one whose deletion a
        // reload has shown already (the kernel no longer holds it).
        if (!kernelHolds(path)) {
            // Drops the finished deletion, so that a structure created later under this path is
            // not taken for a deleted one.
            m_deletedPaths.erase(path);
            return;
        }
        m_records.push_back(record);
        emit sigDataBaseItemUpdateEvent(int(m_records.size()) - 1, 0);
        return;
    }
    // The position is taken before the signal, whose slot may erase the record and so invalidate
    // found.
    const int index = int(found - m_records.begin());
    *found = record;
    int kind = 1;
    if (m_deletedPaths.count(path)) {
        // This window asked for the deletion; the path is free again once it has been shown. A
        // structure created again under the path since stays.
        m_deletedPaths.erase(path);
        if (!kernelHolds(path))
            kind = 2;
    }
    emit sigDataBaseItemUpdateEvent(index, kind);
}

// Maps cell handle to document for the cells that were opened from the tree; a cell never opened
// has no DocumentRole value and is left out. The item must not be null.
std::map<uint32_t, int> DatabaseWidget::openedCells(const QTreeWidgetItem* item)
{
    std::map<uint32_t, int> opened;
    for (int i = 0; i < item->childCount(); ++i) {
        const QVariant document = item->child(i)->data(0, DocumentRole);
        if (document.isValid())
            opened.emplace(item->child(i)->data(0, KeyRole).toUInt(), document.toInt());
    }
    return opened;
}

// 1 is a structure, 2 a cell, 3 a reference. A null item gives 0, so the slots can test the
// current item without a null check of their own.
int DatabaseWidget::level(const QTreeWidgetItem* item)
{
    return item ? item->data(0, LevelRole).toInt() : 0;
}

QString DatabaseWidget::getIconPathByType(Travine::ENUM_DATA_BASE_STRUCT_TYPE type)
{
    switch (type) {
    case Travine::DATA_BASE_STRUCT_SREF: return QStringLiteral(":/icon/res/icon/database_sref.png");
    case Travine::DATA_BASE_STRUCT_AREF: return QStringLiteral(":/icon/res/icon/database_aref.png");
    default: return QStringLiteral(":/icon/res/icon/database_nref.png");
    }
}

// Fills a structure's row and appends its cells and references; old children are not removed, so
// the caller clears them first. The roles depend on the level. KeyRole holds the path of a
// structure, the handle of a cell and the type of a reference. OwnerRole holds the row position of
// a structure but the structure's path for a cell.
void DatabaseWidget::fillMasterItem(QTreeWidgetItem* item, const DataBaseMasterStructRecord& record, int position)
{
    const QString masterName = Local(record.MasterName);
    const QString masterPath = Local(record.EntityFilePath);
    item->setText(0, masterName);
    item->setData(0, LevelRole, 1);
    item->setData(0, NameRole, masterName);
    item->setData(0, KeyRole, masterPath);
    item->setData(0, StatisticsRole, QVariant::fromValue(record.Statistics));
    item->setData(0, OwnerRole, position);
    item->setIcon(0, QIcon(QString::fromLatin1(kMainIcon)));
    for (const auto& [handle, child] : record.ChildList) {
        auto* cell = new QTreeWidgetItem(item);
        const QString childName = Local(child.ChildName);
        cell->setText(0, childName);
        cell->setData(0, LevelRole, 2);
        cell->setData(0, NameRole, childName);
        cell->setData(0, KeyRole, QVariant::fromValue(uint32_t(child.CellHandle)));
        cell->setData(0, StatisticsRole, QVariant::fromValue(child.Statistics));
        cell->setData(0, OwnerRole, masterPath);
        cell->setIcon(0, QIcon(getIconPathByType(Travine::DATA_BASE_STRUCT_OTHER)));
        for (const auto& [entity, entry] : child.ChildItemList) {
            const auto type = Travine::ENUM_DATA_BASE_STRUCT_TYPE(entry.ChildItemStructType);
            // Only single and array references get a row; other entities still count in the cell's
            // statistics, which come ready from the record.
            if (type != Travine::DATA_BASE_STRUCT_SREF && type != Travine::DATA_BASE_STRUCT_AREF)
                continue;
            auto* ref = new QTreeWidgetItem(cell);
            const QString refName = Local(entry.ChildItemName);
            ref->setText(0, refName);
            ref->setData(0, LevelRole, 3);
            ref->setData(0, NameRole, refName);
            ref->setData(0, KeyRole, QVariant::fromValue(type));
            ref->setIcon(0, QIcon(getIconPathByType(type)));
        }
    }
}

// Replaces tree and records together, building the rows in the order of m_records so that the
// positions agree again.
void DatabaseWidget::slotDataBaseUIUpdateEvent()
{
    m_pTree->clear();
    m_records.clear();
    CTravineDataBaseInterface::GetInstance()->GetAllMasterStruct(m_records);
    for (size_t i = 0; i < m_records.size(); ++i)
        fillMasterItem(new QTreeWidgetItem(m_pTree), m_records[i], int(i));
}

void DatabaseWidget::slotDataBaseItemUpdateEvent(int index, int eventType)
{
    if (index < 0 || index >= int(m_records.size()))
        return;
    // A copy, so the record stays valid even if m_records changes while this runs.
    const DataBaseMasterStructRecord record = m_records[size_t(index)];
    switch (eventType) {
    case 0:
        // The record was just appended, so index is the last position, and the new item also goes
        // to the end of the tree.
        fillMasterItem(new QTreeWidgetItem(m_pTree), record, index);
        break;
    case 1: {
        QTreeWidgetItem* item = m_pTree->topLevelItem(index);
        if (!item)
            return;
        // The cells are new items: those opened from here keep their documents.
        const auto opened = openedCells(item);
        // takeChildren detaches the cells before they are deleted, leaving the structure's own
        // item in place with its position and expanded state.
        qDeleteAll(item->takeChildren());
        fillMasterItem(item, record, index);
        for (int i = 0; i < item->childCount(); ++i) {
            QTreeWidgetItem* cell = item->child(i);
            // Matched by cell handle, not by row, because cells may have been added or removed. If
            // handle 7 was open in document 3, the new row for handle 7 gets 3 again; a cell that
            // is gone loses its entry.
            const auto document = opened.find(cell->data(0, KeyRole).toUInt());
            if (document != opened.end())
                cell->setData(0, DocumentRole, document->second);
        }
        break;
    }
    case 2: {
        QTreeWidgetItem* item = m_pTree->topLevelItem(index);
        if (!item)
            return;
        // Read before the row is deleted, since the document numbers are stored in its child
        // items.
        const auto opened = openedCells(item);
        delete m_pTree->takeTopLevelItem(index);
        m_records.erase(m_records.begin() + index);
        // The rows behind the gap move up by one and need their new position: after removing row 1
        // of four, the former rows 2 and 3 become 1 and 2.
        for (int i = index; i < m_pTree->topLevelItemCount(); ++i)
            m_pTree->topLevelItem(i)->setData(0, OwnerRole, i);
        // Windows are closed last, when tree and records agree again, and from a local map that
        // does not depend on the deleted items.
        for (const auto& [cell, document] : opened)
            OperateManager::instance()->closeCellWindow(document, int(cell));
        break;
    }
    default:
        break;
    }
}

void DatabaseWidget::slotItemPressed(QTreeWidgetItem* pressedItem, int)
{
    // The signal comes for every mouse button. The comparison is exact, so a right press with
    // another button held down opens no menu.
    if (QGuiApplication::mouseButtons() != Qt::RightButton || !pressedItem)
        return;
    // The unique_ptr deletes the menu on return; as a mere child of the tree it would stay until
    // the tree is destroyed.
    auto menu = std::make_unique<QMenu>(m_pTree);
    if (level(pressedItem) == 1) {
        // The action slots get no item passed to them: they work on the tree's current item and
        // check its level again.
        connect(menu->addAction(QStringLiteral("新建")), &QAction::triggered, this, &DatabaseWidget::slotNew);
        connect(menu->addAction(QStringLiteral("删除")), &QAction::triggered, this, &DatabaseWidget::slotDelete);
        connect(menu->addAction(QStringLiteral("重命名")), &QAction::triggered, this, &DatabaseWidget::slotRename);
    }
    connect(menu->addAction(QStringLiteral("查看")), &QAction::triggered, this, &DatabaseWidget::slotView);
    PromptService::instance().execMenu(menu.get(), QCursor::pos());
}

// Returns nothing both for a cancelled prompt and for an empty name, the latter after a warning,
// so a returned name is never empty.
std::optional<QString> DatabaseWidget::askName(const QString& title, const QString& label)
{
    auto& prompts = PromptService::instance();
    const std::optional<QString> name = prompts.textInput(nullptr, title, label);
    if (name && name->isEmpty()) {
        prompts.message(this, QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("名称不能为空"));
        return std::nullopt;
    }
    return name;
}

// The selected structure just has to exist; the new one does not depend on it. The name "abc"
// gives the path <program directory>/DataBase/abc.trv. No row is added here: that happens when the
// kernel's report reaches mergeRecord.
void DatabaseWidget::slotNew()
{
    if (level(m_pTree->currentItem()) != 1)
        return;
    const std::optional<QString> name = askName(QStringLiteral("新建"), QStringLiteral("输入名称:"));
    if (!name)
        return;
    // The kernel refuses a name that would leave the DataBase folder.
    const QString path = ProgramDirectory() + QStringLiteral("/DataBase/") + *name +
                         QStringLiteral(".trv");
    const bool created = CTravineDataBaseInterface::GetInstance()->CreateMasterStruct(Local(path)) != 0;
    PromptService::instance().message(nullptr, QMessageBox::Information, QStringLiteral("提示"),
                                      created ? QStringLiteral("新建成功") : QStringLiteral("新建失败"));
}

void DatabaseWidget::slotDelete()
{
    QTreeWidgetItem* item = m_pTree->currentItem();
    if (level(item) != 1)
        return;
    const std::string path = Local(item->data(0, KeyRole).toString());
    // Marked before the kernel call, so that the deletion's report finds the mark whenever it
    // arrives. Without it, mergeRecord would treat the report as a plain change and keep the row.
    m_deletedPaths.insert(path);
    const bool deleted = CTravineDataBaseInterface::GetInstance()->DeleteMasterStruct(path) != 0;
    // Taken back before the message box, whose event loop may already deliver further reports.
    if (!deleted)
        m_deletedPaths.erase(path);
    PromptService::instance().message(nullptr, QMessageBox::Information, QStringLiteral("提示"),
                                      deleted ? QStringLiteral("删除成功") : QStringLiteral("删除失败"));
}

void DatabaseWidget::slotRename()
{
    QTreeWidgetItem* item = m_pTree->currentItem();
    if (level(item) != 1)
        return;
    // Name and path are copied before the prompt opens, because an update handled meanwhile may
    // delete the item.
    const std::string oldName = Local(item->data(0, NameRole).toString());
    const std::string path = Local(item->data(0, KeyRole).toString());
    const std::optional<QString> name = askName(QStringLiteral("修改名称"), QStringLiteral("新名称:"));
    if (!name)
        return;
    auto& prompts = PromptService::instance();
    const std::string newName = Local(*name);
    // An unchanged name ends here without a kernel call or a message.
    if (newName == oldName)
        return;
    if (CTravineDataBaseInterface::GetInstance()->RenameMasterStruct(path, newName))
        prompts.message(nullptr, QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("修改成功"));
    else
        prompts.message(nullptr, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("修改失败"));
}

void DatabaseWidget::slotView()
{
    QTreeWidgetItem* item = m_pTree->currentItem();
    const int itemLevel = level(item);
    // Structures and cells carry statistics; reference rows have none to show.
    if (itemLevel != 1 && itemLevel != 2)
        return;
    const auto info = item->data(0, StatisticsRole).value<Travine::STRUCT_DATA_BASE_STATISTICS_INFO>();
    // Created without a parent, so the delete-on-close attribute is what frees it. It copies the
    // counts and does not depend on the tree item afterwards.
    auto* view = new DatabaseViewInfoWidget(info);
    view->setAttribute(Qt::WA_DeleteOnClose);
    PromptService::instance().showModalWindow(view);
}

// Opens a cell in four steps: a new document named after it, a cell in that document, the link to
// the structure's path, then the reading of the data. Each step needs the document number from the
// first, so a refusal there ends the call before anything else is changed.
void DatabaseWidget::slotItemDoubleClicked(QTreeWidgetItem* pItem, int)
{
    if (level(pItem) != 2)
        return;
    const QString name = pItem->data(0, NameRole).toString();
    const int cellHandle = int(pItem->data(0, KeyRole).toUInt());
    OperateManager* mgr = OperateManager::instance();
    const int document = mgr->newEntityOperationObject(name);
    // A document the kernel refused does not exist: nothing can be read into it.
    if (document <= 0)
        return;
    QString cellName;
    int opened = mgr->createCell(document, cellHandle, cellName);
    // A result of 0 falls back to the handle stored in the tree: for handle 5, a return of 0 reads
    // into cell 5, while a return of 8 reads into cell 8.
    if (opened == 0)
        opened = cellHandle;
    const std::string path = Local(pItem->data(0, OwnerRole).toString());
    // Remembered on the row so that a later refill can carry the document over and a deletion can
    // ask for its window to be closed.
    pItem->setData(0, DocumentRole, document);
    CTravineDataBaseInterface::GetInstance()->SetOpenedMasterStruct(uint32_t(document), path);
    Travine::CTravineDataFileInterface::GetInstance()->OpenDataBase(uint32_t(document), uint32_t(opened), path);
}
