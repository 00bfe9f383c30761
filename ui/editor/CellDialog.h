#pragma once
// CellDialog: the common base of the layout editor's dialogs that act on one cell of one
// document (cell manager, references, matrix copy, work area, layers, BMP import). The dialog
// keeps the document id and cell handle it was opened for.

#include <QDialog>

class CellDialog : public QDialog {
    Q_OBJECT
public:
    CellDialog(int documentId, int cellHandle, QWidget* parent = nullptr)
        : QDialog(parent), m_iObjectID(documentId), m_iCellHandle(cellHandle) {}

    int documentId() const { return m_iObjectID; }
    int cellHandle() const { return m_iCellHandle; }

protected:
    int m_iObjectID;
    int m_iCellHandle;
};
