/*
 * Builds a form whose buttons pass one switch state or one file path to the nonlinear-calibration
 * facade. The two send slots work alike: each calls the facade with a place for a reason, and a
 * false result goes to refused, which shows it. No state is kept beyond the widgets, so what is
 * sent is what the form shows at the click. Slots are found by object name, which ties the names
 * given in setupUi to the slot names.
 */
#include "NonlinearFieldAdjustPanel.h"

#include "NamedWidget.h"

#include "PromptService.h"
#include "interface/NonlinearCalibrationInterface.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

using Travine::CTravineNonlinearCalibrationInterface;

namespace {

QRadioButton* Radio(QWidget* parent, const char* name, const QString& text, bool checked) {
    auto* radio = NamedWidget<QRadioButton>(parent, name, text);
    radio->setChecked(checked);
    return radio;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text) {
    return NamedWidget<QLabel>(parent, name, text);
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
    return NamedWidget<QPushButton>(parent, name, text);
}

}  // namespace

NonlinearFieldAdjustPanel::NonlinearFieldAdjustPanel(QWidget* parent) : QWidget(parent) {
    setupUi();
    // Needs the children setupUi has just named; a renamed button, such as sendBtn, would no
    // longer reach on_sendBtn_clicked.
    QMetaObject::connectSlotsByName(this);
    setFixedSize(400, 178);
    // Without a parent the panel keeps the title from setupUi and there is no window to rename.
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("非线性场校准参数设置"));
}

void NonlinearFieldAdjustPanel::setupUi() {
    setObjectName(QStringLiteral("NonlinearFieldAdjustPanel"));
    setWindowTitle(QStringLiteral("NonlinearFieldAdjustPanel"));
    auto* root = new QVBoxLayout(this);

    // The four switches share the group as parent, so they form one exclusive set.
    auto* group = NamedWidget<QGroupBox>(this, "groupBox", QStringLiteral("开关"));
    auto* switches = new QGridLayout(group);
    switches->addWidget(Label(group, "label", QStringLiteral("非线性校准：")), 0, 0);
    m_nolinearOpen = Radio(group, "nolinearOpen", QStringLiteral("开"), false);
    switches->addWidget(m_nolinearOpen, 0, 1);
    switches->addWidget(Radio(group, "nolinearClose", QStringLiteral("关"), false), 0, 2);
    switches->addWidget(Label(group, "label_2", QStringLiteral("动态聚焦：")), 1, 0);
    // Checked at the start, and as part of the same set it leaves nolinearOpen unchecked: a send
    // before any click sends off.
    switches->addWidget(Radio(group, "dynamicOpen", QStringLiteral("开"), true), 1, 1);
    switches->addWidget(Radio(group, "dynamicClose", QStringLiteral("关"), false), 1, 2);
    // Spans both switch rows in column 3.
    switches->addWidget(Button(group, "sendBtn", QStringLiteral("发送")), 0, 3, 2, 1);
    root->addWidget(group);

    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(Label(this, "label_4", QStringLiteral("选择文件")));
    m_fileEdit = new QLineEdit(this);
    m_fileEdit->setObjectName(QStringLiteral("fileEdit"));
    fileRow->addWidget(m_fileEdit, 1);
    fileRow->addWidget(Button(this, "selectBtn", QStringLiteral("选择")));
    fileRow->addWidget(Button(this, "fileSendBtn", QStringLiteral("发送")));
    root->addLayout(fileRow);

    // A second exclusive set of its own parent row.
    auto* stigmator = new QWidget(this);
    auto* stigmatorRow = new QHBoxLayout(stigmator);
    stigmatorRow->setContentsMargins(0, 0, 0, 0);
    stigmatorRow->addWidget(Label(stigmator, "label_3", QStringLiteral("消像散：")));
    stigmatorRow->addWidget(Radio(stigmator, "anaOpen", QStringLiteral("开"), false));
    stigmatorRow->addWidget(Radio(stigmator, "anaClose", QStringLiteral("关"), false));
    stigmatorRow->addStretch(1);
    root->addWidget(stigmator);
}

// The reason is read as UTF-8, so callers must pass it in that encoding.
void NonlinearFieldAdjustPanel::refused(const QString& what, const std::string& reason) {
    PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                      what + QStringLiteral("未发送：") + QString::fromStdString(reason));
}

void NonlinearFieldAdjustPanel::on_sendBtn_clicked() {
    std::string reason;
    // Asks nolinearOpen alone: checking any other button of its set clears it and makes this send
    // off.
    if (!CTravineNonlinearCalibrationInterface::GetInstance()->SendNonlinearCalibration(m_nolinearOpen->isChecked(),
                                                                                        &reason))
        refused(QStringLiteral("非线性校准开关"), reason);
}

void NonlinearFieldAdjustPanel::on_selectBtn_clicked() {
    // The one argument fills both places of the filter pattern, giving "txt(*.txt)".
    const QString path = PromptService::instance().openFileName(
        this, QStringLiteral("打开%1文件").arg(QStringLiteral("txt")), QString(),
        QStringLiteral("%1(*.%1)").arg(QStringLiteral("txt")));
    if (!path.isEmpty()) m_fileEdit->setText(path);
}

void NonlinearFieldAdjustPanel::on_fileSendBtn_clicked() {
    // Stops an empty path before it reaches the facade. Text typed by hand is passed on as it is,
    // since the edit is not limited to paths chosen in the dialog.
    if (m_fileEdit->text().isEmpty()) {
        refused(QStringLiteral("非线性校准网格"), "未选择文件");
        return;
    }
    std::string reason;
    if (!CTravineNonlinearCalibrationInterface::GetInstance()->NonlinearCalibration(m_fileEdit->text().toStdString(),
                                                                                    &reason))
        refused(QStringLiteral("非线性校准网格"), reason);
}
