#pragma once
// CellReferenceWidget: places a reference to another cell, or an array of references, into the
// cell of a drawing window. The form starts from the kernel's default reference for the cell
// (its list of cells excludes the cell itself and every cell that already references it); OK
// sends the form as the instance JSON text {"Data":{...}} to CreateCellInstance. Positions,
// direction vectors and spacings are micrometre texts and go to the kernel as typed; the
// integer fields send 0 for text that is no number.
//
// The mirror box is the reference's "IsMirror"; "IsPick" goes back as the kernel proposed it.
// Kernel refusals are shown in a "错误" box and the dialog stays open with its contents.

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class CellReferenceWidget : public QWidget {
    Q_OBJECT
public:
    CellReferenceWidget(int objectId, int cellId, QWidget* parent = nullptr);
    ~CellReferenceWidget() override;

    // The instance JSON text (UTF-8, indented) that OK sends for the current form.
    QByteArray instanceJson() const;

signals:
    // The kernel accepted a reference; the drawing repaints.
    void sigCellReferenceOk();

public slots:
    void on_pushButtonOk_clicked();
    void on_pushButtonCancel_clicked();

private:
    struct Form;
    void loadDefaults();

    Form* ui;
    int m_iObjectID;
    int m_iCellID;
    bool m_bPick = false;  // the kernel's proposal, sent back unchanged
};
