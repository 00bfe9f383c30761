#include "SEMControlPanel.h"

#include "interface/SEMInterface.h"
#include "shell/DataMgr.h"

#include <QMetaObject>

namespace {

// Runs on kernel threads: only hands the event to the panel's thread. The panel removes this
// listener before it is destroyed.
class SemListener : public Travine::ITravineSEMUIEvent {
public:
    explicit SemListener(SEMControlPanel* panel) : m_panel(panel) {}
    void UpdateSEMParamEvent() override {
        QMetaObject::invokeMethod(m_panel, &SEMControlPanel::updateSEMParam, Qt::QueuedConnection);
    }

private:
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

SEMControlPanel::~SEMControlPanel() { Travine::CTravineSEMInterface::GetInstance()->SetTravineSEMUIEvent(nullptr); }

void SEMControlPanel::updateSEMParam() {
    ++m_iSemParamUpdates;
    emit syncWriteField();
}
