#pragma once
// MarkFieldManage: the mark-field manager tool window: the points of the current mark field as a
// table (one row per list number, ascending), and the buttons that open and save mark-field
// files (.mfd), edit, delete or clear points. Its constructor registers it with the
// function-module manager, which hands it the kernel's list refreshes and highlights (on the GUI
// thread) and asks it for the point a mark scan starts from.
//
// The panel keeps a copy of the kernel's list, replaced on every refresh (and emptied when the
// kernel holds no mark), which the row numbers index. Selecting, highlighting and editing change
// a fresh copy of the kernel's list and send that back, so results the kernel wrote meanwhile
// (a mark scan's positions) are kept. A click flashes the point's mark, by its mark number, in
// the first open field image. Modal dialogs, file dialogs and boxes go through PromptService;
// paths are UTF-8.

#include "imaging/MarkFieldInfo.h"

#include <QWidget>

class QModelIndex;
class QPushButton;
class QStandardItemModel;
class QTableView;

class MarkFieldManage : public QWidget {
    Q_OBJECT
public:
    explicit MarkFieldManage(QWidget* parent = nullptr);
    ~MarkFieldManage() override;

    // List number in column 0 of the view's current row; 0 when there is no current row.
    int getCurMarkId() const;
    // List number of the first point; 0 when there is none or it is a drive ("DRV") or
    // laser-target ("LST") point.
    int firstMarkFieldId() const;
    // Selects the point with this list number in the kernel (and so its row).
    void highlightMarkField(int id);

    QTableView* tableView() const { return m_pTableView; }
    QStandardItemModel* model() const { return m_pModel; }

    enum Column { ColId, ColRealU, ColRealV, ColAttribute, ColComment, ColSizeU, ColSizeV, ColIdealU, ColIdealV,
                  ColResolution, ColumnCount };

public slots:
    void on_pushButtonEdit_clicked();
    void on_tableView_doubleClicked(const QModelIndex& index);
    void on_tableView_clicked(const QModelIndex& index);
    // Rebuilds the table from the kernel's list.
    void refreshMarkFieldList();
    void openMFImgFile();
    void saveMFImgFile();
    void on_pushButtonOpen_clicked();
    void on_pushButtonSave_clicked();
    void on_pushButtonDelete_clicked();
    void on_pushButtonClear_clicked();
    void slotMidWindowActivated(const QString& module);

private:
    // The list number of the current row, or nothing when there is no current row.
    bool currentListId(uint32_t& id) const;
    // Marks the point as the kernel's selected one (every other point unselected) in a fresh
    // copy of the kernel's list and sends it back. Returns that point, or null when the kernel
    // no longer holds it.
    const Travine::MarkFieldItem* selectInKernel(uint32_t id, Travine::MarkFieldMap& points);
    void editMark(uint32_t id);
    // Refreshes the table and has the open field images redraw.
    void refreshWithImages();

    QPushButton* m_pButtonOpen = nullptr;
    QPushButton* m_pButtonSave = nullptr;
    QPushButton* m_pButtonEdit = nullptr;
    QPushButton* m_pButtonDelete = nullptr;
    QPushButton* m_pButtonClear = nullptr;
    QTableView* m_pTableView = nullptr;
    QStandardItemModel* m_pModel = nullptr;
    Travine::MarkFieldMap m_markFieldMap;
};
