#pragma once
// SEMControlPanel: the SEM panel (magnification and field-size combinations). It is the SEM
// control's listener while it lives; a change of the combinations reaches updateSEMParam() on
// the GUI thread, which also announces a possible field-size change through syncWriteField
// (connected to DataMgr, which hands it on to the exposure panel).

#include <QWidget>

#include <memory>

namespace Travine {
class ITravineSEMUIEvent;
}

class SEMControlPanel : public QWidget {
    Q_OBJECT
public:
    explicit SEMControlPanel(QWidget* parent = nullptr);
    ~SEMControlPanel() override;

    int semParamUpdates() const { return m_iSemParamUpdates; }
    // The listener the kernel holds, as a kernel thread holding a copy would call it.
    std::shared_ptr<Travine::ITravineSEMUIEvent> semListenerForTesting() const { return m_semListener; }

signals:
    void syncWriteField();

public slots:
    // The combinations or the current one changed.
    void updateSEMParam();

private:
    std::shared_ptr<Travine::ITravineSEMUIEvent> m_semListener;
    int m_iSemParamUpdates = 0;
};
