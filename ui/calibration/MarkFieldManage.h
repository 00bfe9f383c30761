#pragma once
// MarkFieldManage: the mark-field management window: the table of the mark field's points (one
// row per list number). Its constructor registers it with the function-module manager, which
// hands it list refreshes and highlights and asks it for the mark ids of mark navigation. Its
// clear and delete buttons change the kernel's mark field and ask every image to repaint.

#include <QWidget>

#include <cstdint>

class QPushButton;
class QTableWidget;

class MarkFieldManage : public QWidget {
    Q_OBJECT
public:
    explicit MarkFieldManage(QWidget* parent = nullptr);

    // List number of the selected row; 0 when none is selected.
    uint32_t getCurMarkId() const;
    // List number of the first point; 0 when the list is empty or starts with a drive ("DRV")
    // or laser-target ("LST") point.
    uint32_t firstMarkFieldId() const;

    QTableWidget* table() const { return m_pTable; }

public slots:
    // Rebuilds the table from the kernel's mark field.
    void refreshMarkFieldList();
    // Selects the row of the list number and sends the list back with that point selected.
    void highlightMarkField(unsigned int listId);
    void openMFImgFile();
    void saveMFImgFile();

private:
    void clearMarkField();
    void deleteMarkField();

    QTableWidget* m_pTable = nullptr;
    QPushButton* m_pBtnClear = nullptr;
    QPushButton* m_pBtnDelete = nullptr;
};
