#include "editor/MarkManage.h"

#include "PromptService.h"
#include "shell/MarkFileManage.h"
#include "shell/MarkListModel.h"

#include <QListView>
#include <QVBoxLayout>

MarkManage::MarkManage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MarkManage"));
    resize(360, 260);
    auto* layout = new QVBoxLayout(this);
    m_pList = new QListView(this);
    m_pList->setObjectName(QStringLiteral("listmark"));
    layout->addWidget(m_pList);
    MarkFileManage::instance().reload();
    m_pModel = new MarkListModel(this);
    m_pList->setModel(m_pModel);
}

void MarkManage::refreshMarkList()
{
    MarkFileManage::instance().reload();
    m_pModel->refresh();
}

QString MarkManage::selectedMarkName(QAbstractItemView* view, QWidget* boxParent)
{
    const QModelIndex index = view->currentIndex();
    if (!index.isValid()) {
        PromptService::instance().message(boxParent, QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("您未选中要操作的内容"));
        return {};
    }
    const QVariant name = index.data(Qt::DisplayRole);
    if (!name.isValid()) {
        PromptService::instance().message(boxParent, QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("选中的内容无效"));
        return {};
    }
    return name.toString();
}
