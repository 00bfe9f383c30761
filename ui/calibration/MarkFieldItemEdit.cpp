/*
 * Edits a private copy of one mark item, m_item, in a dialog with six text fields and a table of
 * embedded editors. The table's editors write into m_item as soon as their text or selection
 * changes, while the fields above are read only when writeMarkItem runs and hands the whole copy
 * out. fillControls loads both parts from m_item and rebuilds the table, first for the constructor
 * and again for setMarkItem. Confirming checks the four coordinates before the dialog accepts; the
 * result is then collected with writeMarkItem.
 */
#include "MarkFieldItemEdit.h"

#include "PromptService.h"

#include <QComboBox>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpacerItem>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

namespace {

// Writes a point as decimal separator whatever the locale, which NumberLocale can read back. Six
// decimals are kept: 1.23456789 becomes "1.234568".
QString Fixed6(double value) { return QString::number(value, 'f', 6); }

// The C locale without group separators: "1,5" is no number, whatever the process locale says.
QLocale NumberLocale() {
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return c;
}

// A finite number; an empty text is 0; anything else is no number.
std::optional<double> ReadNumber(const QString& text) {
    // Blank text counts as a number, so an emptied coordinate passes the check on confirm and is
    // stored as 0.
    if (text.trimmed().isEmpty()) return 0.0;
    bool ok = false;
    const double value = NumberLocale().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Serves the live handlers too, which see half-typed text: "-" gives 0, and the next keystroke to
// "-2" gives -2.
double NumberOrZero(const QString& text) { return ReadNumber(text).value_or(0.0); }

QStandardItem* FixedItem(const QString& text) {
    auto* item = new QStandardItem(text);
    item->setEditable(false);
    return item;
}

}  // namespace

MarkFieldItemEdit::MarkFieldItemEdit(QWidget* parent) : QDialog(parent) {
    buildForm();
    m_pModel = new QStandardItemModel;
    m_pTableView->setModel(m_pModel);
    setWindowTitle(tr("新建标记"));
    fillControls();
    // Runs after fillControls so that the file button already exists and is found by its object
    // name. The flag then makes later fills connect their new button themselves. Renaming a
    // button's object cuts it off from its slot.
    QMetaObject::connectSlotsByName(this);
    m_bSlotsConnectedByName = true;
}

MarkFieldItemEdit::~MarkFieldItemEdit() {
    // The view goes with the dialog's children; it must not outlive its model's items.
    m_pTableView->setModel(nullptr);
    // The model was created without a parent, so the dialog has to delete it, once the view has
    // let go of it.
    m_pModel->clear();
    delete m_pModel;
}

void MarkFieldItemEdit::buildForm() {
    setObjectName(QStringLiteral("MarkFieldItemEdit"));
    resize(400, 454);
    setMaximumWidth(400);
    setSizePolicy(QSizePolicy::Fixed, sizePolicy().verticalPolicy());

    auto* grid = new QGridLayout;
    // Puts a label, an edit and, unless the text is empty, a unit into one grid cell. The widgets
    // belong to the dialog at once; the grid gets its owner when it joins the main layout below.
    auto cell = [&](int row, int column, const QString& label, const char* name, const QString& unit) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QLatin1String(name));
        auto* box = new QHBoxLayout;
        box->addWidget(new QLabel(label, this));
        box->addWidget(edit);
        if (!unit.isEmpty()) box->addWidget(new QLabel(unit, this));
        grid->addLayout(box, row, column);
        return edit;
    };
    m_pEditMarkID = cell(0, 0, tr("标识:"), "lineEditMarkID", QString());
    m_pEditProperty = cell(0, 2, tr("属性:"), "lineEditProperty", QString());
    m_pEditU = cell(2, 0, tr("    U:"), "lineEditU", tr("mm"));
    m_pEditV = cell(2, 2, tr("    V:"), "lineEditV", tr("mm"));
    m_pEditX = cell(4, 0, tr("    X:"), "lineEditX", tr("mm"));
    m_pEditY = cell(4, 2, tr("    Y:"), "lineEditY", tr("mm"));

    m_pTableView = new QTableView(this);
    m_pTableView->setObjectName(QStringLiteral("tableView"));
    m_pTableView->setFrameShape(QFrame::Panel);
    m_pTableView->setLineWidth(2);
    m_pTableView->setMidLineWidth(1);
    m_pTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pTableView->verticalHeader()->hide();
    m_pTableView->setSelectionBehavior(QAbstractItemView::SelectRows);

    auto* cancel = new QPushButton(tr("取消"), this);
    cancel->setObjectName(QStringLiteral("pushButtonCancel"));
    auto* confirm = new QPushButton(tr("确定"), this);
    confirm->setObjectName(QStringLiteral("pushButtonConfirm"));
    auto* buttons = new QHBoxLayout;
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(new QLabel(tr("用户定义场:"), this));
    layout->addWidget(m_pTableView);
    layout->addLayout(buttons);
}

QLineEdit* MarkFieldItemEdit::cellLineEdit(const QString& text) {
    auto* edit = new QLineEdit(text);
    edit->setFrame(false);
    return edit;
}

// Column 1 gets no text item: the value lives in the editor, inside a container that the view owns
// once setIndexWidget has taken it. m_rowEditors keeps the editor alone, without the extra widget,
// for rowEditor.
void MarkFieldItemEdit::placeRow(int row, const QString& name, QWidget* editor, QWidget* extra) {
    m_pModel->setItem(row, 0, FixedItem(name));
    auto* container = new QWidget;
    auto* box = new QHBoxLayout(container);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(editor);
    if (extra) box->addWidget(extra);
    m_pTableView->setIndexWidget(m_pModel->index(row, 1), container);
    m_rowEditors[row] = editor;
}

// Gives null for a row outside the table, such as -1. The pointer holds only until the next
// fillControls, which replaces the editors.
QWidget* MarkFieldItemEdit::rowEditor(int row) const {
    return row >= 0 && row < RowCount ? m_rowEditors[row] : nullptr;
}

void MarkFieldItemEdit::fillControls() {
    m_pEditMarkID->setText(QString::number(m_item.ID));
    m_pEditProperty->setText(QString::fromStdString(m_item.Attribute));
    m_pEditU->setText(Fixed6(m_item.RealU));
    m_pEditV->setText(Fixed6(m_item.RealV));
    m_pEditX->setText(Fixed6(m_item.IdealU));
    m_pEditY->setText(Fixed6(m_item.IdealV));

    // Clearing the model releases the editors of the previous fill.
    m_pModel->clear();
    m_pTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Clearing also removed the headers and the row and column counts, so they are set again
    // before placeRow needs an index in column 1.
    m_pModel->setHorizontalHeaderItem(0, FixedItem(QStringLiteral("Field ")));
    m_pModel->setHorizontalHeaderItem(1, new QStandardItem(QStringLiteral("Value")));
    m_pModel->setRowCount(RowCount);
    m_pModel->setColumnCount(2);

    // Each editor is connected only once it holds its content, so filling writes nothing.
    const QLocale c = NumberLocale();
    // The validator judges typed text in the same C locale that ReadNumber uses, so both expect a
    // point and not a decimal comma.
    auto doubleEdit = [&](double value) {
        QLineEdit* edit = cellLineEdit(Fixed6(value));
        auto* validator = new QDoubleValidator(edit);
        validator->setLocale(c);
        edit->setValidator(validator);
        return edit;
    };

    QLineEdit* options = cellLineEdit(QString::fromStdString(m_item.Options));
    placeRow(RowOptions, QStringLiteral("Options"), options);
    connect(options, &QLineEdit::textChanged, this, &MarkFieldItemEdit::optionsTextChanged);

    auto* type = new QComboBox;
    type->addItem(tr("刻写场标记"), 1);
    type->addItem(tr("全局标记"), 2);
    // Type 2 selects index 1. A stored type other than 1 or 2 gives index -1, an empty selection;
    // the signal is not connected yet, so m_item keeps that value until a type is picked.
    type->setCurrentIndex(type->findData(int(m_item.MarkType)));
    placeRow(RowType, QStringLiteral("Type"), type);
    connect(type, &QComboBox::currentIndexChanged, this, &MarkFieldItemEdit::typeCurrentIndexChanged);

    QLineEdit* sizeU = doubleEdit(double(m_item.SizeU));
    placeRow(RowSizeU, QStringLiteral("Size-U"), sizeU);
    connect(sizeU, &QLineEdit::textChanged, this, &MarkFieldItemEdit::sizeUTextChanged);

    QLineEdit* sizeV = doubleEdit(double(m_item.SizeV));
    placeRow(RowSizeV, QStringLiteral("Size-V"), sizeV);
    connect(sizeV, &QLineEdit::textChanged, this, &MarkFieldItemEdit::sizeVTextChanged);

    QLineEdit* file = cellLineEdit(QString::fromStdString(m_item.FilePath));
    auto* select = new QPushButton(QStringLiteral("..."));
    select->setObjectName(QStringLiteral("pushButtonSelectFile"));
    select->setFixedWidth(20);
    placeRow(RowFile, QStringLiteral("File"), file, select);
    connect(file, &QLineEdit::textChanged, this, &MarkFieldItemEdit::filePathTextChanged);
    // The first fill's button is connected by name with the rest of the form.
    if (m_bSlotsConnectedByName)
        connect(select, &QPushButton::clicked, this, &MarkFieldItemEdit::on_pushButtonSelectFile_clicked);

    QLineEdit* layer = cellLineEdit(QString::number(m_item.LayerID));
    auto* intValidator = new QIntValidator(layer);
    intValidator->setLocale(c);
    layer->setValidator(intValidator);
    placeRow(RowLayer, QStringLiteral("Layer"), layer);
    connect(layer, &QLineEdit::textChanged, this, &MarkFieldItemEdit::layerTextChanged);

    QLineEdit* area = doubleEdit(m_item.Area);
    placeRow(RowArea, QStringLiteral("Area"), area);
    connect(area, &QLineEdit::textChanged, this, &MarkFieldItemEdit::areaTextChanged);

    m_pTableView->setColumnWidth(0, 100);
    m_pTableView->setColumnWidth(1, 270);
}

void MarkFieldItemEdit::setMarkItem(const Travine::MarkFieldItem& item) {
    m_item = item;
    setWindowTitle(tr("修改标记"));
    fillControls();
}

void MarkFieldItemEdit::writeMarkItem(Travine::MarkFieldItem& item) {
    // The table's values are already in m_item, so only these fields are read here, and the ID is
    // passed on unchanged. A coordinate that is no number becomes 0. An untouched coordinate comes
    // back rounded to six decimals, while an untouched size or area keeps its stored value.
    m_item.Attribute = m_pEditProperty->text().toStdString();
    m_item.RealU = NumberOrZero(m_pEditU->text());
    m_item.RealV = NumberOrZero(m_pEditV->text());
    m_item.IdealU = NumberOrZero(m_pEditX->text());
    m_item.IdealV = NumberOrZero(m_pEditY->text());
    item = m_item;
}

void MarkFieldItemEdit::optionsTextChanged(const QString& text) { m_item.Options = text.toStdString(); }

void MarkFieldItemEdit::sizeUTextChanged(const QString& text) { m_item.SizeU = float(NumberOrZero(text)); }

void MarkFieldItemEdit::sizeVTextChanged(const QString& text) { m_item.SizeV = float(NumberOrZero(text)); }

void MarkFieldItemEdit::filePathTextChanged(const QString& text) { m_item.FilePath = text.toStdString(); }

void MarkFieldItemEdit::layerTextChanged(const QString& text) {
    bool ok = false;
    // Text that is no whole number, such as "1.5" or an empty one, stores 0; "12" stores 12.
    const int layer = NumberLocale().toInt(text.trimmed(), &ok);
    m_item.LayerID = ok ? uint32_t(layer) : 0;
}

void MarkFieldItemEdit::areaTextChanged(const QString& text) { m_item.Area = NumberOrZero(text); }

void MarkFieldItemEdit::typeCurrentIndexChanged(int index) {
    // The indices follow the order of the addItem calls in fillControls, so a change to the list
    // must be made in both places. Index -1, no selection, leaves the stored type alone.
    if (index == 0) m_item.MarkType = 1;
    else if (index == 1) m_item.MarkType = 2;
}

void MarkFieldItemEdit::on_pushButtonConfirm_clicked() {
    // Only the coordinates are checked; the table's handlers have already turned unreadable
    // numbers into 0. "1,5" in U shows the warning and keeps the dialog open, a blank U passes.
    for (const QLineEdit* edit : {m_pEditU, m_pEditV, m_pEditX, m_pEditY}) {
        if (!ReadNumber(edit->text())) {
            PromptService::instance().message(this, QMessageBox::Warning, tr("提示"), tr("参数不正确"));
            return;
        }
    }
    accept();
}

// The caller's item stays untouched, since only writeMarkItem writes to it, but m_item keeps table
// edits made before the cancel.
void MarkFieldItemEdit::on_pushButtonCancel_clicked() { reject(); }

void MarkFieldItemEdit::on_pushButtonSelectFile_clicked() {}
