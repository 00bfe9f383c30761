#include "SEMControlPanel.h"

#include "interface/SEMInterface.h"
#include "shell/DataMgr.h"

#include <QMetaObject>

#include <mutex>

namespace {

// Runs on kernel threads: only hands the event to the panel's thread. The kernel calls a copy
// of the listener without its own lock, so a call may still arrive after the panel removed it:
// the panel detaches itself first, under the same mutex a call holds while it posts.
class SemListener : public Travine::ITravineSEMUIEvent {
public:
    explicit SemListener(SEMControlPanel* panel) : m_panel(panel) {}
    void UpdateSEMParamEvent() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_panel)
            QMetaObject::invokeMethod(m_panel, &SEMControlPanel::updateSEMParam, Qt::QueuedConnection);
    }
    void Detach() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_panel = nullptr;
    }

private:
    std::mutex m_mutex;
    SEMControlPanel* m_panel;
};

}  // namespace

SEMControlPanel::SEMControlPanel(QWidget* parent)
    : QWidget(parent), m_semListener(std::make_shared<SemListener>(this)) {
    setObjectName(QStringLiteral("SEMControlPanel"));
    resize(360, 260);
    connect(this, &SEMControlPanel::syncWriteField, DataMgr::instance(), &DataMgr::recvWriteField);
    Travine::CTravineSEMInterface::GetInstance()->SetTravineSEMUIEvent(m_semListener);
}

SEMControlPanel::~SEMControlPanel() {
    // Posted events die with the panel; a call already past the check has posted its event.
    static_cast<SemListener*>(m_semListener.get())->Detach();
    Travine::CTravineSEMInterface::GetInstance()->SetTravineSEMUIEvent(nullptr);
}

void SEMControlPanel::updateSEMParam() {
    ++m_iSemParamUpdates;
    emit syncWriteField();
}
