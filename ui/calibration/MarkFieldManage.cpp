/*
 * Shows the kernel's mark points in a table and turns clicks and buttons into calls on the
 * kernel's mark-field interface. A row action reads the list number from column 0 of the current
 * row, changes the kernel's list through that number and then normally rebuilds the table from the
 * kernel. The table is therefore never patched row by row, and a rebuild discards every item and
 * index taken from the model before it. The kernel's Selected flag carries the selection across a
 * rebuild. Opening and saving can start from the panel's buttons or from the function-module
 * manager's signals, and both ways run the same methods.
 */
#include "MarkFieldManage.h"

#include "MarkFieldItemEdit.h"
#include "PromptService.h"
#include "foundation/FileHelpers.h"
#include "interface/MarkFieldInterface.h"
#include "savefile/SaveFileQt.h"
#include "shell/FuncModuleMgr.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSpacerItem>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

using Travine::CTravineMarkFieldInterface;

namespace {

CTravineMarkFieldInterface* Marks() { return CTravineMarkFieldInterface::GetInstance(); }

// Only the first letter of the attribute counts, so "DRV" and "LST" are not marks, nor is a point
// with an empty attribute.
bool IsMark(const Travine::MarkFieldItem& item) { return !item.Attribute.empty() && item.Attribute[0] == 'M'; }

// The kColumns entries are indexed by MarkFieldManage::Column, and RowItems lists its cells in the
// same order; a new column has to go into the same place in all three.
struct ColumnSpec {
    const char* header;
    int width;
};
// Headers are translated texts; "序号 " keeps its trailing space.
const ColumnSpec kColumns[MarkFieldManage::ColumnCount] = {
    {"序号 ", 30},    {"位置U/um", 80},   {"位置V/um", 80},   {"属性", 50}, {"注释", 100},
    {"尺寸U/um", 80}, {"尺寸V/um", 80}, {"原位置U/um", 80}, {"原位置V/um", 80}, {"分辨率", 50}};

// Keeps trailing zeros, so 1.5 is shown as 1.500000.
QString Fixed6(double value) { return QString::number(value, 'f', 6); }

QList<QStandardItem*> RowItems(const Travine::MarkFieldItem& p) {
    const QString cells[MarkFieldManage::ColumnCount] = {
        QString::number(p.ID),          Fixed6(p.RealU),          Fixed6(p.RealV),
        QString::fromStdString(p.Attribute), QString::fromStdString(p.Comment), Fixed6(double(p.SizeU)),
        Fixed6(double(p.SizeV)),        Fixed6(p.IdealU),         Fixed6(p.IdealV),
        QString::number(p.Resolution)};
    // The items are owned by nobody until appendRow hands them to the model, which deletes them
    // when it is cleared.
    QList<QStandardItem*> row;
    for (const QString& text : cells) row << new QStandardItem(text);
    return row;
}

// The two parts are joined without a separator, so GetAppDirectory has to end in one for this to
// name a folder inside it.
QString MarkFolder() { return QString::fromStdString(Travine::GetAppDirectory()) + QStringLiteral("Mark"); }

}  // namespace

MarkFieldManage::MarkFieldManage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MarkFieldManage"));
    setWindowModality(Qt::WindowModal);
    resize(600, 306);

    // The object names are not just labels: connectSlotsByName finds the on_<name>_<signal> slots
    // through them, so renaming a button here without renaming its slot disconnects it.
    auto button = [this](QPushButton*& member, const QString& text, const char* name) {
        member = new QPushButton(text, this);
        member->setObjectName(QLatin1String(name));
        return member;
    };
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(button(m_pButtonOpen, tr("打开"), "pushButtonOpen"));
    buttons->addWidget(button(m_pButtonSave, tr("保存"), "pushButtonSave"));
    buttons->addWidget(button(m_pButtonEdit, tr("编辑(&I)"), "pushButtonEdit"));
    m_pButtonEdit->setShortcut(QKeySequence(QStringLiteral("Alt+I")));
    buttons->addWidget(button(m_pButtonDelete, tr("删除"), "pushButtonDelete"));
    buttons->addWidget(button(m_pButtonClear, tr("清空"), "pushButtonClear"));
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    m_pTableView = new QTableView(this);
    m_pTableView->setObjectName(QStringLiteral("tableView"));
    m_pTableView->setFrameShape(QFrame::Panel);
    m_pTableView->setLineWidth(2);
    m_pTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pTableView->setStyleSheet(QStringLiteral("QTableView{background-color: rgb(255, 255, 255); }"));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->setContentsMargins(11, 11, 11, 11);
    layout->addLayout(buttons);
    layout->addWidget(m_pTableView);
    // Has to come after the buttons and the table exist and are named, as only children present
    // now are connected. Connecting one of these slots by hand as well would run it twice per
    // click.
    QMetaObject::connectSlotsByName(this);

    // Has no parent, so the destructor deletes it.
    m_pModel = new QStandardItemModel;

    // The title goes to the window that holds the panel, not to the panel itself.
    if (parentWidget()) parentWidget()->setWindowTitle(tr("标记场管理器"));
    setFixedSize(size());

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    mgr->m_pMarkFieldManage = this;
    connect(mgr, &FuncModuleMgr::sigOpenMFImgFile, this, &MarkFieldManage::openMFImgFile);
    connect(mgr, &FuncModuleMgr::sigSaveMFImgFile, this, &MarkFieldManage::saveMFImgFile);
}

MarkFieldManage::~MarkFieldManage() {
    disconnect();
    FuncModuleMgr::instance()->disconnect(this);
    // The view is a child widget and is destroyed only after this body, so it lets go of the model
    // before the model is deleted.
    m_pTableView->setModel(nullptr);
    m_pModel->clear();
    delete m_pModel;
}

void MarkFieldManage::refreshMarkFieldList() {
    m_pTableView->setFocusPolicy(Qt::NoFocus);
    // Clearing drops the headers and columns along with the rows, which is why the headers and
    // widths below are set again on each refresh.
    m_pModel->clear();
    for (int c = 0; c < ColumnCount; ++c) {
        auto* header = new QStandardItem(tr(kColumns[c].header));
        if (c == ColId) header->setEditable(false);
        m_pModel->setHorizontalHeaderItem(c, header);
    }
    m_pTableView->setModel(m_pModel);
    m_pTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pTableView->verticalHeader()->hide();
    for (int c = 0; c < ColumnCount; ++c) m_pTableView->setColumnWidth(c, kColumns[c].width);

    // Rows, ids and highlights never act on points the kernel no longer holds.
    if (Marks()->IsMarkFieldEmpty()) {
        m_markFieldMap.clear();
        return;
    }
    Marks()->GetMarkFieldMap(&m_markFieldMap);
    int row = 0;
    for (const auto& [id, point] : m_markFieldMap) {
        m_pModel->appendRow(RowItems(point));
        // selectRow also makes the row current, and the current row is what Edit and Delete act
        // on. When no point is selected in the kernel, the rebuilt table has no current row and
        // both do nothing until a row is clicked.
        if (point.Selected) m_pTableView->selectRow(row);
        ++row;
    }
}

// The number comes from the cell's text, which RowItems took from the point's ID field, while
// callers use it as the key of the list; the two must agree.
bool MarkFieldManage::currentListId(uint32_t& id) const {
    const int row = m_pTableView->currentIndex().row();
    if (row < 0) return false;
    const QStandardItem* item = m_pModel->item(row, ColId);
    if (!item) return false;
    id = item->text().toUInt();
    return true;
}

int MarkFieldManage::getCurMarkId() const {
    const int row = m_pTableView->currentIndex().row();
    qDebug("getCurMarkId:%d", row);
    if (row < 0 || size_t(row) >= m_markFieldMap.size()) return 0;
    const QStandardItem* item = m_pModel->item(row, ColId);
    return item ? item->text().toInt() : 0;
}

// Looks at the first point alone: with "DRV" at number 1 and a mark at number 2 the result is 0,
// not 2.
int MarkFieldManage::firstMarkFieldId() const {
    if (m_markFieldMap.empty()) return 0;
    const Travine::MarkFieldItem& first = m_markFieldMap.begin()->second;
    if (first.Attribute == "DRV" || first.Attribute == "LST") return 0;
    return int(m_markFieldMap.begin()->first);
}

// The returned pointer points into the caller's map and is valid only while that map lives. An id
// that is not in the list unselects every point, and the list is sent back all the same.
const Travine::MarkFieldItem* MarkFieldManage::selectInKernel(uint32_t id, Travine::MarkFieldMap& points) {
    Marks()->GetMarkFieldMap(&points);
    const Travine::MarkFieldItem* selected = nullptr;
    for (auto& [listId, point] : points) {
        point.Selected = listId == id ? 1 : 0;
        if (listId == id) selected = &point;
    }
    Marks()->UpdateUIMark2Mark(points);
    return selected;
}

void MarkFieldManage::highlightMarkField(int id) {
    Travine::MarkFieldMap points;
    selectInKernel(uint32_t(id), points);
    refreshMarkFieldList();
}

void MarkFieldManage::on_tableView_clicked(const QModelIndex&) {
    // Read before the refresh below, which clears the model and with it the clicked index.
    uint32_t id = 0;
    if (!currentListId(id)) return;
    Travine::MarkFieldMap points;
    const Travine::MarkFieldItem* point = selectInKernel(id, points);
    // The image looks the mark up by its mark number; drive and laser-target points have none.
    if (point && IsMark(*point)) Marks()->FlashMarkInImage(point->PointID);
    refreshMarkFieldList();
}

void MarkFieldManage::on_tableView_doubleClicked(const QModelIndex&) {
    uint32_t id = 0;
    if (!currentListId(id)) return;
    Travine::MarkFieldMap points;
    selectInKernel(id, points);
    editMark(id);
}

void MarkFieldManage::on_pushButtonEdit_clicked() {
    uint32_t id = 0;
    if (currentListId(id)) editMark(id);
}

void MarkFieldManage::editMark(uint32_t id) {
    // This iterator serves only to load the dialog. A refresh while the dialog is open can replace
    // m_markFieldMap, so the point is looked up again by id afterwards.
    const auto shown = m_markFieldMap.find(id);
    if (shown == m_markFieldMap.end()) return;
    auto* dialog = new MarkFieldItemEdit(this);
    dialog->setMarkItem(shown->second);
    if (PromptService::instance().execDialog(dialog) == QDialog::Accepted) {
        // The edit goes into the kernel's present list, not into the copy the dialog was
        // loaded from; a point removed meanwhile is not brought back.
        Travine::MarkFieldMap points;
        Marks()->GetMarkFieldMap(&points);
        const auto entry = points.find(id);
        if (entry != points.end()) {
            dialog->writeMarkItem(entry->second);
            Marks()->UpdateUIMark2Mark(points);
            refreshWithImages();
        } else {
            // Nothing was written, so only the table is brought up to date and the images are not
            // asked to redraw.
            refreshMarkFieldList();
        }
    }
    // Deleted here on accept and cancel alike; as a child of the panel it would otherwise stay
    // until the panel is destroyed.
    delete dialog;
}

void MarkFieldManage::on_pushButtonDelete_clicked() {
    uint32_t id = 0;
    if (!currentListId(id)) return;
    Marks()->DeleteMarkField(id);
    refreshWithImages();
}

void MarkFieldManage::on_pushButtonClear_clicked() {
    Marks()->ClearMarkField();
    refreshWithImages();
}

void MarkFieldManage::refreshWithImages() {
    refreshMarkFieldList();
    emit FuncModuleMgr::instance()->sigRefreshWriteFieldImageEvent();
}

void MarkFieldManage::openMFImgFile() {
    const QString path =
        PromptService::instance().openFileName(this, tr("打开标记场文件"), MarkFolder(), QStringLiteral("MFD(*.mfd)"));
    if (path.isEmpty()) return;
    if (Marks()->ReadMarkFieldFile(path.toStdString()) == 1)
        refreshMarkFieldList();
    else
        PromptService::instance().message(this, QMessageBox::Information, tr("打开标记场文件"), tr("打开文件失败"));
}

void MarkFieldManage::saveMFImgFile() {
    const QString path =
        PromptService::instance().saveFileName(this, tr("保存标记场"), MarkFolder(), QStringLiteral("MFD(*.mfd)"));
    if (path.isEmpty()) return;
    qDebug("%s", qUtf8Printable(path));
    std::string reason;
    // The write finishes before the message is built, so reason is already filled when the failure
    // text reads it.
    const bool saved = Marks()->WriteMarkFieldFile(path.toStdString(), &reason) == 1;
    PromptService::instance().message(this, QMessageBox::Information, tr("保存文件"),
                                      saved ? tr("保存文件成功") : Travine::WithFailureReason(tr("保存文件失败"), reason));
}

void MarkFieldManage::on_pushButtonOpen_clicked() { openMFImgFile(); }

void MarkFieldManage::on_pushButtonSave_clicked() { saveMFImgFile(); }

void MarkFieldManage::slotMidWindowActivated(const QString&) {}
