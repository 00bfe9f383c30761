/*
 * Builds the window that sets up a group or an array of mark fields and has the mark-field
 * interface create it. The constructor builds one form for all modes, and setCreateMode then
 * hides, relabels and fills it for the chosen mode from the interface's stored parameters. Values
 * live in m_groupParam, or in m_arrayParam when m_bArray is set, and both pass through the same
 * boxes. The create button reads the boxes back, stores the parameters first, then starts the
 * creation and emits sigRreshMarkField. setCreateMode must therefore run before the user can
 * create anything.
 */
#include "CreateTargetFieldPanel.h"

#include "NamedWidget.h"
#include "PromptService.h"
#include "interface/MarkFieldInterface.h"
#include "shell/GlobalManager.h"
#include "shell/MarkFileManage.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtDebug>

#include <algorithm>
#include <string>

using Travine::CMarkFieldInfo;
using Travine::CTravineMarkFieldInterface;

namespace {

// Upper limit of every box made by LengthBox. In array mode two of those boxes show pixel counts
// instead of lengths, so it limits the whole-image resolution as well.
constexpr double kLengthMax = 10000000.0;
// Both the range of the resolution boxes and the cap applied to stored resolutions before they are
// converted to int.
constexpr int kResolutionMax = 1000000;
// The LBC marks always start this far (um) from the field position.
constexpr float kLbcDistance = 3.0f;

CTravineMarkFieldInterface* Marks() { return CTravineMarkFieldInterface::GetInstance(); }

// The corner number is the box's caption and also the index of its entry in the parameter's Switch
// array, so the placing in the layout must follow that numbering.
QCheckBox* CornerBox(QWidget* parent, const std::string& name, int corner) {
    auto* box = NamedWidget<QCheckBox>(parent, name.c_str(), QString::number(corner));
    box->setChecked(true);
    return box;
}

// The range has to come before the value, because a new QDoubleSpinBox stops at 99.99 and would
// cut a larger start value. The box keeps its default two decimals, so 3.14159 is held as 3.14 and
// read back that way.
QDoubleSpinBox* LengthBox(QWidget* parent, const char* name, double value) {
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(0.0, kLengthMax);
    box->setValue(value);
    return box;
}

// The range comes first here too: a new QSpinBox ends at 99, and 256 would be cut to that.
QSpinBox* ResolutionBox(QWidget* parent, const char* name) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(0, kResolutionMax);
    box->setValue(256);
    return box;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text) { return NamedWidget<QLabel>(parent, name, text); }

QFrame* Line(QWidget* parent, QFrame::Shape shape) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

// The order matters: connectSlotsByName finds only children that already exist and carry their
// object names, and size() is the one setupUi has set. The mark field kind is set here so that it
// is in place before setCreateMode loads any parameters.
CreateTargetFieldPanel::CreateTargetFieldPanel(QWidget* parent) : QWidget(parent) {
    setupUi();
    QMetaObject::connectSlotsByName(this);
    setFixedSize(size());
    setWindowIcon(QApplication::windowIcon());
    Marks()->SetMarkFieldKind(GlobalManager::instance()->calibrateKind());
}

// Object names are part of the wiring: a slot such as on_createBtn_clicked is matched to the child
// called "createBtn", so renaming one without the other cuts the connection without a compile
// error.
void CreateTargetFieldPanel::setupUi() {
    setObjectName(QStringLiteral("CreateTargetFieldPanel"));
    resize(400, 423);
    auto* root = new QVBoxLayout(this);

    m_labelTip = Label(this, "label_tip", QStringLiteral("标记场的顺序和位置："));
    root->addWidget(m_labelTip);

    // LBC directions in a cross around the field position.
    m_widgetLbc = new QWidget(this);
    m_widgetLbc->setObjectName(QStringLiteral("widget_lbc"));
    auto* lbcLayout = new QVBoxLayout(m_widgetLbc);
    lbcLayout->setContentsMargins(0, 0, 0, 0);
    auto* groupLbc = NamedWidget<QGroupBox>(m_widgetLbc, "groupBox_lbc");
    auto* cross = new QGridLayout(groupLbc);
    // Numbers run counter-clockwise from the top: 0 top, 1 left, 2 bottom, 3 right.
    for (int i = 0; i < 4; ++i) m_checkLbc[i] = CornerBox(groupLbc, "checkBox_lbc" + std::to_string(i), i);
    cross->addWidget(m_checkLbc[0], 0, 1, Qt::AlignCenter);
    cross->addWidget(m_checkLbc[1], 1, 0, Qt::AlignCenter);
    cross->addWidget(m_checkLbc[3], 1, 2, Qt::AlignCenter);
    cross->addWidget(m_checkLbc[2], 2, 1, Qt::AlignCenter);
    lbcLayout->addWidget(groupLbc);
    root->addWidget(m_widgetLbc);

    // Corners of the group in a square divided by a horizontal and a vertical line.
    m_groupNormal = NamedWidget<QGroupBox>(this, "groupBox_normal");
    auto* square = new QGridLayout(m_groupNormal);
    // Numbered like the quadrants of a plane: 0 upper right, 1 upper left, 2 lower left, 3 lower
    // right. The marks take the outer cells of a 3 by 3 grid; the middle row and column belong to
    // the dividing lines.
    for (int i = 0; i < 4; ++i) m_checkCorner[i] = CornerBox(m_groupNormal, "checkBox" + std::to_string(i), i);
    square->addWidget(m_checkCorner[1], 0, 0, Qt::AlignCenter);
    square->addWidget(m_checkCorner[0], 0, 2, Qt::AlignCenter);
    square->addWidget(Line(m_groupNormal, QFrame::VLine), 0, 1, 3, 1);
    square->addWidget(Line(m_groupNormal, QFrame::HLine), 1, 0, 1, 3);
    square->addWidget(m_checkCorner[2], 2, 0, Qt::AlignCenter);
    square->addWidget(m_checkCorner[3], 2, 2, Qt::AlignCenter);
    root->addWidget(m_groupNormal);

    m_widgetMarkType = new QWidget(this);
    m_widgetMarkType->setObjectName(QStringLiteral("widget_markType"));
    auto* typeRow = new QHBoxLayout(m_widgetMarkType);
    m_checkInterior = NamedWidget<QCheckBox>(m_widgetMarkType, "checkBox_type_interior", QStringLiteral("场内"));
    m_checkBoundary = NamedWidget<QCheckBox>(m_widgetMarkType, "checkBox_type_boundary", QStringLiteral("边界"));
    m_checkAll = NamedWidget<QCheckBox>(m_widgetMarkType, "checkBox_type_all", QStringLiteral("混合"));
    // A button group is exclusive by default, which makes these check boxes behave like radio
    // buttons. It only coordinates them; their parent widget owns them.
    m_markTypeGroup = new QButtonGroup(this);
    for (QCheckBox* box : {m_checkInterior, m_checkBoundary, m_checkAll}) {
        m_markTypeGroup->addButton(box);
        typeRow->addWidget(box);
    }
    m_checkInterior->setChecked(true);
    root->addWidget(m_widgetMarkType);

    m_paramBox = NamedWidget<QGroupBox>(this, "groupBox_param");
    auto* grid = new QGridLayout(m_paramBox);
    grid->addWidget(Label(m_paramBox, "label_13", QStringLiteral("U")), 0, 1, Qt::AlignCenter);
    grid->addWidget(Label(m_paramBox, "label_14", QStringLiteral("V")), 0, 2, Qt::AlignCenter);
    m_sizeU = LengthBox(m_paramBox, "sizeU", 10.0);
    m_sizeV = LengthBox(m_paramBox, "sizeV", 10.0);
    grid->addWidget(Label(m_paramBox, "label_tab1", QStringLiteral("标记尺寸：")), 1, 0);
    grid->addWidget(m_sizeU, 1, 1);
    grid->addWidget(m_sizeV, 1, 2);
    grid->addWidget(Label(m_paramBox, "label_4", QStringLiteral("μm")), 1, 3);
    m_labelTab2 = Label(m_paramBox, "label_tab2", QStringLiteral("离中心位置："));
    m_distanceU = LengthBox(m_paramBox, "distanceU", 40.0);
    m_distanceV = LengthBox(m_paramBox, "distanceV", 40.0);
    grid->addWidget(m_labelTab2, 2, 0);
    grid->addWidget(m_distanceU, 2, 1);
    grid->addWidget(m_distanceV, 2, 2);
    grid->addWidget(Label(m_paramBox, "label_5", QStringLiteral("μm")), 2, 3);
    m_ratioU = ResolutionBox(m_paramBox, "ratioU");
    m_radioV = ResolutionBox(m_paramBox, "radioV");
    grid->addWidget(Label(m_paramBox, "label_tab3", QStringLiteral("标记分辨率：")), 3, 0);
    grid->addWidget(m_ratioU, 3, 1);
    grid->addWidget(m_radioV, 3, 2);
    grid->addWidget(Label(m_paramBox, "label_8", QStringLiteral("像素")), 3, 3);
    // This row has two uses: the centre position of the group in the other modes, and the
    // whole-image resolution in array mode, where initMarkArrayMode changes the captions.
    m_labelTab4 = Label(m_paramBox, "label_tab4", QStringLiteral("刻写场位置："));
    m_writeFieldPosU = LengthBox(m_paramBox, "writeFieldPosU", 0.0);
    m_writeFieldV = LengthBox(m_paramBox, "writeFieldV", 0.0);
    m_labelPosUm = Label(m_paramBox, "labelPosUm", QStringLiteral("μm"));
    grid->addWidget(m_labelTab4, 4, 0);
    grid->addWidget(m_writeFieldPosU, 4, 1);
    grid->addWidget(m_writeFieldV, 4, 2);
    grid->addWidget(m_labelPosUm, 4, 3);
    m_labelTab5 = Label(m_paramBox, "label_tab5", QStringLiteral("保存路径："));
    m_lineEditSaveDir = new QLineEdit(m_paramBox);
    m_lineEditSaveDir->setObjectName(QStringLiteral("lineEdit_saveDir"));
    m_btnSelectDir = NamedWidget<QPushButton>(m_paramBox, "btn_selectDir");
    m_btnSelectDir->setFixedSize(25, 25);
    m_btnSelectDir->setIcon(QIcon(QStringLiteral(":/icon/res/icon/open.jpg")));
    grid->addWidget(m_labelTab5, 5, 0);
    grid->addWidget(m_lineEditSaveDir, 5, 1, 1, 2);
    grid->addWidget(m_btnSelectDir, 5, 3);
    grid->setRowStretch(6, 1);  // spare height below the rows, not between them
    root->addWidget(m_paramBox);
    // The window has a fixed size, so this stretch takes up the height left free when a mode hides
    // some of the widgets and keeps the buttons at the bottom.
    root->addStretch(1);

    m_widgetBtn = new QWidget(this);
    m_widgetBtn->setObjectName(QStringLiteral("widget_btn"));
    auto* buttons = new QHBoxLayout(m_widgetBtn);
    m_btnGetCurUV = NamedWidget<QPushButton>(m_widgetBtn, "getCurUVBtn", QStringLiteral("当前UV位置"));
    m_btnCancel = NamedWidget<QPushButton>(m_widgetBtn, "cancelBtn", QStringLiteral("取消"));
    m_btnCreate = NamedWidget<QPushButton>(m_widgetBtn, "createBtn", QStringLiteral("创建"));
    buttons->addWidget(m_btnGetCurUV);
    buttons->addStretch(1);
    buttons->addWidget(m_btnCancel);
    buttons->addWidget(m_btnCreate);
    root->addWidget(m_widgetBtn);
}

// Meant for one call per window. Widgets hidden for one mode are not all shown again for another,
// m_bArray is set here but not cleared, and the array mode adds its signal connections on each
// call.
void CreateTargetFieldPanel::setCreateMode(int mode) {
    m_sCreateMode = int16_t(mode);
    m_widgetLbc->hide();
    m_groupNormal->show();
    m_widgetMarkType->hide();
    m_labelTab5->hide();
    m_lineEditSaveDir->hide();
    m_btnSelectDir->hide();

    QString title;
    switch (m_sCreateMode) {
        case CMarkFieldInfo::MODE_MANUAL:
            title = QStringLiteral("创建标记场组");
            for (QWidget* w : std::initializer_list<QWidget*>{m_btnGetCurUV, m_labelTab4, m_writeFieldPosU,
                                                              m_writeFieldV, m_labelPosUm})
                w->hide();
            // Without the position row the parameters need less room.
            m_paramBox->setFixedHeight(180);
            // The hidden position boxes still carry the loaded centre: showGroupParam fills them
            // and readGroupParam reads them back, so the centre stays in the parameters although
            // the user can't see it.
            Marks()->LoadMarkFieldCreateParam(&m_groupParam);
            break;
        case CMarkFieldInfo::MODE_LBC:
            title = QStringLiteral("创建lbc校正标记");
            m_groupNormal->hide();
            m_widgetLbc->show();
            Marks()->LoadMarkFieldCreateParam(&m_groupParam);
            // Replaces the loaded distance before showGroupParam fills the boxes. It is only the
            // starting value, since readGroupParam later takes whatever the distance boxes hold.
            m_groupParam.OffsetU = kLbcDistance;
            m_groupParam.OffsetV = kLbcDistance;
            break;
        case CMarkFieldInfo::MODE_MATRIX:
            title = QStringLiteral("创建标记阵列");
            // From here on the create button reads the boxes into m_arrayParam rather than
            // m_groupParam. The flag also skips showGroupParam below, which would overwrite the
            // array values just shown.
            m_bArray = true;
            Marks()->GetMarkArrayParam(&m_arrayParam);
            initMarkArrayMode();
            break;
        // Serves the automatic modes, single and multi, and also any unknown mode, for which the
        // create button later creates nothing.
        default:
            title = QStringLiteral("创建自动标记场组");
            Marks()->GetMarkFieldCreateParam(&m_groupParam);
            break;
    }
    setWindowTitle(title);
    if (!m_bArray) showGroupParam();
}

void CreateTargetFieldPanel::showGroupParam() {
    for (int i = 0; i < 4; ++i) m_checkCorner[i]->setChecked(m_groupParam.Switch[i] != 0);
    m_sizeU->setValue(m_groupParam.SizeU);
    m_sizeV->setValue(m_groupParam.SizeV);
    m_distanceU->setValue(m_groupParam.OffsetU);
    m_distanceV->setValue(m_groupParam.OffsetV);
    // The cap is applied while the value is still unsigned. A stored 3000000000 becomes 1000000;
    // converted to int first, it would turn negative and the box would show 0.
    m_ratioU->setValue(int(std::min<uint32_t>(m_groupParam.ResolutionU, kResolutionMax)));
    m_radioV->setValue(int(std::min<uint32_t>(m_groupParam.ResolutionV, kResolutionMax)));
    m_writeFieldPosU->setValue(m_groupParam.CenterU);
    m_writeFieldV->setValue(m_groupParam.CenterV);
}

// Reuses the group form for the array: the distance boxes hold the period, and the position boxes
// hold the whole-image resolution. readArrayParam must keep to the same assignment.
void CreateTargetFieldPanel::initMarkArrayMode() {
    m_labelTip->setText(QStringLiteral("标记类型:"));
    m_groupNormal->hide();
    m_widgetLbc->hide();
    m_btnGetCurUV->hide();
    m_widgetMarkType->show();
    m_labelTab5->show();
    m_lineEditSaveDir->show();
    m_btnSelectDir->show();
    m_labelPosUm->setText(QStringLiteral("像素"));
    m_labelTab2->setText(QStringLiteral("阵列周期:"));
    m_labelTab4->setText(QStringLiteral("全图分辨率:"));

    // An exclusive group keeps one box checked; an arrangement none of them names shows none.
    m_markTypeGroup->setExclusive(false);
    for (QCheckBox* box : {m_checkInterior, m_checkBoundary, m_checkAll}) box->setChecked(false);
    switch (m_arrayParam.MatrixType) {
        case 1: m_checkInterior->setChecked(true); break;
        case 2: m_checkBoundary->setChecked(true); break;
        case 3: m_checkAll->setChecked(true); break;
        default: break;
    }
    m_markTypeGroup->setExclusive(true);

    m_sizeU->setValue(m_arrayParam.MarkSizeU);
    m_sizeV->setValue(m_arrayParam.MarkSizeV);
    m_distanceU->setValue(m_arrayParam.PeriodU);
    m_distanceV->setValue(m_arrayParam.PeriodV);
    m_ratioU->setValue(int(std::min<uint32_t>(m_arrayParam.ResolutionU, kResolutionMax)));
    m_radioV->setValue(int(std::min<uint32_t>(m_arrayParam.ResolutionV, kResolutionMax)));
    m_writeFieldPosU->setValue(m_arrayParam.ImageResolutionU);
    m_writeFieldV->setValue(m_arrayParam.ImageResolutionV);
    // The whole-image resolution is a derived value, so the user may see it but not type it;
    // updateWholeResolution writes it.
    m_writeFieldPosU->setEnabled(false);
    m_writeFieldV->setEnabled(false);
    m_lineEditSaveDir->setText(QString::fromStdString(m_arrayParam.SavePath));

    // Connected only now, so that showing the stored values above recomputes nothing. Each axis
    // keeps to its own mark size, resolution and whole-image resolution.
    auto followAxis = [this](QDoubleSpinBox* sizeBox, QSpinBox* resolutionBox, QDoubleSpinBox* wholeBox,
                             float& markSize, uint32_t& resolution, float& whole) {
        // The reference captures are bound to members of m_arrayParam, not to the lambda's
        // parameters, so they stay valid after this method returns and for as long as the panel
        // lives. With this as context object, the connections end with the panel.
        connect(sizeBox, &QDoubleSpinBox::valueChanged, this, [=, this, &markSize, &resolution, &whole](double x) {
            markSize = float(x);
            updateWholeResolution(wholeBox, markSize, resolution, whole);
        });
        connect(resolutionBox, &QSpinBox::valueChanged, this, [=, this, &markSize, &resolution, &whole](int n) {
            resolution = uint32_t(n);
            updateWholeResolution(wholeBox, markSize, resolution, whole);
        });
    };
    followAxis(m_sizeU, m_ratioU, m_writeFieldPosU, m_arrayParam.MarkSizeU, m_arrayParam.ResolutionU,
               m_arrayParam.ImageResolutionU);
    followAxis(m_sizeV, m_radioV, m_writeFieldV, m_arrayParam.MarkSizeV, m_arrayParam.ResolutionV,
               m_arrayParam.ImageResolutionV);
}

// Pixels for the whole field at the resolution of one mark: the number of marks that fit along the
// axis times the pixels per mark. With a field of 100, a mark of 10 and 256 pixels this gives 100
// / 10 * 256 = 2560. The period plays no part.
void CreateTargetFieldPanel::updateWholeResolution(QDoubleSpinBox* box, float markSize, uint32_t resolution,
                                                   float& whole) {
    // A mark size of 0 would give an infinite image; keep what was there.
    if (!(markSize > 0.0f)) return;
    whole = m_arrayParam.FieldSize / markSize * float(resolution);
    // No handler is connected to this box here, so setting it starts no further calculation. The
    // box rounds to two decimals and caps at kLengthMax, and readArrayParam takes the box's value,
    // not the one in whole.
    box->setValue(whole);
}

// Counterpart of showGroupParam. The switches come from the corner boxes in every group mode; the
// LBC mode replaces them afterwards.
void CreateTargetFieldPanel::readGroupParam() {
    for (int i = 0; i < 4; ++i) m_groupParam.Switch[i] = m_checkCorner[i]->isChecked() ? 1 : 0;
    m_groupParam.OffsetU = float(m_distanceU->value());
    m_groupParam.OffsetV = float(m_distanceV->value());
    m_groupParam.SizeU = float(m_sizeU->value());
    m_groupParam.SizeV = float(m_sizeV->value());
    m_groupParam.CenterU = float(m_writeFieldPosU->value());
    m_groupParam.CenterV = float(m_writeFieldV->value());
    m_groupParam.ResolutionU = uint32_t(m_ratioU->value());
    m_groupParam.ResolutionV = uint32_t(m_radioV->value());
}

void CreateTargetFieldPanel::readArrayParam() {
    // When no box is checked, because the stored type was none of the three, MatrixType keeps its
    // loaded value.
    if (m_checkInterior->isChecked())
        m_arrayParam.MatrixType = 1;
    else if (m_checkBoundary->isChecked())
        m_arrayParam.MatrixType = 2;
    else if (m_checkAll->isChecked())
        m_arrayParam.MatrixType = 3;
    m_arrayParam.MarkSizeU = float(m_sizeU->value());
    m_arrayParam.MarkSizeV = float(m_sizeV->value());
    m_arrayParam.PeriodU = float(m_distanceU->value());
    m_arrayParam.PeriodV = float(m_distanceV->value());
    m_arrayParam.ResolutionU = uint32_t(m_ratioU->value());
    m_arrayParam.ResolutionV = uint32_t(m_radioV->value());
    m_arrayParam.ImageResolutionU = float(m_writeFieldPosU->value());
    m_arrayParam.ImageResolutionV = float(m_writeFieldV->value());
    m_arrayParam.SavePath = m_lineEditSaveDir->text().toStdString();
}

void CreateTargetFieldPanel::on_getCurUVBtn_clicked() {}

// Edits are dropped: typed values reach the mark interface only through the create button.
void CreateTargetFieldPanel::on_cancelBtn_clicked() { close(); }

// Existing marks must go first. Declining leaves them untouched and the window open; agreeing
// clears them and announces it at once, so listeners get the signal twice, after the clearing and
// after the creation.
void CreateTargetFieldPanel::on_createBtn_clicked() {
    if (!Marks()->IsMarkFieldEmpty()) {
        const QMessageBox::StandardButton answer = PromptService::instance().message(
            this, QMessageBox::Information, QStringLiteral("提示"),
            QStringLiteral("已有标记场存在，删除现在标记场并创建新标记场组吗？"), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::Yes);
        if (answer != QMessageBox::Yes) return;
        Marks()->ClearMarkField();
        emit sigRreshMarkField();
    }

    if (m_bArray)
        readArrayParam();
    else
        readGroupParam();

    bool created = false;
    switch (m_sCreateMode) {
        case CMarkFieldInfo::MODE_MANUAL:
            // Parameters are handed over before the creation call, which receives only the mode.
            // The manual and LBC modes use the Load and Save pair, the automatic modes the Get and
            // Set pair, matching what setCreateMode called.
            Marks()->SaveMarkFieldCreateParam(m_groupParam);
            created = Marks()->ManualCreateMarkField(uint16_t(m_sCreateMode));
            break;
        case CMarkFieldInfo::MODE_AUTO_SINGLE:
        case CMarkFieldInfo::MODE_AUTO_MULTI:
            Marks()->SetMarkFieldCreateParam(m_groupParam);
            // The automatic call returns a number instead of a bool; anything but 0 counts as
            // created.
            created = Marks()->AutoCreateMarkField(uint16_t(m_sCreateMode)) != 0;
            break;
        case CMarkFieldInfo::MODE_LBC:
            // Overwrites the switches readGroupParam has just taken from the corner boxes, which
            // are hidden in this mode. It has to stay after that call and before the save.
            for (int i = 0; i < 4; ++i) m_groupParam.Switch[i] = m_checkLbc[i]->isChecked() ? 1 : 0;
            Marks()->SaveMarkFieldCreateParam(m_groupParam);
            created = Marks()->ManualCreateMarkField(uint16_t(m_sCreateMode));
            break;
        case CMarkFieldInfo::MODE_MATRIX:
            Marks()->SetMarkArrayParam(m_arrayParam);
            created = Marks()->ManualCreateMarkField(uint16_t(m_sCreateMode));
            break;
        default: break;
    }
    qDebug("create write filed :%d", created ? 1 : 0);

    // Sent whatever the value of created, so a receiver should read the current marks again and
    // not take the signal as proof of success.
    emit sigRreshMarkField();
    close();
}

void CreateTargetFieldPanel::on_btn_selectDir_clicked() {
    const QString folder = PromptService::instance().existingDirectory(
        this, QStringLiteral("设置扫描图片保存路径"), ProgramDirectory() + QStringLiteral("/Image/"),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // An empty result, as after cancelling the dialog, keeps the path already entered. The chosen
    // folder reaches m_arrayParam only when the create button reads the boxes.
    if (!folder.isEmpty()) m_lineEditSaveDir->setText(folder);
}
