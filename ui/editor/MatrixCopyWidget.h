#pragma once
// MatrixCopyWidget: copies the shapes selected in a cell into an array of rows and columns
// (spacings in micrometres), with a dose step per column (U) and per row (V) that is added
// ("加") or multiplied ("乘"), growing into one of four directions. The kernel's MatrixCopy does
// the work; its refusal is shown in a "错误" box and the dialog stays open with the values, so
// OK sends the same request again.

#include "entity/EntityDataMgr.h"

#include <QWidget>

class QComboBox;
class QDoubleSpinBox;
class QRadioButton;
class QSpinBox;

class MatrixCopyWidget : public QWidget {
    Q_OBJECT
public:
    MatrixCopyWidget(int objectId, int cellHandle, QWidget* parent = nullptr);

    // The request OK sends for the current form. No direction chosen is down and right (3).
    Travine::MatrixCopyParam request() const;

signals:
    // The copies were made; the drawing repaints.
    void sigCellReferenceOk();

public slots:
    void on_pushButtonOk_clicked();
    void on_pushButtonCancel_clicked();

private:
    QSpinBox* spinBoxRowCount = nullptr;
    QSpinBox* spinBoxColCount = nullptr;
    QDoubleSpinBox* doubleSpinBoxRowSpace = nullptr;
    QDoubleSpinBox* doubleSpinBoxColSpace = nullptr;
    QDoubleSpinBox* doubleSpinBoxZoomU = nullptr;
    QDoubleSpinBox* doubleSpinBoxZoomV = nullptr;
    QComboBox* comboBoxOpt = nullptr;
    QRadioButton* radioleftup = nullptr;
    QRadioButton* rightup = nullptr;
    QRadioButton* leftdown = nullptr;
    QRadioButton* rightdown = nullptr;
    int m_iObjectID;
    int m_iCellHandle;
};
