#pragma once
// DatabaseWidget: the design database window. A tree of three levels: master structures (the
// library's layouts), their cells, and the cells' single and array references (plain shapes
// get no item). Each item keeps its data in column 0 under the roles below. A right press opens
// the context menu ("新建", "删除", "重命名", "查看" on a structure, "查看" elsewhere); a double
// click on a cell opens it in a new layout document and a drawing window.
//
// The window is the kernel's design-database listener from construction to destruction. The
// kernel calls it on the thread of the change (GUI thread for edits, the data-file worker for
// imports); the listener only posts a copy of the record to the GUI thread, where the record
// list and the tree are merged, so the kernel threads never touch the window's data. Once the
// posted updates have been handled, the record at position i belongs to the top-level item at
// position i: a reload is in path order, structures added later are appended in the order the
// kernel reported them.
//
// Texts from and to the kernel are local 8-bit byte strings.

#include "editor/DatabaseMetaTypes.h"
#include "files/DataBaseMgr.h"

#include <QString>
#include <QWidget>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QHBoxLayout;
class QTreeWidget;
class QTreeWidgetItem;

class DatabaseWidget : public QWidget, public Travine::ITravineDataBaseUIEvent {
    Q_OBJECT
public:
    // Item data in column 0 (level 1 structure / 2 cell / 3 reference).
    enum Role {
        LevelRole = Qt::UserRole + 1,       // int level
        NameRole = Qt::UserRole + 2,        // QString shown name
        KeyRole = Qt::UserRole + 3,         // path (1), uint cell handle (2), item kind (3)
        StatisticsRole = Qt::UserRole + 4,  // counts of the structure or the cell (1, 2)
        OwnerRole = Qt::UserRole + 5,       // int position in the record list (1), structure path (2)
        DocumentRole = Qt::UserRole + 6,    // int document id of a cell opened from here (2)
    };

    // Sets the parent's title to "数据库", registers the listener and fills the tree.
    explicit DatabaseWidget(QWidget* parent = nullptr);
    // Unregisters the listener before anything else goes.
    ~DatabaseWidget() override;

    // Listener operations (any thread): post to the GUI thread.
    void DataBaseUIUpdateEvent() override;
    void DataBaseItemUpdateEvent(const Travine::DataBaseMasterStructRecord& record) override;
    // "设计库索引保存失败：<原因>" in a box, on the window's thread.
    void DataBaseIndexSaveFailed(const std::string& reason) override;

    QTreeWidget* tree() const { return m_pTree; }
    const std::vector<Travine::DataBaseMasterStructRecord>& records() const { return m_records; }
    const std::set<std::string>& deletedPaths() const { return m_deletedPaths; }

signals:
    void sigDataBaseUIUpdateEvent();
    void sigDataBaseItemUpdateEvent(int index, int eventType);

public slots:
    // The context menu, when exactly the right mouse button is held.
    void slotItemPressed(QTreeWidgetItem* pressedItem, int column);
    // A cell: a new document showing the structure's layout for that cell.
    void slotItemDoubleClicked(QTreeWidgetItem* pItem, int column);
    // Context-menu actions on the tree's current item.
    void slotNew();
    void slotDelete();
    void slotRename();
    void slotView();
    // Rebuilds the tree from the kernel's structures.
    void slotDataBaseUIUpdateEvent();
    // eventType 0 appended, 1 changed, 2 removed; the record at index is used. An index
    // without record, or any other type, is ignored.
    void slotDataBaseItemUpdateEvent(int index, int eventType);
    QString getIconPathByType(Travine::ENUM_DATA_BASE_STRUCT_TYPE type);

private:
    // GUI thread: the record's place and kind worked out against the record list, then shown.
    void mergeRecord(const Travine::DataBaseMasterStructRecord& record);
    void fillMasterItem(QTreeWidgetItem* item, const Travine::DataBaseMasterStructRecord& record, int position);
    static int level(const QTreeWidgetItem* item);
    // Cell handle to document id of the structure's cells opened from this window.
    static std::map<uint32_t, int> openedCells(const QTreeWidgetItem* item);
    // The text typed into the modal input; nullopt when cancelled or empty (the latter after the
    // warning "错误" / "名称不能为空").
    std::optional<QString> askName(const QString& title, const QString& label);
    static bool kernelHolds(const std::string& path);

    QHBoxLayout* m_pLayout = nullptr;
    QTreeWidget* m_pTree = nullptr;
    std::vector<Travine::DataBaseMasterStructRecord> m_records;
    std::set<std::string> m_deletedPaths;
};
