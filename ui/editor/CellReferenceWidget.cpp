/*
 * Shows a form for a cell reference and exchanges it with the kernel as JSON. The constructor
 * builds the controls and loadDefaults() fills them from the kernel's proposal; instanceJson()
 * later collects them under the same key names, and OK passes that text to the kernel. The
 * controls are the store for the values being edited, apart from m_bPick, which has no control and
 * is carried from load to send. A success emits the signal and closes the window, while a refusal
 * leaves it open.
 */
#include "editor/CellReferenceWidget.h"

#include "editor/DialogForm.h"
#include "interface/EntityOperationInterface.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using Travine::CTravineEntityOperationInterface;

// Holds plain pointers to the controls. The widgets belong to their Qt parents, so deleting the
// Form frees none of them.
struct CellReferenceWidget::Form {
    QComboBox* comboBoxBaseCell = nullptr;
    QComboBox* comboBoxBaseShowType = nullptr;
    QLineEdit* lineEditBaseLayer = nullptr;
    QLineEdit* lineEditBaseDose = nullptr;
    QLineEdit* lineEditBaseNo = nullptr;
    QLineEdit* lineEditPosStartX = nullptr;
    QLineEdit* lineEditPosStartY = nullptr;
    QLineEdit* lineEditPosRowX = nullptr;
    QLineEdit* lineEditPosRowY = nullptr;
    QLineEdit* lineEditPosColX = nullptr;
    QLineEdit* lineEditPosColY = nullptr;
    QCheckBox* checkBoxChangeSelect = nullptr;
    QLineEdit* lineEditChangeSelfRotate = nullptr;
    QLineEdit* lineEditChangeSelfZoom = nullptr;
    QLineEdit* lineEditMatrixRow = nullptr;
    QLineEdit* lineEditMatrixCol = nullptr;
    QLineEdit* lineEditMatrixRowRange = nullptr;
    QLineEdit* lineEditMatrixColRange = nullptr;

    void setupUi(QWidget* owner);
};

namespace {

using dialogform::label;
using dialogform::named;

// Appends a titled group box to the window's column, so the order of the calls is the order on
// screen. The title is given as UTF-8 bytes.
QGroupBox* Group(QWidget* owner, QVBoxLayout* layout, const char* name, const char* title)
{
    auto* box = named<QGroupBox>(owner, name);
    box->setTitle(QString::fromUtf8(title));
    layout->addWidget(box);
    return box;
}

// "X" edit "um" "Y" edit "um" in one row of a grid.
void PointRow(QGridLayout* grid, int row, const char* caption, QLineEdit* x, QLineEdit* y, bool rightAligned)
{
    // The grid has to be installed on its group box already, since the labels take their parent
    // from it. The callers ensure this by constructing the grid with the box.
    QWidget* box = grid->parentWidget();
    grid->addWidget(label(box, caption, rightAligned ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter),
                    row, 0);
    grid->addWidget(label(box, "X"), row, 1);
    grid->addWidget(x, row, 2);
    grid->addWidget(label(box, "um"), row, 3);
    grid->addWidget(label(box, "Y"), row, 4);
    grid->addWidget(y, row, 5);
    grid->addWidget(label(box, "um"), row, 6);
}

// Accepts a whole decimal number that fits an int: "12" gives 12, while an empty text, "1.5" and
// "3000000000" all give 0.
int IntOf(const QLineEdit* edit)
{
    bool ok = false;
    const int value = edit->text().toInt(&ok, 10);
    return ok ? value : 0;
}

void ShowError(const std::string& message)
{
    dialogform::box(QMessageBox::Warning, "错误", dialogform::utf8(message));
}

}  // namespace

// Stacks the four groups and the button row from top to bottom and sets the pointers of the Form.
// It has to run before loadDefaults() or instanceJson(), which use those pointers unchecked.
void CellReferenceWidget::Form::setupUi(QWidget* owner)
{
    owner->setObjectName(QStringLiteral("CellReferenceWidget"));
    owner->setWindowTitle(QStringLiteral("块引用"));
    owner->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    owner->resize(402, 561);
    owner->setMinimumSize(402, 561);
    owner->setMaximumSize(402, 561);
    auto* layout = new QVBoxLayout(owner);

    QGroupBox* base = Group(owner, layout, "groupBox", "基本参数");
    // The variable g is reused for the grid of the group being filled; an earlier grid stays with
    // the box it was constructed on.
    auto* g = new QGridLayout(base);
    comboBoxBaseCell = named<QComboBox>(base, "comboBoxBaseCell");
    comboBoxBaseShowType = named<QComboBox>(base, "comboBoxBaseShowType");
    lineEditBaseLayer = named<QLineEdit>(base, "lineEditBaseLayer");
    lineEditBaseDose = named<QLineEdit>(base, "lineEditBaseDose");
    lineEditBaseNo = named<QLineEdit>(base, "lineEditBaseNo");
    g->addWidget(label(base, "引用结构:"), 0, 0);
    g->addWidget(comboBoxBaseCell, 0, 1, 1, 3);
    g->addWidget(label(base, "显示方式:"), 1, 0);
    g->addWidget(comboBoxBaseShowType, 1, 1, 1, 3);
    g->addWidget(label(base, "所在图层:"), 2, 0);
    g->addWidget(lineEditBaseLayer, 2, 1);
    g->addWidget(label(base, "剂量:", Qt::AlignRight | Qt::AlignVCenter), 2, 2);
    g->addWidget(lineEditBaseDose, 2, 3);
    g->addWidget(label(base, "位序:", Qt::AlignRight | Qt::AlignVCenter), 3, 2);
    g->addWidget(lineEditBaseNo, 3, 3);

    QGroupBox* position = Group(owner, layout, "groupBox_2", "位置参数");
    g = new QGridLayout(position);
    lineEditPosStartX = named<QLineEdit>(position, "lineEditPosStartX");
    lineEditPosStartY = named<QLineEdit>(position, "lineEditPosStartY");
    lineEditPosRowX = named<QLineEdit>(position, "lineEditPosRowX");
    lineEditPosRowY = named<QLineEdit>(position, "lineEditPosRowY");
    lineEditPosColX = named<QLineEdit>(position, "lineEditPosColX");
    lineEditPosColY = named<QLineEdit>(position, "lineEditPosColY");
    // The start position is a point and the two rows below it are direction vectors, but all three
    // share the X/Y column layout, so their edits line up.
    PointRow(g, 0, "相对起始位置:", lineEditPosStartX, lineEditPosStartY, false);
    PointRow(g, 1, "行方向向量:", lineEditPosRowX, lineEditPosRowY, true);
    PointRow(g, 2, "列方向向量:", lineEditPosColX, lineEditPosColY, true);

    QGroupBox* change = Group(owner, layout, "groupBox_3", "变换参数");
    g = new QGridLayout(change);
    checkBoxChangeSelect = named<QCheckBox>(change, "checkBoxChangeSelect");
    checkBoxChangeSelect->setText(QStringLiteral("选定"));
    lineEditChangeSelfRotate = named<QLineEdit>(change, "lineEditChangeSelfRotate");
    lineEditChangeSelfZoom = named<QLineEdit>(change, "lineEditChangeSelfZoom");
    g->addWidget(label(change, "X轴镜像:"), 0, 0);
    g->addWidget(checkBoxChangeSelect, 0, 1);
    g->addWidget(label(change, "  自旋转:"), 1, 0);
    g->addWidget(lineEditChangeSelfRotate, 1, 1);
    g->addWidget(label(change, "度"), 1, 2);
    g->addWidget(label(change, "  自缩放:"), 2, 0);
    g->addWidget(lineEditChangeSelfZoom, 2, 1);
    g->addWidget(label(change, "X"), 2, 2);
    auto* note = named<QLabel>(change, "label_26");
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    note->setText(QStringLiteral("注：此处的变换均为被引用的块在自身坐标系下的变换"));
    g->addWidget(note, 3, 0, 1, 3);

    QGroupBox* matrix = Group(owner, layout, "groupBox_4", "阵列参数");
    g = new QGridLayout(matrix);
    lineEditMatrixRow = named<QLineEdit>(matrix, "lineEditMatrixRow");
    lineEditMatrixCol = named<QLineEdit>(matrix, "lineEditMatrixCol");
    lineEditMatrixRowRange = named<QLineEdit>(matrix, "lineEditMatrixRowRange");
    lineEditMatrixColRange = named<QLineEdit>(matrix, "lineEditMatrixColRange");
    // Counts and spacings use the same grid with different columns: the counts sit in columns 1
    // and 3 of row 0, the spacings in column 2 of the rows below.
    g->addWidget(label(matrix, "  阵列数:"), 0, 0);
    g->addWidget(lineEditMatrixRow, 0, 1);
    g->addWidget(label(matrix, "行"), 0, 2);
    g->addWidget(lineEditMatrixCol, 0, 3);
    g->addWidget(label(matrix, "列"), 0, 4);
    g->addWidget(label(matrix, "  中心点间距:"), 1, 0);
    g->addWidget(label(matrix, "行间距"), 1, 1);
    g->addWidget(lineEditMatrixRowRange, 1, 2);
    g->addWidget(label(matrix, "um"), 1, 3);
    g->addWidget(label(matrix, "列间距"), 2, 1);
    g->addWidget(lineEditMatrixColRange, 2, 2);
    g->addWidget(label(matrix, "um"), 2, 3);

    // The button names match the slots on_pushButtonOk_clicked and on_pushButtonCancel_clicked.
    // bindSlots comes last, when all controls exist.
    layout->addLayout(dialogform::buttonRow(owner, {{"pushButtonOk", "确定"}, {"pushButtonCancel", "取消"}}));
    dialogform::bindSlots(owner);
}

CellReferenceWidget::CellReferenceWidget(int objectId, int cellId, QWidget* parent)
    : QWidget(parent), ui(new Form), m_iObjectID(objectId), m_iCellID(cellId)
{
    ui->setupUi(this);
    // Writes straight into the controls, hence after setupUi().
    loadDefaults();
}

// Frees the pointer record; the controls themselves go with the widget tree in the base class
// destructor.
CellReferenceWidget::~CellReferenceWidget() { delete ui; }

// Asks the kernel for the default reference of this cell and spreads the "Data" object over the
// controls. The controls are written once the text has proved usable, so a failure leaves the form
// as setupUi() built it.
void CellReferenceWidget::loadDefaults()
{
    std::string json, message;
    // On a refusal the kernel's message is shown, and the window still opens, with empty fields.
    if (!CTravineEntityOperationInterface::GetInstance()->GetDefaultCellInstanceAttribute(
            uint32_t(m_iObjectID), uint32_t(m_iCellID), json, message)) {
        ShowError(message);
        return;
    }
    // Text that does not parse yields an empty object. That case, and a text without a filled
    // "Data" object, end at the check below without a message.
    const QJsonObject top = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    const QJsonObject data = top.value(QStringLiteral("Data")).toObject();
    if (top.isEmpty() || data.isEmpty())
        return;
    // Reads keys that hold JSON strings; a missing key or one of another type gives an empty text.
    // instanceJson() sends these keys back as strings.
    auto text = [&](const char* key) { return data.value(QLatin1String(key)).toString(); };
    // Reads keys that hold JSON integers and shows them in decimal; a missing key gives "0". These
    // are the keys that instanceJson() sends through IntOf().
    auto integer = [&](const char* key) { return QString::number(data.value(QLatin1String(key)).toInteger()); };

    ui->lineEditBaseDose->setText(text("Dose"));
    ui->lineEditBaseLayer->setText(integer("LayerID"));
    ui->lineEditBaseNo->setText(integer("Order"));
    // The first name added becomes the current item, so the first cell of the list is preselected.
    for (const QJsonValue& name : data.value(QStringLiteral("CellNameArray")).toArray())
        ui->comboBoxBaseCell->addItem(name.toString());
    // The position of an item is the ShowFlag value: 0 for shapes and frame, 1 for shapes, 2 for
    // the frame. Reordering the texts would change what is sent.
    ui->comboBoxBaseShowType->addItems(
        {QStringLiteral("图形和包围框"), QStringLiteral("仅图形"), QStringLiteral("仅包围框")});
    // Has to follow addItems(), since an empty combo box cannot take an index. A missing flag
    // reads as 0 and selects the first item.
    ui->comboBoxBaseShowType->setCurrentIndex(data.value(QStringLiteral("ShowFlag")).toInt());
    m_bPick = data.value(QStringLiteral("IsPick")).toBool();
    ui->checkBoxChangeSelect->setChecked(data.value(QStringLiteral("IsMirror")).toBool());
    ui->lineEditChangeSelfRotate->setText(text("Angle"));
    ui->lineEditChangeSelfZoom->setText(text("Scale"));
    ui->lineEditPosStartX->setText(text("DesPointX"));
    ui->lineEditPosStartY->setText(text("DesPointY"));
    ui->lineEditPosRowX->setText(text("DirRowX"));
    ui->lineEditPosRowY->setText(text("DirRowY"));
    ui->lineEditPosColX->setText(text("DirColX"));
    ui->lineEditPosColY->setText(text("DirColY"));
    ui->lineEditMatrixRow->setText(integer("RowCount"));
    ui->lineEditMatrixCol->setText(integer("ColumnCount"));
    // The row spacing edit stands for IntervalX and the column spacing edit for IntervalY, here
    // and in instanceJson(); both places have to change together.
    ui->lineEditMatrixRowRange->setText(text("IntervalX"));
    ui->lineEditMatrixColRange->setText(text("IntervalY"));
}

// The counterpart of loadDefaults(): same keys, same JSON types. A layer text "7" becomes the
// number 7, while a dose text "1.0" stays the string "1.0", so the typed digits are not altered by
// a conversion to floating point.
QByteArray CellReferenceWidget::instanceJson() const
{
    QJsonObject data;
    data.insert(QStringLiteral("LayerID"), IntOf(ui->lineEditBaseLayer));
    data.insert(QStringLiteral("Dose"), ui->lineEditBaseDose->text());
    data.insert(QStringLiteral("Order"), IntOf(ui->lineEditBaseNo));
    // The index itself is the flag, so the selection "仅图形" sends 1.
    data.insert(QStringLiteral("ShowFlag"), ui->comboBoxBaseShowType->currentIndex());
    // The referenced cell is identified by its name as listed, not by a handle.
    data.insert(QStringLiteral("InstanceCellName"), ui->comboBoxBaseCell->currentText());
    data.insert(QStringLiteral("IsPick"), m_bPick);
    data.insert(QStringLiteral("IsMirror"), ui->checkBoxChangeSelect->isChecked());
    data.insert(QStringLiteral("Angle"), ui->lineEditChangeSelfRotate->text());
    data.insert(QStringLiteral("Scale"), ui->lineEditChangeSelfZoom->text());
    data.insert(QStringLiteral("DesPointX"), ui->lineEditPosStartX->text());
    data.insert(QStringLiteral("DesPointY"), ui->lineEditPosStartY->text());
    data.insert(QStringLiteral("DirRowX"), ui->lineEditPosRowX->text());
    data.insert(QStringLiteral("DirRowY"), ui->lineEditPosRowY->text());
    data.insert(QStringLiteral("DirColX"), ui->lineEditPosColX->text());
    data.insert(QStringLiteral("DirColY"), ui->lineEditPosColY->text());
    data.insert(QStringLiteral("RowCount"), IntOf(ui->lineEditMatrixRow));
    data.insert(QStringLiteral("ColumnCount"), IntOf(ui->lineEditMatrixCol));
    data.insert(QStringLiteral("IntervalX"), ui->lineEditMatrixRowRange->text());
    data.insert(QStringLiteral("IntervalY"), ui->lineEditMatrixColRange->text());
    QJsonObject top;
    // The fields sit one level down, in the same "Data" wrapper that loadDefaults() unpacks.
    top.insert(QStringLiteral("Data"), data);
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

void CellReferenceWidget::on_pushButtonOk_clicked()
{
    std::string message;
    // The two ids name the document and the cell that receives the reference; the referenced cell
    // is named inside the JSON text.
    if (!CTravineEntityOperationInterface::GetInstance()->CreateCellInstance(
            uint32_t(m_iObjectID), uint32_t(m_iCellID), instanceJson().toStdString(), message)) {
        ShowError(message);
        return;
    }
    // Sent after the kernel accepted the reference; cancelling closes the window without it.
    emit sigCellReferenceOk();
    close();
}

void CellReferenceWidget::on_pushButtonCancel_clicked() { close(); }
