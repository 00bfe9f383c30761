/*
 * Connects the mark list view to MarkListModel and the buttons to the file store and the shell.
 * The store is reloaded before the model is built or refreshed, so the model does not work from an
 * older reading of the folder. Handlers that act on a mark first get its name from
 * selectedMarkName() and stop on an empty one, as the user has already been warned. Opening and
 * importing go on to OperateManager.
 */
#include "editor/MarkManage.h"

#include "PromptService.h"
#include "editor/DEditMark.h"
#include "shell/MarkFileManage.h"
#include "shell/MarkListModel.h"
#include "shell/OperateManager.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QListView>
#include <QPushButton>
#include <QSpacerItem>

MarkManage::MarkManage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MarkManage"));
    resize(543, 304);
    setWindowTitle(QCoreApplication::translate("MarkManage", "Form"));
    m_pRow = new QWidget(this);
    m_pRow->setObjectName(QStringLiteral("layoutWidget"));
    m_pRow->setGeometry(10, 10, 521, 41);
    m_pRowLayout = new QHBoxLayout(m_pRow);
    m_pRowLayout->setObjectName(QStringLiteral("horizontalLayout"));
    m_pRowLayout->setSpacing(6);
    m_pRowLayout->setContentsMargins(0, 0, 0, 0);
    const auto button = [this](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), m_pRow);
        b->setObjectName(QString::fromLatin1(name));
        m_pRowLayout->addWidget(b);
        return b;
    };
    m_pOpen = button("btnopen", "打开");
    m_pImport = button("btnimport", "导入");
    m_pEdit = button("btnedit", "编辑");
    m_pDelete = button("btndelete", "删除");
    m_pRowLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pList = new QListView(this);
    m_pList->setObjectName(QStringLiteral("listmark"));
    m_pList->setGeometry(10, 50, 521, 231);
    // The name lookup searches children at any depth, so it also finds the buttons, which sit
    // inside m_pRow. It has to follow their creation.
    QMetaObject::connectSlotsByName(this);

    // The title goes to the surrounding window, if there is one; this widget's own title stays
    // "Form".
    if (parent)
        parent->setWindowTitle(QStringLiteral("标记管理"));
    setFixedSize(543, 304);
    MarkFileManage::instance().reload();
    m_pModel = new MarkListModel(this);
    m_pList->setModel(m_pModel);
    m_pList->setStyleSheet(QStringLiteral("QListView{background-color: rgb(255, 255, 255); }"));
    // A reset drops the view's current index as well, so after such a change a mark must be picked
    // again before a button can act on it.
    connect(m_pModel, &MarkListModel::dataChangedSignal, m_pList, &QListView::reset);
}

void MarkManage::refreshMarkList()
{
    // The folder decides: a mark whose layout could not be written is not listed.
    MarkFileManage::instance().reload();
    m_pModel->refresh();
}

QString MarkManage::selectedMarkName(QAbstractItemView* view, QWidget* boxParent)
{
    // The current index counts here, not the set of selected rows, so at most one mark is acted
    // on.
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
    // A valid but empty name comes back without a warning, and the callers treat it like no
    // selection.
    return name.toString();
}

void MarkManage::on_btnopen_clicked()
{
    const QString name = selectedMarkName(m_pList, this);
    if (name.isEmpty())
        return;
    OperateManager::instance()->openFile(1, MarkFileManage::instance().trvPath(name));
}

void MarkManage::on_btnimport_clicked()
{
    // Each arg() call replaces both "%1" marks at once, so the filter reads "gds(*.gds)" and the
    // title "打开gds文件".
    const QString path = PromptService::instance().openFileName(
        this, QStringLiteral("打开%1文件").arg(QStringLiteral("gds")), QString(),
        QStringLiteral("%1(*.%1)").arg(QStringLiteral("gds")));
    if (path.isEmpty())
        return;
    // The first argument tells openFile what it gets: 3 with a GDSII path here, 1 with a mark's
    // trvPath in on_btnopen_clicked.
    OperateManager::instance()->openFile(3, path);
}

void MarkManage::on_btnedit_clicked()
{
    const QString name = selectedMarkName(m_pList, this);
    if (name.isEmpty())
        return;
    // The dialog lives on the stack and is gone when this handler returns, so nothing may keep its
    // address. The stored note is loaded before it is shown.
    DEditMark dialog(this);
    dialog.setMarkInfo(name, MarkFileManage::instance().readNote(name));
    PromptService::instance().execDialog(&dialog);
}

void MarkManage::on_btndelete_clicked()
{
    const QString name = selectedMarkName(m_pList, this);
    if (name.isEmpty())
        return;
    // The deletion goes through the model and not straight to MarkFileManage, so the object behind
    // the list takes part in it.
    m_pModel->removeMark(name);
}
