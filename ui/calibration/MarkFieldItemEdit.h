#pragma once
// MarkFieldItemEdit: the modal editor of one point of the mark field. The mark-field manager
// loads a copy of the point (setMarkItem), runs the dialog through PromptService and, when it
// was accepted, has it write the edited point into its own copy (writeMarkItem). The dialog never
// talks to the kernel.
//
// The property table (options, mark type, sizes, file, layer, area) writes into the working copy
// as the user types; the six line edits of the grid are read only by writeMarkItem. Numbers are
// shown and read in the C locale whatever the process locale is. "确定" refuses a position (U, V,
// X, Y) that is not a finite number with "提示" / "参数不正确" and keeps the dialog open; an empty
// position reads as 0.

#include "exposure/MarkFieldMgr.h"

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QTableView;

class MarkFieldItemEdit : public QDialog {
    Q_OBJECT
public:
    explicit MarkFieldItemEdit(QWidget* parent = nullptr);
    ~MarkFieldItemEdit() override;

    // Loads a copy of the point; the title becomes "修改标记".
    void setMarkItem(const Travine::MarkFieldItem& item);
    // The whole working copy (every field, shown or not) with the grid's text, spaces and
    // positions read in. The id edit is not read back.
    void writeMarkItem(Travine::MarkFieldItem& item);

    // Rows of the property table.
    enum Row { RowOptions, RowType, RowSizeU, RowSizeV, RowFile, RowLayer, RowArea, RowCount };
    // The editor placed into the value cell of a row (a QLineEdit, or the QComboBox of RowType).
    QWidget* rowEditor(int row) const;
    QTableView* tableView() const { return m_pTableView; }

public slots:
    void optionsTextChanged(const QString& text);
    void sizeUTextChanged(const QString& text);
    void sizeVTextChanged(const QString& text);
    void filePathTextChanged(const QString& text);
    void layerTextChanged(const QString& text);
    void areaTextChanged(const QString& text);
    void typeCurrentIndexChanged(int index);
    void on_pushButtonConfirm_clicked();
    void on_pushButtonCancel_clicked();
    // The file path is typed; the button takes no action.
    void on_pushButtonSelectFile_clicked();

private:
    void buildForm();
    void fillControls();
    // The row's name in column 0 and the editor, inside a container without margins, in
    // column 1.
    void placeRow(int row, const QString& name, QWidget* editor, QWidget* extra = nullptr);
    QLineEdit* cellLineEdit(const QString& text);

    Travine::MarkFieldItem m_item;
    QStandardItemModel* m_pModel = nullptr;
    QTableView* m_pTableView = nullptr;
    QLineEdit* m_pEditMarkID = nullptr;
    QLineEdit* m_pEditProperty = nullptr;
    QLineEdit* m_pEditU = nullptr;
    QLineEdit* m_pEditV = nullptr;
    QLineEdit* m_pEditX = nullptr;
    QLineEdit* m_pEditY = nullptr;
    QWidget* m_rowEditors[RowCount] = {};
    bool m_bSlotsConnectedByName = false;
};
