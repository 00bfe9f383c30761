/*
 * Both constructors build one form, and edit mode then fills it from its own copy of the position.
 * The form changes nothing outside itself: the confirm button emits the typed values, and whoever
 * is connected acts on them.
 */
#include "AddWorkTablePosPanel.h"

#include "ui_AddWorkTablePosPanel.h"

#include "PromptService.h"
#include "interface/StageControlInterface.h"

AddWorkTablePosPanel::AddWorkTablePosPanel(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::AddWorkTablePosPanel>()) {
    setUpForm();
    setWindowTitle(QStringLiteral("添加工件台位置"));
}

AddWorkTablePosPanel::AddWorkTablePosPanel(const Travine::StagePosition& position, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::AddWorkTablePosPanel>()), m_position(position), m_bEdit(true) {
    setUpForm();
    setWindowTitle(QStringLiteral("修改工件台位置"));
    // These calls must follow setUpForm, since setupUi creates the widgets they touch.
    m_ui->addBtn->setText(QStringLiteral("修改"));
    m_ui->NameEdit->setText(QString::fromStdString(m_position.m_strPositionName));
    m_ui->NameEdit->setEnabled(false);
    m_ui->XBox->setValue(m_position.m_dbX);
    m_ui->YBox->setValue(m_position.m_dbY);
}

AddWorkTablePosPanel::~AddWorkTablePosPanel() = default;

void AddWorkTablePosPanel::setUpForm() {
    m_ui->setupUi(this);
    setFixedSize(size());
}

void AddWorkTablePosPanel::on_addBtn_clicked() {
    const QString name = m_ui->NameEdit->text();
    if (name.isEmpty()) {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("消息框"),
                                          QStringLiteral("位置名称不能为空"));
        return;
    }
    // The signal goes out before close(), so a directly connected slot runs while the window still
    // exists.
    emit sigAddCustomPos(name, m_ui->XBox->value(), m_ui->YBox->value());
    close();
}

void AddWorkTablePosPanel::on_cancelBtn_clicked() { close(); }

// Only the boxes change here; the position read can still be edited, and it leaves the window with
// the confirm button.
void AddWorkTablePosPanel::on_GetPosBtn_clicked() {
    Travine::STRUCT_STAGE_STATE_INFO state;
    Travine::CTravineStageControlInterface::GetInstance()->GetCurrentStagePosition(&state);
    m_ui->XBox->setValue(state.m_dbCurX);
    m_ui->YBox->setValue(state.m_dbCurY);
}
