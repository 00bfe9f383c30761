#pragma once
// MarkManage: the mark-library panel: the list "listmark" of the mark library's names.

#include <QString>
#include <QWidget>

class QAbstractItemView;
class QListView;
class MarkListModel;

class MarkManage : public QWidget {
    Q_OBJECT
public:
    explicit MarkManage(QWidget* parent = nullptr);

    QListView* listView() const { return m_pList; }

    // The name of the mark selected in the view; empty after the warning "提示" /
    // "您未选中要操作的内容" (no selection) or "选中的内容无效" (no name there).
    static QString selectedMarkName(QAbstractItemView* view, QWidget* boxParent);

public slots:
    // Reloads the list of marks from the mark library.
    void refreshMarkList();

private:
    QListView* m_pList = nullptr;
    MarkListModel* m_pModel = nullptr;
};
