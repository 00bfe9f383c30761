#include "SEMControlPanel.h"

#include "AddScaleSizePanel.h"
#include "PromptService.h"
#include "shell/DataMgr.h"

#include "ui_SEMControlPanel.h"

#include <QDebug>
#include <QSignalBlocker>

#include <cmath>
#include <limits>
#include <mutex>

namespace {

// Runs on whatever thread changed the combinations: only emits the panel's signal, which is
// queued to the GUI thread. The kernel calls a copy of the listener without its own lock, so a
// call may still arrive after the panel removed it: the panel detaches itself first, under the
// same mutex a call holds while it posts.
class SemListener : public Travine::ITravineSEMUIEvent {
public:
    explicit SemListener(SEMControlPanel* panel) : m_panel(panel) {}
    void UpdateSEMParamEvent() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_panel) emit m_panel->sigUpdateSEMParamEvent();
    }
    void Detach() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_panel = nullptr;
    }

private:
    std::mutex m_mutex;
    SEMControlPanel* m_panel;
};

double Micrometres(int32_t nanometres) { return nanometres / 1000.0; }

QString ComboText(const Travine::SEMItem& item) {
    return QString::asprintf("%dX | 主场 %.3fμm | 子场 %.3fμm", item.Magnification,
                             Micrometres(item.MainWriteFieldSize), Micrometres(item.SubWriteFieldSize));
}

Travine::CTravineSEMInterface* Sem() { return Travine::CTravineSEMInterface::GetInstance(); }

// A dialog for one combination as the panel opens it: no parent, deleted when closed, shown by
// the prompt service (modal to the main window, never to the exposure's progress window).
AddScaleSizePanel* OpenScaleSizeDialog(const QString& title) {
    auto* dialog = new AddScaleSizePanel(nullptr);
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

}  // namespace

SEMControlPanel::SEMControlPanel(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::SEMControlPanel>()), m_semListener(std::make_shared<SemListener>(this)) {
    Sem()->SetTravineSEMUIEvent(m_semListener);
    ui->setupUi(this);
    setFixedSize(size());
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("SEM控制 "));
    ui->setBtn->setText(QStringLiteral("应用组合"));
    ui->readBtn->setText(QStringLiteral("编辑组合"));
    ui->sizeVal->setWordWrap(true);
    RefreshSEMParam();
    connect(this, &SEMControlPanel::syncWriteField, DataMgr::instance(), &DataMgr::recvWriteField);
    connect(this, &SEMControlPanel::sigUpdateSEMParamEvent, this, &SEMControlPanel::slotUpdateSEMParamEvent,
            Qt::QueuedConnection);
}

SEMControlPanel::~SEMControlPanel() {
    Sem()->SetTravineSEMUIEvent(nullptr);
    // A kernel call already past its copy of the listener either posted before this point (the
    // event dies with the panel) or finds the panel detached.
    static_cast<SemListener*>(m_semListener.get())->Detach();
    disconnect();
}

int32_t SEMControlPanel::ToNanometres(double micrometres) {
    const double nm = std::round(micrometres * 1000.0);
    if (!std::isfinite(nm) || nm <= 0.0) return 0;
    if (nm >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(nm);
}

void SEMControlPanel::RefreshSEMParam() {
    Travine::SEMParam param;
    Sem()->ReadSEMParam(&param);
    m_SEMParam = param;
    qDebug() << "RefreshSEMParam() index: " << param.m_iCursorNumber;
    qDebug() << "RefreshSEMParam() param.m_SEMItemArray.size()(): " << param.m_SEMItemArray.size();

    const int count = int(param.m_SEMItemArray.size());
    const int index = param.m_iCursorNumber;
    const bool applied = index >= 0 && index < count;
    {
        const QSignalBlocker blocker(ui->scaleCombo);
        ui->scaleCombo->clear();
        for (const Travine::SEMItem& item : param.m_SEMItemArray) ui->scaleCombo->addItem(ComboText(item));
        if (applied) ui->scaleCombo->setCurrentIndex(index);
    }
    if (applied) {
        const Travine::SEMItem& item = param.m_SEMItemArray[size_t(index)];
        ui->scaleLab->setText(QString::asprintf("%dX", item.Magnification));
        ui->sizeVal->setText(QString::asprintf("主场 %.3fμm\n子场 %.3fμm", Micrometres(item.MainWriteFieldSize),
                                               Micrometres(item.SubWriteFieldSize)));
    } else {
        ui->scaleLab->setText(QStringLiteral("--"));
        ui->sizeVal->setText(QStringLiteral("--"));
    }
}

void SEMControlPanel::warn(const QString& text) {
    PromptService::instance().message(nullptr, QMessageBox::Warning, QStringLiteral("警告"), text);
}

void SEMControlPanel::on_setBtn_clicked() {
    const int index = ui->scaleCombo->currentIndex();
    if (index < 0) {
        warn(QStringLiteral("当前没有选择组合, 请先添加组合"));
        return;
    }
    if (!Sem()->SetSEMParam(index)) {
        warn(QStringLiteral("应用组合失败"));
        return;
    }
    RefreshSEMParam();
    emit syncWriteField();
}

void SEMControlPanel::on_addBtn_clicked() {
    AddScaleSizePanel* dialog = OpenScaleSizeDialog(QStringLiteral("添加组合"));
    connect(dialog, &AddScaleSizePanel::sigSaveScaleSize, this, &SEMControlPanel::addScaleSizeGroup);
    PromptService::instance().showModalWindow(dialog);
}

void SEMControlPanel::addScaleSizeGroup(int scale, double mainSize, double subSize) {
    const int32_t mainNm = ToNanometres(mainSize);
    const int32_t subNm = ToNanometres(subSize);
    if (!Sem()->AddScaleSizeGroup(mainNm, subNm, scale)) {
        warn(QStringLiteral("添加组合失败，可能已存在相同组合"));
        return;
    }
    RefreshSEMParam();
    // The new entry is shown until the queued refresh of the kernel's notice selects the
    // applied one again.
    const auto& items = m_SEMParam.m_SEMItemArray;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].Magnification == scale && items[i].MainWriteFieldSize == mainNm &&
            items[i].SubWriteFieldSize == subNm) {
            ui->scaleCombo->setCurrentIndex(int(i));
            break;
        }
    }
}

void SEMControlPanel::on_readBtn_clicked() {
    Travine::SEMParam param;
    Sem()->ReadSEMParam(&param);
    const int index = param.m_iCursorNumber;
    if (index < 0 || index >= int(param.m_SEMItemArray.size())) {
        warn(QStringLiteral("当前没有可编辑的应用组合"));
        return;
    }
    const Travine::SEMItem& item = param.m_SEMItemArray[size_t(index)];
    AddScaleSizePanel* dialog = OpenScaleSizeDialog(QStringLiteral("编辑组合"));
    dialog->setScaleSize(item.Magnification, Micrometres(item.MainWriteFieldSize), Micrometres(item.SubWriteFieldSize));
    connect(dialog, &AddScaleSizePanel::sigSaveScaleSize, this, &SEMControlPanel::editCurrentScaleSizeGroup);
    PromptService::instance().showModalWindow(dialog);
}

void SEMControlPanel::editCurrentScaleSizeGroup(int scale, double mainSize, double subSize) {
    if (!Sem()->EditScaleSizeGroup(ToNanometres(mainSize), ToNanometres(subSize), scale)) {
        warn(QStringLiteral("编辑组合失败，可能已存在相同组合"));
        return;
    }
    RefreshSEMParam();
    emit syncWriteField();
}

void SEMControlPanel::on_deleteBtn_clicked() {
    const QMessageBox::StandardButton answer = PromptService::instance().message(
        nullptr, QMessageBox::Information, QStringLiteral("询问"), QStringLiteral("确定删除当前选择的组合吗？"),
        QMessageBox::Ok | QMessageBox::Cancel);
    if (answer != QMessageBox::Ok) return;
    if (m_SEMParam.m_SEMItemArray.size() <= 1) {
        warn(QStringLiteral("当前仅剩唯一组合不可删除"));
        return;
    }
    if (!Sem()->DeleteScaleSizeGroup(ui->scaleCombo->currentIndex())) {
        warn(QStringLiteral("删除组合失败"));
        return;
    }
    RefreshSEMParam();
    emit syncWriteField();
}

void SEMControlPanel::on_scaleCombo_currentIndexChanged(int index) {
    // Choosing an entry changes nothing until "应用组合".
    (void)index;
}

void SEMControlPanel::slotUpdateSEMParamEvent() { RefreshSEMParam(); }
