/*
 * Collects the settings of a matrix copy and hands them to the entity-operation facade for one
 * cell of one document. Nothing is stored between the widgets and the call: request() reads the
 * fields at the moment OK is pressed. A refusal shows the facade's message and leaves the dialog
 * open with its values; success emits sigCellReferenceOk and closes it.
 */
#include "editor/MatrixCopyWidget.h"

#include "editor/DialogForm.h"
#include "interface/EntityOperationInterface.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

using Travine::CTravineEntityOperationInterface;
using dialogform::label;
using dialogform::named;

namespace {

// The lower bound of 0 matters: request() casts the value to uint32_t, and a negative number would
// turn into a huge count. A count of 0 can be entered and is passed on as it is.
QSpinBox* CountBox(QWidget* owner, const char* name)
{
    auto* box = named<QSpinBox>(owner, name);
    box->setButtonSymbols(QAbstractSpinBox::NoButtons);
    box->setRange(0, 9999);
    box->setValue(0);
    return box;
}

// Used for both spacings and dose steps. Input is kept to three decimals, which for a spacing in
// um means steps of 0.001 um, and negative values are allowed.
QDoubleSpinBox* DecimalBox(QWidget* owner, const char* name)
{
    auto* box = named<QDoubleSpinBox>(owner, name);
    box->setButtonSymbols(QAbstractSpinBox::NoButtons);
    box->setDecimals(3);
    box->setRange(-100000, 100000);
    box->setValue(0);
    return box;
}

}  // namespace

MatrixCopyWidget::MatrixCopyWidget(int objectId, int cellHandle, QWidget* parent)
    : QWidget(parent), m_iObjectID(objectId), m_iCellHandle(cellHandle)
{
    setObjectName(QStringLiteral("MatrixCopyWidget"));
    setWindowTitle(QStringLiteral("矩阵复制"));
    resize(310, 312);
    // The width can grow from 310 to 500, but the height cannot go beyond 312.
    setMaximumSize(500, 312);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    spinBoxRowCount = CountBox(this, "spinBoxRowCount");
    spinBoxColCount = CountBox(this, "spinBoxColCount");
    doubleSpinBoxRowSpace = DecimalBox(this, "doubleSpinBoxRowSpace");
    doubleSpinBoxColSpace = DecimalBox(this, "doubleSpinBoxColSpace");
    doubleSpinBoxZoomU = DecimalBox(this, "doubleSpinBoxZoomU");
    doubleSpinBoxZoomV = DecimalBox(this, "doubleSpinBoxZoomV");
    grid->addWidget(label(this, "行数:"), 0, 0);
    // Inputs span columns 1 to 3 and leave column 4 for the unit, so that the dose row below can
    // place U, V and the mode box in the same five columns.
    grid->addWidget(spinBoxRowCount, 0, 1, 1, 3);
    grid->addWidget(label(this, "列数:"), 1, 0);
    grid->addWidget(spinBoxColCount, 1, 1, 1, 3);
    grid->addWidget(label(this, "行间距:"), 2, 0);
    grid->addWidget(doubleSpinBoxRowSpace, 2, 1, 1, 3);
    grid->addWidget(label(this, "um"), 2, 4);
    grid->addWidget(label(this, "列间距:"), 3, 0);
    grid->addWidget(doubleSpinBoxColSpace, 3, 1, 1, 3);
    grid->addWidget(label(this, "um"), 3, 4);
    grid->addWidget(label(this, "剂量缩放"), 4, 0, 1, 5);
    comboBoxOpt = named<QComboBox>(this, "comboBoxOpt");
    // The order of these entries is part of the request, because request() derives DoseMode from
    // the index.
    comboBoxOpt->addItems({QStringLiteral("加"), QStringLiteral("乘")});
    comboBoxOpt->setCurrentIndex(0);
    grid->addWidget(label(this, "U："), 5, 0);
    grid->addWidget(doubleSpinBoxZoomU, 5, 1);
    grid->addWidget(label(this, "V："), 5, 2);
    grid->addWidget(doubleSpinBoxZoomV, 5, 3);
    grid->addWidget(comboBoxOpt, 5, 4);
    grid->addWidget(label(this, "矩阵方向"), 6, 0, 1, 5);
    layout->addLayout(grid);

    auto* directions = new QGridLayout;
    // The group makes the four direction buttons exclude one another.
    auto* group = new QButtonGroup(this);
    auto radio = [&](const char* name, const char* text, int row, int column) {
        auto* button = named<QRadioButton>(this, name);
        button->setText(QString::fromUtf8(text));
        group->addButton(button);
        directions->addWidget(button, row, column);
        return button;
    };
    radioleftup = radio("radioleftup", "左上方向↖", 0, 0);
    rightup = radio("rightup", "右上方向↗", 0, 1);
    leftdown = radio("leftdown", "左下方向↙", 1, 0);
    rightdown = radio("rightdown", "右下方向↘", 1, 1);
    layout->addLayout(directions);
    layout->addLayout(dialogform::buttonRow(this, {{"pushButtonOk", "确定"}, {"pushButtonCancel", "取消"}}));
    // Binding comes last, when all the named widgets exist.
    dialogform::bindSlots(this);
}

Travine::MatrixCopyParam MatrixCopyWidget::request() const
{
    Travine::MatrixCopyParam param;
    param.RowCount = uint32_t(spinBoxRowCount->value());
    param.ColumnCount = uint32_t(spinBoxColCount->value());
    param.RowSpace = doubleSpinBoxRowSpace->value();
    param.ColumnSpace = doubleSpinBoxColSpace->value();
    // The fields cross over here: U feeds the step from column to column and V the step from row
    // to row.
    param.ColumnDoseStep = doubleSpinBoxZoomU->value();
    param.RowDoseStep = doubleSpinBoxZoomV->value();
    // The index counts from 0 and the mode from 1: "加" gives 1 and "乘" gives 2.
    param.DoseMode = comboBoxOpt->currentIndex() + 1;
    // The code equals 2 * row + column of the button's place in the direction grid: left-down at
    // row 1, column 0 gives 2. With no button checked the last branch applies, so the result is 3,
    // the same as for right-down.
    if (radioleftup->isChecked())
        param.Direction = 0;
    else if (leftdown->isChecked())
        param.Direction = 2;
    else if (rightup->isChecked())
        param.Direction = 1;
    else
        param.Direction = 3;
    return param;
}

void MatrixCopyWidget::on_pushButtonOk_clicked()
{
    std::string message;
    if (!CTravineEntityOperationInterface::GetInstance()->MatrixCopy(uint32_t(m_iObjectID), uint32_t(m_iCellHandle),
                                                                      request(), message)) {
        dialogform::box(QMessageBox::Warning, "错误", dialogform::utf8(message));
        return;
    }
    emit sigCellReferenceOk();
    close();
}

void MatrixCopyWidget::on_pushButtonCancel_clicked() { close(); }
