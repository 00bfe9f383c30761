#pragma once
// WorkareaWidget: reads and sets the work area of one cell, the rectangle in the cell's U/V
// coordinates (micrometres) that the kernel keeps per cell and writes into project files.
//
// The edits show the stored bounds with three decimals; Save stores the typed bounds as typed,
// with "exists" when right > left and up > down. Bounds that are no finite number are refused
// ("提示" / "参数不正确") and nothing is stored; a refused store shows "错误" / "工作区域保存失败".
// In both cases the dialog stays open and sigSaved is not emitted.

#include <QWidget>

#include <cstdint>

class QLineEdit;

class WorkareaWidget : public QWidget {
    Q_OBJECT
public:
    WorkareaWidget(uint32_t objectId, uint32_t cellHandle, QWidget* parent = nullptr);

signals:
    // The work area was stored; the drawing repaints.
    void sigSaved();

public slots:
    void on_pushButtonSave_clicked();
    void on_pushButtonCancel_clicked();

private:
    QLineEdit* lineEditLeftU = nullptr;
    QLineEdit* lineEditDownV = nullptr;
    QLineEdit* lineEditRightU = nullptr;
    QLineEdit* lineEditUpV = nullptr;
    uint32_t m_uObjectID;
    uint32_t m_uCellHandle;
};
