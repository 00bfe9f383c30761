#pragma once
// MarkManage: the mark library window (the main window's "sign" tool window): the list
// "listmark" of the library's marks (name and preview) and the buttons "打开" (the mark's
// layout opens as a drawing), "导入" (a GDSII file opens as a drawing; nothing is copied into
// the library), "编辑" (the mark's note in DEditMark) and "删除" (the mark and its three files
// go, without a question). The buttons that act on a mark warn when none is selected.

#include <QString>
#include <QWidget>

class QAbstractItemView;
class QHBoxLayout;
class QListView;
class QPushButton;
class MarkListModel;

class MarkManage : public QWidget {
    Q_OBJECT
public:
    explicit MarkManage(QWidget* parent = nullptr);

    QListView* listView() const { return m_pList; }
    MarkListModel* model() const { return m_pModel; }

    // The name of the mark selected in the view; empty after the warning "提示" /
    // "您未选中要操作的内容" (no selection) or "选中的内容无效" (no name there).
    static QString selectedMarkName(QAbstractItemView* view, QWidget* boxParent);

public slots:
    // Reloads the list of marks from the mark library.
    void refreshMarkList();

    void on_btnopen_clicked();
    void on_btnimport_clicked();
    void on_btnedit_clicked();
    void on_btndelete_clicked();

private:
    QWidget* m_pRow = nullptr;
    QHBoxLayout* m_pRowLayout = nullptr;
    QPushButton* m_pOpen = nullptr;
    QPushButton* m_pImport = nullptr;
    QPushButton* m_pEdit = nullptr;
    QPushButton* m_pDelete = nullptr;
    QListView* m_pList = nullptr;
    MarkListModel* m_pModel = nullptr;
};
