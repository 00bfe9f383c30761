#pragma once
// ChunkManagerWidget: the cell list of one document, opened over one of its drawing windows.
// New and rename go straight to the entity-operation facade; open, close and delete go through
// the shell's OperateManager, which owns the drawing windows.
//
// The manager is a child of the drawing window it was opened from, so closing or deleting that
// window's cell takes the manager with it. The buttons therefore work on copies of the checked
// handles and never touch the manager again once it is gone; the other checked cells of the
// same click are still handled.

#include "interface/EntityOperationInterface.h"

#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;
class QListWidget;

class ChunkManagerWidget : public QWidget {
    Q_OBJECT
public:
    ChunkManagerWidget(uint32_t documentId, QWidget* parent = nullptr);

    uint32_t documentId() const { return m_uObjectID; }
    // The cells as last read, in row order.
    const std::vector<Travine::STRUCT_CELL_UI_INFO>& cells() const { return m_cells; }

public slots:
    void on_CloseChunkBtn_clicked();
    void on_DeleteChunkBtn_clicked();
    void on_InverseSelectBtn_clicked();
    void on_NewChunkBtn_clicked();
    void on_OpenChunkBtn_clicked();
    void on_SelectAllBtn_clicked();
    void on_RenameBtn_clicked();

private:
    void refresh();
    std::vector<uint32_t> checkedHandles() const;
    bool isChecked(int row) const;
    void setChecked(int row, bool on);

    QLabel* title = nullptr;
    QListWidget* listWidget = nullptr;
    std::vector<Travine::STRUCT_CELL_UI_INFO> m_cells;
    uint32_t m_uObjectID;
};
