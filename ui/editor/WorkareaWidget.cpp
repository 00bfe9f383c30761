/*
 * Builds a four-field dialog and moves a cell's bounds between it and the kernel's entity
 * interface. The constructor reads the stored area into the edits, and the save slot parses them
 * and writes an area back. Both calls use the object ID and cell handle given at construction, so
 * one dialog stays with one cell.
 */
#include "editor/WorkareaWidget.h"

#include "editor/DialogForm.h"
#include "interface/EntityOperationInterface.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QVBoxLayout>

using Travine::CTravineEntityOperationInterface;
using Travine::STRUCT_WORK_AREA_PARAM;
using dialogform::finiteNumber;
using dialogform::label;
using dialogform::named;

WorkareaWidget::WorkareaWidget(uint32_t objectId, uint32_t cellHandle, QWidget* parent)
    : QWidget(parent), m_uObjectID(objectId), m_uCellHandle(cellHandle)
{
    setObjectName(QStringLiteral("WorkareaWidget"));
    setWindowTitle(QStringLiteral("工作区域"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resize(261, 240);

    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    // Each row pairs a caption, an edit and a unit with the address of the member that receives
    // the edit. The row order must match labelNames, which is indexed by the same r.
    const struct {
        const char* label;
        const char* edit;
        const char* unit;
        QLineEdit** field;
    } rows[] = {{"左 U：", "lineEditLeftU", "label_5", &lineEditLeftU},
                {"下 V：", "lineEditDownV", "label_6", &lineEditDownV},
                {"右 U：", "lineEditRightU", "label_7", &lineEditRightU},
                {"上 V：", "lineEditUpV", "label_8", &lineEditUpV}};
    const char* labelNames[] = {"label", "label_2", "label_3", "label_4"};
    int r = 0;
    for (const auto& row : rows) {
        QLabel* caption = label(this, row.label);
        caption->setObjectName(QString::fromLatin1(labelNames[r]));
        QLabel* unit = label(this, "um");
        unit->setObjectName(QString::fromLatin1(row.unit));
        *row.field = named<QLineEdit>(this, row.edit);
        grid->addWidget(caption, r, 0);
        grid->addWidget(*row.field, r, 1);
        grid->addWidget(unit, r, 2);
        ++r;
    }
    layout->addLayout(grid);
    layout->addLayout(dialogform::buttonRow(this, {{"pushButtonSave", "保存"}, {"pushButtonCancel", "取消"}}));
    dialogform::bindSlots(this);

    STRUCT_WORK_AREA_PARAM area;
    CTravineEntityOperationInterface::GetInstance()->GetWorkAreaParam(m_uObjectID, m_uCellHandle, area);
    // Text is rounded here and Save parses the text, so a stored 1.23456 shows as 1.235 and an
    // untouched Save stores 1.235.
    lineEditLeftU->setText(QString::number(area.BoundariesLeft, 'f', 3));
    lineEditDownV->setText(QString::number(area.BoundariesBottom, 'f', 3));
    lineEditRightU->setText(QString::number(area.BoundariesRight, 'f', 3));
    lineEditUpV->setText(QString::number(area.BoundariesTop, 'f', 3));
}

void WorkareaWidget::on_pushButtonSave_clicked()
{
    // The four results may be empty, so they are dereferenced only after the check below has
    // passed.
    const auto left = finiteNumber(lineEditLeftU), down = finiteNumber(lineEditDownV),
               right = finiteNumber(lineEditRightU), up = finiteNumber(lineEditUpV);
    if (!left || !down || !right || !up) {
        dialogform::box(QMessageBox::Information, "提示", QStringLiteral("参数不正确"));
        return;
    }
    STRUCT_WORK_AREA_PARAM area;
    area.BoundariesLeft = *left;
    area.BoundariesBottom = *down;
    area.BoundariesRight = *right;
    area.BoundariesTop = *up;
    // Strict comparisons: left 10 and right 10 give false, as does right 5. The bounds are sent in
    // either case, with only the flag differing.
    area.IsExist = *right > *left && *up > *down;
    if (!CTravineEntityOperationInterface::GetInstance()->SetWorkAreaParam(m_uObjectID, m_uCellHandle, area)) {
        dialogform::box(QMessageBox::Warning, "错误", QStringLiteral("工作区域保存失败"));
        return;
    }
    // Emitted only once the kernel has accepted the area, and before the dialog closes.
    emit sigSaved();
    close();
}

void WorkareaWidget::on_pushButtonCancel_clicked() { close(); }
