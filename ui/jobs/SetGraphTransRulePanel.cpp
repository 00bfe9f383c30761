/*
 * Edits the conversion rule of one drawing cell: work area, main and sub field sizes, DAC values
 * and tone. The form is built in code, filled from the kernel's JSON for the cell, and on OK
 * checked, written back to JSON and stored. The loaded document is kept in m_layerParam, so
 * settings without a field on the form travel back unchanged. When the fields are linked, an edit
 * in X or Y is copied to its partner and the steps per nanometre are worked out again. The panel
 * closes only after the kernel has accepted the rule.
 */
#include "jobs/SetGraphTransRulePanel.h"

#include "interface/EntityOperationInterface.h"
#include "shell/OperateManager.h"
#include "PromptService.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QtDebug>

#include <cmath>
#include <string>

namespace {

// The object name is set from the name argument so the field can be found by it. Fields created
// with enabled false only display a value: the operator cannot type there, while setText still
// works.
QLineEdit* lineEdit(QWidget* parent, const char* name, const char* text, bool enabled = true)
{
    auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setAlignment(Qt::AlignCenter);
    edit->setEnabled(enabled);
    return edit;
}

QLabel* text(QWidget* parent, const char* s) { return new QLabel(QString::fromUtf8(s), parent); }

QLabel* icon(QWidget* parent, const char* image)
{
    auto* label = new QLabel(parent);
    label->setMinimumSize(38, 38);
    label->setStyleSheet(QStringLiteral("image: url(:/icon/res/icon/%1);").arg(QString::fromLatin1(image)));
    return label;
}

// A kernel value shown rounded to a whole number; "0" when missing or not text.
QString rounded(const QJsonObject& object, const char* key)
{
    // The kernel sends its numbers as JSON strings, and a real JSON number falls into the "0"
    // case. The text "999999.6" is shown as "1000000".
    const QJsonValue value = object.value(QLatin1String(key));
    const double number = value.isString() ? value.toString().toDouble() : 0.0;
    return QString::number(number, 'f', 0);
}

QString textOf(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

bool isDecimal(const QString& s, double* out = nullptr)
{
    bool ok = false;
    const double value = s.trimmed().toDouble(&ok);
    if (out)
        *out = value;
    return ok && std::isfinite(value);
}

bool isPositiveNumber(const QString& s)
{
    double value = 0;
    return isDecimal(s, &value) && value > 0;
}

// Whole numbers only: "65535" passes, while "65535.0", "1e6", "0" and values beyond 64 bits are
// refused.
bool isPositiveWhole(const QString& s)
{
    bool ok = false;
    const qlonglong value = s.trimmed().toLongLong(&ok);
    return ok && value > 0;
}

// DAC counts per nanometre in fixed notation with 6 decimals; empty when the width gives no
// finite quotient (0 or not a number), never "inf" or "nan".
QString stepPerNano(const QString& dacText, const QString& widthText)
{
    // A DAC text that is no whole number counts as 0 and gives "0.000000", which firstBadField
    // refuses because a step must be above 0.
    bool ok = false;
    qlonglong dac = dacText.toLongLong(&ok);
    if (!ok)
        dac = 0;
    double width = 0;
    if (!isDecimal(widthText, &width) || width == 0)
        return QString();
    // With the form's defaults 1048575 / 1000000 gives "1.048575". Six decimals also set a lower
    // limit: 1 / 10000000 is shown as "0.000000" and then does not pass the check on OK.
    const double step = double(dac) / width;
    return std::isfinite(step) ? QString::number(step, 'f', 6) : QString();
}

void copyInto(QLineEdit* target, const QString& text)
{
    // setText does not emit textEdited, so copying X into Y does not start the handler that copies
    // Y into X.
    target->setText(text);
}

} // namespace

SetGraphTransRulePanel::SetGraphTransRulePanel(QWidget* parent) : QWidget(parent)
{
    // buildForm must come first, since loading writes into the widgets it creates.
    buildForm();
    loadLayerParam();
    linkFields();
}

SetGraphTransRulePanel::SetGraphTransRulePanel(QWidget* parent, uint32_t objectId, uint32_t cellHandle)
    : QWidget(parent), m_objectId(objectId), m_cellHandle(cellHandle)
{
    // This form works on the given cell. linkFields is not called, so X and Y are edited
    // separately here and the step fields keep the loaded text.
    buildForm();
    loadLayerParam();
}

void SetGraphTransRulePanel::buildForm()
{
    setObjectName(QStringLiteral("SetGraphTransRulePanel"));
    auto* root = new QVBoxLayout(this);

    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(text(this, "工作模式"));
    m_workMode = new QComboBox(this);
    m_workMode->setObjectName(QStringLiteral("workMode"));
    m_workMode->addItem(QStringLiteral("图形发生器V1.4"));
    modeRow->addWidget(m_workMode);
    modeRow->addWidget(text(this, "标准场分割倍数"));
    // Fixed display value: the field is disabled, showLayerParam sets 100 again, and ruleText does
    // not send it.
    m_delieveVal = lineEdit(this, "DelieveVal", "100", false);
    modeRow->addWidget(m_delieveVal);
    modeRow->addWidget(text(this, "X"));
    root->addLayout(modeRow);

    auto* work = new QGroupBox(QStringLiteral("工作区"), this);
    auto* workGrid = new QGridLayout(work);
    m_llx = lineEdit(work, "LLX", "");
    m_lly = lineEdit(work, "LLY", "");
    m_urx = lineEdit(work, "URX", "");
    m_ury = lineEdit(work, "URY", "");
    // Places two existing edits in one row with their captions. The edits are made beforehand
    // because the members must point to them.
    const auto cornerRow = [&](int row, const char* image, const char* caption, QLineEdit* x, QLineEdit* y) {
        workGrid->addWidget(icon(work, image), row, 0);
        workGrid->addWidget(text(work, caption), row, 1);
        workGrid->addWidget(text(work, "X="), row, 2);
        workGrid->addWidget(x, row, 3);
        workGrid->addWidget(text(work, "(nm)"), row, 4);
        workGrid->addWidget(text(work, " Y="), row, 5);
        workGrid->addWidget(y, row, 6);
        workGrid->addWidget(text(work, "(nm)"), row, 7);
    };
    cornerRow(0, "img_left_down.png", "左下角坐标：", m_llx, m_lly);
    cornerRow(1, "ico00003.ico", "右上角坐标：", m_urx, m_ury);
    root->addWidget(work);

    // Builds the same group for main and sub field. The suffix completes the object names, such as
    // "scanFieldX_main" and "DACY_sub", and the last four parameters are references, so the
    // widgets created here land in the members.
    const auto fieldGroup = [&](const char* title, const char* suffix, const char* size, const char* dac,
                                QLineEdit*& sx, QLineEdit*& sy, QLineEdit*& dx, QLineEdit*& dy) {
        auto* group = new QGroupBox(QString::fromUtf8(title), this);
        auto* grid = new QGridLayout(group);
        sx = lineEdit(group, (std::string("scanFieldX_") + suffix).c_str(), size);
        sy = lineEdit(group, (std::string("scanFieldY_") + suffix).c_str(), size);
        dx = lineEdit(group, (std::string("DACX_") + suffix).c_str(), dac);
        dy = lineEdit(group, (std::string("DACY_") + suffix).c_str(), dac);
        grid->addWidget(icon(group, "iconfiel.ico"), 0, 0);
        grid->addWidget(text(group, "扫描场尺寸："), 0, 1);
        grid->addWidget(text(group, "宽:"), 0, 2);
        grid->addWidget(sx, 0, 3);
        grid->addWidget(text(group, "(nm)"), 0, 4);
        grid->addWidget(text(group, "高:"), 0, 5);
        grid->addWidget(sy, 0, 6);
        grid->addWidget(text(group, "(nm)"), 0, 7);
        grid->addWidget(text(group, "DAC码值："), 1, 1);
        grid->addWidget(text(group, "宽:"), 1, 2);
        grid->addWidget(dx, 1, 3);
        grid->addWidget(text(group, "高:"), 1, 5);
        grid->addWidget(dy, 1, 6);
        root->addWidget(group);
    };
    // These defaults agree with the step texts set further down: 1048575 / 1000000 = 1.048575 for
    // the main field and 65535 / 100000 = 0.65535 for the sub field. Changing one means changing
    // the other.
    fieldGroup("主场", "main", "1000000", "1048575", m_scanFieldXMain, m_scanFieldYMain, m_dacXMain, m_dacYMain);
    fieldGroup("子场", "sub", "100000", "65535", m_scanFieldXSub, m_scanFieldYSub, m_dacXSub, m_dacYSub);

    auto* other = new QGroupBox(QStringLiteral("其他"), this);
    auto* otherGrid = new QGridLayout(other);
    const auto radioRow = [&](int row, const char* image, const char* caption, const char* yesName,
                              const char* noName, QRadioButton*& yes, QRadioButton*& no) {
        // Each yes/no pair gets its own parent widget because Qt makes radio buttons with the same
        // parent exclude each other. Placed directly in the group box, all four would allow a
        // single choice between them.
        auto* box = new QWidget(other);
        auto* boxLayout = new QHBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        yes = new QRadioButton(QStringLiteral("是"), box);
        yes->setObjectName(QString::fromLatin1(yesName));
        no = new QRadioButton(QStringLiteral("否"), box);
        no->setObjectName(QString::fromLatin1(noName));
        boxLayout->addWidget(yes);
        boxLayout->addWidget(no);
        otherGrid->addWidget(icon(other, image), row, 0);
        otherGrid->addWidget(text(other, caption), row, 1);
        otherGrid->addWidget(box, row, 2);
    };
    radioRow(0, "iconoutl.ico", "消除重叠", "outlineYes", "outlineNo", m_outlineYes, m_outlineNo);
    radioRow(1, "iconreve.ico", "黑白翻转", "reverseYes", "reverseNo", m_reverseYes, m_reverseNo);
    m_outlineYes->setChecked(true);
    // "No" cannot be picked, so the operator has no way to switch overlap removal off here.
    // ruleText does not write IsOutline from these buttons; the loaded value goes back as it came.
    m_outlineNo->setEnabled(false);
    m_reverseNo->setChecked(true);
    // Both step fields are disabled because their values are derived, not typed.
    m_imgDataUnitMain = lineEdit(other, "imgDataUnit_main", "1.048575", false);
    m_imgDataUnitSub = lineEdit(other, "imgDataUnit_sub", "0.65535", false);
    otherGrid->addWidget(icon(other, "icondata.ico"), 2, 0);
    otherGrid->addWidget(text(other, "主场图形单位："), 2, 1);
    otherGrid->addWidget(m_imgDataUnitMain, 2, 2);
    otherGrid->addWidget(text(other, "步/纳米"), 2, 3);
    otherGrid->addWidget(icon(other, "icondata.ico"), 3, 0);
    otherGrid->addWidget(text(other, "子场图形单位："), 3, 1);
    otherGrid->addWidget(m_imgDataUnitSub, 3, 2);
    otherGrid->addWidget(text(other, "步/纳米"), 3, 3);
    root->addWidget(other);

    m_toAllLayerCheck = new QCheckBox(QStringLiteral("应用到全部图层中"), this);
    m_toAllLayerCheck->setObjectName(QStringLiteral("toAllLayerCheck"));
    root->addWidget(m_toAllLayerCheck);

    auto* buttons = new QHBoxLayout;
    m_okBtn = new QPushButton(QStringLiteral("确定"), this);
    m_okBtn->setObjectName(QStringLiteral("okBtn"));
    m_cancelBtn = new QPushButton(QStringLiteral("取消"), this);
    m_cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    buttons->addStretch();
    buttons->addWidget(m_okBtn);
    buttons->addWidget(m_cancelBtn);
    root->addLayout(buttons);

    m_workMode->setCurrentIndex(0);
    setFixedSize(655, 607);
    setWindowTitle(QStringLiteral("设置转换规则"));

    connect(m_okBtn, &QPushButton::clicked, this, &SetGraphTransRulePanel::on_okBtn_clicked);
    connect(m_cancelBtn, &QPushButton::clicked, this, &SetGraphTransRulePanel::on_cancelBtn_clicked);
    connect(m_workMode, &QComboBox::currentIndexChanged, this,
            &SetGraphTransRulePanel::on_workMode_currentIndexChanged);
}

// The four main field handlers and the four sub field handlers stay within their own group: an
// edit in one group leaves the other's texts alone.
void SetGraphTransRulePanel::linkFields()
{
    // textEdited: only the user's edits, never text the panel sets itself.
    connect(m_scanFieldXMain, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onMainFieldXChanged);
    connect(m_scanFieldYMain, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onMainFieldYChanged);
    connect(m_dacXMain, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onMainFieldDACXChanged);
    connect(m_dacYMain, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onMainFieldDACYChanged);
    connect(m_scanFieldXSub, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onSubFieldXChanged);
    connect(m_scanFieldYSub, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onSubFieldYChanged);
    connect(m_dacXSub, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onSubFieldDACXChanged);
    connect(m_dacYSub, &QLineEdit::textEdited, this, &SetGraphTransRulePanel::onSubFieldDACYChanged);
}

std::pair<int, int> SetGraphTransRulePanel::targetCell() const
{
    OperateManager* shell = OperateManager::instance();
    // Both numbers must be non-zero to name a fixed cell; otherwise the active drawing is used.
    // The answer is looked up on each call, so OK addresses the cell that is active at that
    // moment.
    if (m_objectId != 0 && m_cellHandle != 0)
        return shell->findDrawCell(int(m_objectId), int(m_cellHandle));
    return shell->activeDrawCell();
}

void SetGraphTransRulePanel::loadLayerParam()
{
    const auto [objectId, cellHandle] = targetCell();
    // Without a cell the form keeps the defaults from buildForm and m_layerParam gets no data. The
    // corners are then still empty, and OK is refused until they are filled.
    if (objectId >= 0 || cellHandle >= 0) {
        std::string json;
        Travine::CTravineEntityOperationInterface::GetInstance()->GetEDFLayerParam(uint32_t(objectId), uint32_t(cellHandle),
                                                                          json);
        qDebug("GetEDFLayerParam %s", json.c_str());
        showLayerParam(QByteArray::fromStdString(json));
    }
    // Set after every load, with or without a cell; the loaded text has no say in it.
    m_toAllLayerCheck->setChecked(true);
}

void SetGraphTransRulePanel::showLayerParam(const QByteArray& json)
{
    // Kept whole for ruleText. Unreadable text gives an empty object: corners and sizes then show
    // "0" and the DAC and step fields are empty, so OK stops at the main field's X size.
    m_layerParam = QJsonDocument::fromJson(json);
    const QJsonObject p = m_layerParam.object();
    m_delieveVal->setText(QStringLiteral("100"));
    // Only true needs handling: "no" was checked by buildForm, and a false or missing value leaves
    // it so.
    if (p.value(QLatin1String("IsReverseTone")).toBool(false))
        m_reverseYes->setChecked(true);
    m_outlineYes->setChecked(p.value(QLatin1String("IsOutline")).toBool(false));
    m_scanFieldXMain->setText(rounded(p, "MainFieldSizeX"));
    m_scanFieldYMain->setText(rounded(p, "MainFieldSizeY"));
    m_scanFieldXSub->setText(rounded(p, "SubFieldSizeX"));
    m_scanFieldYSub->setText(rounded(p, "SubFieldSizeY"));
    m_llx->setText(rounded(p, "AllLayerBoxXMin"));
    m_lly->setText(rounded(p, "AllLayerBoxYMin"));
    m_urx->setText(rounded(p, "AllLayerBoxXMax"));
    m_ury->setText(rounded(p, "AllLayerBoxYMax"));
    // The kernel holds one DAC value per field, shown in both the X and the Y edit.
    m_dacXMain->setText(textOf(p, "MainFieldDAC"));
    m_dacYMain->setText(textOf(p, "MainFieldDAC"));
    m_dacXSub->setText(textOf(p, "SubFieldDAC"));
    m_dacYSub->setText(textOf(p, "SubFieldDAC"));
    m_imgDataUnitMain->setText(textOf(p, "MFStepPerNano"));
    m_imgDataUnitSub->setText(textOf(p, "SFStepPerNano"));
}

QByteArray SetGraphTransRulePanel::ruleText() const
{
    // Starts from a copy of the loaded object, so keys the form does not know survive the round
    // trip; the inserts below replace those it does.
    QJsonObject rule = m_layerParam.object();
    // The box is read under the AllLayerBox names but sent under the LayerBox names. Removing the
    // old keys keeps the loaded box from travelling next to the edited one.
    for (const char* key : {"AllLayerBoxXMin", "AllLayerBoxYMin", "AllLayerBoxXMax", "AllLayerBoxYMax"})
        rule.remove(QLatin1String(key));
    // Numbers are sent as the text in the fields, the same string form that showLayerParam reads.
    // Corners and sizes were rounded for display, so a loaded "100.4" goes back as "100" even when
    // nobody edited it.
    rule.insert(QStringLiteral("LayerBoxXMin"), m_llx->text());
    rule.insert(QStringLiteral("LayerBoxYMin"), m_lly->text());
    rule.insert(QStringLiteral("LayerBoxXMax"), m_urx->text());
    rule.insert(QStringLiteral("LayerBoxYMax"), m_ury->text());
    rule.insert(QStringLiteral("IsReverseTone"), m_reverseYes->isChecked());
    rule.insert(QStringLiteral("MainFieldSizeX"), m_scanFieldXMain->text());
    rule.insert(QStringLiteral("MainFieldSizeY"), m_scanFieldYMain->text());
    // Only the X edit is sent, for the sub field below as well. With linked fields Y holds the
    // same text after any edit.
    rule.insert(QStringLiteral("MainFieldDAC"), m_dacXMain->text());
    rule.insert(QStringLiteral("SubFieldSizeX"), m_scanFieldXSub->text());
    rule.insert(QStringLiteral("SubFieldSizeY"), m_scanFieldYSub->text());
    rule.insert(QStringLiteral("SubFieldDAC"), m_dacXSub->text());
    rule.insert(QStringLiteral("MFStepPerNano"), m_imgDataUnitMain->text());
    rule.insert(QStringLiteral("SFStepPerNano"), m_imgDataUnitSub->text());
    rule.insert(QStringLiteral("IsAllParamSame"), m_toAllLayerCheck->isChecked());
    return QJsonDocument(rule).toJson(QJsonDocument::Indented);
}

// Returns the first field that fails, so on_okBtn_clicked can put the focus there, or null when
// all pass. The order is work area, main field, sub field, then the derived steps.
QLineEdit* SetGraphTransRulePanel::firstBadField() const
{
    // Corners only have to be numbers; zero and negative coordinates are allowed, and the two
    // corners are not compared with each other.
    for (QLineEdit* corner : {m_llx, m_lly, m_urx, m_ury})
        if (!isDecimal(corner->text()))
            return corner;
    for (QLineEdit* size : {m_scanFieldXMain, m_scanFieldYMain})
        if (!isPositiveNumber(size->text()))
            return size;
    // The Y edit is not tested because ruleText does not send it.
    if (!isPositiveWhole(m_dacXMain->text()))
        return m_dacXMain;
    for (QLineEdit* size : {m_scanFieldXSub, m_scanFieldYSub})
        if (!isPositiveNumber(size->text()))
            return size;
    if (!isPositiveWhole(m_dacXSub->text()))
        return m_dacXSub;
    // The operator cannot type into these, but they can be empty or "0.000000" after a
    // calculation, or empty when the kernel sent no text.
    for (QLineEdit* step : {m_imgDataUnitMain, m_imgDataUnitSub})
        if (!isPositiveNumber(step->text()))
            return step;
    return nullptr;
}

void SetGraphTransRulePanel::on_okBtn_clicked()
{
    if (QLineEdit* bad = firstBadField()) {
        bad->setFocus();
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("参数不正确"));
        return;
    }
    const QByteArray rule = ruleText();
    const auto [objectId, cellHandle] = targetCell();
    // Stays false when there is no cell, so that case and a refusal by the kernel end in the same
    // message.
    bool stored = false;
    if (objectId >= 0 || cellHandle >= 0) {
        qDebug("SetEDFLayerParam %s", rule.constData());
        stored = Travine::CTravineEntityOperationInterface::GetInstance()->SetEDFLayerParam(
            uint32_t(objectId), uint32_t(cellHandle), rule.toStdString());
    }
    if (!stored) {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("设置转换规则失败"));
        // The panel stays open with the operator's input, so OK can be tried again.
        return;
    }
    // Only a panel with a non-zero object id reports the stored rule. The signal goes out before
    // closing and carries exactly the text the kernel was given.
    if (m_objectId != 0)
        emit sigOk(rule);
    close();
}

void SetGraphTransRulePanel::on_cancelBtn_clicked() { close(); }

void SetGraphTransRulePanel::on_workMode_currentIndexChanged(int index) { qDebug("index %d", index); }

// The copy must come before the update, because the step is worked out from the X edits alone;
// after an edit in Y, X would otherwise still hold the old text. Typing 500000 as main width sets
// the height to 500000 and, with DAC 1048575, the step to "2.097150".
void SetGraphTransRulePanel::onMainFieldXChanged(const QString& s) { copyInto(m_scanFieldYMain, s); updateMainStepPerNano(); }
void SetGraphTransRulePanel::onMainFieldYChanged(const QString& s) { copyInto(m_scanFieldXMain, s); updateMainStepPerNano(); }
void SetGraphTransRulePanel::onMainFieldDACXChanged(const QString& s) { copyInto(m_dacYMain, s); updateMainStepPerNano(); }
void SetGraphTransRulePanel::onMainFieldDACYChanged(const QString& s) { copyInto(m_dacXMain, s); updateMainStepPerNano(); }
// Same scheme for the sub field: width 50000 with DAC 65535 gives the step "1.310700".
void SetGraphTransRulePanel::onSubFieldXChanged(const QString& s) { copyInto(m_scanFieldYSub, s); updateSubStepPerNano(); }
void SetGraphTransRulePanel::onSubFieldYChanged(const QString& s) { copyInto(m_scanFieldXSub, s); updateSubStepPerNano(); }
void SetGraphTransRulePanel::onSubFieldDACXChanged(const QString& s) { copyInto(m_dacYSub, s); updateSubStepPerNano(); }
void SetGraphTransRulePanel::onSubFieldDACYChanged(const QString& s) { copyInto(m_dacXSub, s); updateSubStepPerNano(); }

void SetGraphTransRulePanel::updateMainStepPerNano()
{
    // A width that is 0 or half typed, such as "-", clears the step field instead of leaving the
    // old value, and OK is refused while it is empty.
    m_imgDataUnitMain->setText(stepPerNano(m_dacXMain->text(), m_scanFieldXMain->text()));
}

void SetGraphTransRulePanel::updateSubStepPerNano()
{
    m_imgDataUnitSub->setText(stepPerNano(m_dacXSub->text(), m_scanFieldXSub->text()));
}
