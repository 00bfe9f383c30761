#include "MarkFieldManage.h"

#include "PromptService.h"
#include "foundation/FileHelpers.h"
#include "interface/MarkFieldInterface.h"
#include "shell/FuncModuleMgr.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

using Travine::CTravineMarkFieldInterface;

namespace {
CTravineMarkFieldInterface* Marks() { return CTravineMarkFieldInterface::GetInstance(); }

bool IsDriveOrTarget(const std::string& attribute) {
    return attribute.find("DRV") != std::string::npos || attribute.find("LST") != std::string::npos;
}
}  // namespace

MarkFieldManage::MarkFieldManage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MarkFieldManage"));
    m_pTable = new QTableWidget(0, 6, this);
    m_pTable->setHorizontalHeaderLabels({tr("序号"), tr("标记"), tr("属性"), tr("U"), tr("V"), tr("备注")});
    m_pTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pTable->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pTable->verticalHeader()->hide();
    m_pBtnClear = new QPushButton(tr("清空"), this);
    m_pBtnDelete = new QPushButton(tr("删除"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pBtnClear);
    buttons->addWidget(m_pBtnDelete);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pTable);
    layout->addLayout(buttons);
    connect(m_pBtnClear, &QPushButton::clicked, this, &MarkFieldManage::clearMarkField);
    connect(m_pBtnDelete, &QPushButton::clicked, this, &MarkFieldManage::deleteMarkField);
    resize(360, 260);

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    mgr->m_pMarkFieldManage = this;
    connect(mgr, &FuncModuleMgr::sigOpenMFImgFile, this, &MarkFieldManage::openMFImgFile);
    connect(mgr, &FuncModuleMgr::sigSaveMFImgFile, this, &MarkFieldManage::saveMFImgFile);
}

void MarkFieldManage::refreshMarkFieldList() {
    Travine::MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    const uint32_t selected = getCurMarkId();
    m_pTable->setRowCount(0);
    m_pTable->setRowCount(int(points.size()));
    int row = 0;
    for (const auto& [listId, p] : points) {
        const QStringList cells = {QString::number(listId), QString::number(p.PointID),
                                   QString::fromStdString(p.Attribute), QString::number(p.RealU, 'f', 3),
                                   QString::number(p.RealV, 'f', 3), QString::fromStdString(p.Comment)};
        for (int c = 0; c < cells.size(); ++c) m_pTable->setItem(row, c, new QTableWidgetItem(cells[c]));
        if (listId == selected && selected != 0) m_pTable->selectRow(row);
        ++row;
    }
}

uint32_t MarkFieldManage::getCurMarkId() const {
    const QList<QTableWidgetItem*> items = m_pTable->selectedItems();
    if (items.isEmpty()) return 0;
    const QTableWidgetItem* id = m_pTable->item(items.first()->row(), 0);
    return id ? id->text().toUInt() : 0;
}

uint32_t MarkFieldManage::firstMarkFieldId() const {
    Travine::MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    if (points.empty() || IsDriveOrTarget(points.begin()->second.Attribute)) return 0;
    return points.begin()->first;
}

void MarkFieldManage::highlightMarkField(unsigned int listId) {
    Travine::MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    for (int row = 0; row < m_pTable->rowCount(); ++row) {
        const QTableWidgetItem* id = m_pTable->item(row, 0);
        if (id && id->text().toUInt() == listId) m_pTable->selectRow(row);
    }
    for (auto& [id, p] : points) p.Selected = id == listId ? 1 : 0;
    Marks()->UpdateUIMark2Mark(points);
}

void MarkFieldManage::openMFImgFile() {
    const QString path = PromptService::instance().openFileName(this, tr("打开标记场文件"),
                                                                 QString::fromStdString(Travine::GetAppDirectory()),
                                                                 tr("标记场文件(*.mfd)"));
    if (path.isEmpty()) return;
    if (Marks()->ReadMarkFieldFile(path.toLocal8Bit().toStdString()) != 1)
        PromptService::instance().message(this, QMessageBox::Information, tr("打开标记场文件"), tr("读取文件失败"));
    refreshMarkFieldList();
}

void MarkFieldManage::saveMFImgFile() {
    const QString path = PromptService::instance().saveFileName(this, tr("保存标记场文件"),
                                                                 QString::fromStdString(Travine::GetAppDirectory()),
                                                                 tr("标记场文件(*.mfd)"));
    if (path.isEmpty()) return;
    if (Marks()->WriteMarkFieldFile(path.toLocal8Bit().toStdString()) != 1)
        PromptService::instance().message(this, QMessageBox::Information, tr("保存标记场文件"), tr("保存文件失败"));
}

void MarkFieldManage::clearMarkField() {
    Marks()->ClearMarkField();
    refreshMarkFieldList();
    emit FuncModuleMgr::instance()->sigRefreshWriteFieldImageEvent();
}

void MarkFieldManage::deleteMarkField() {
    const QList<QTableWidgetItem*> items = m_pTable->selectedItems();
    if (items.isEmpty()) return;
    const QTableWidgetItem* id = m_pTable->item(items.first()->row(), 0);
    if (!id) return;
    Marks()->DeleteMarkField(id->text().toUInt());
    refreshMarkFieldList();
    emit FuncModuleMgr::instance()->sigRefreshWriteFieldImageEvent();
}
