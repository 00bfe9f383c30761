#pragma once
// SEMControlPanel: the SEM panel. It shows the applied combination of magnification and main and
// sub field size, lists all combinations in a drop-down list and applies, adds, edits and deletes
// them through the SEM facade. The kernel keeps sizes in whole nanometres; the panel shows and
// takes micrometres with three decimals.
//
// It is the SEM control's listener while it lives: a change of the combinations, on whatever
// thread made it, comes back as a queued RefreshSEMParam() on the GUI thread. After it applied,
// edited or deleted a combination the panel emits syncWriteField() (relayed by DataMgr to the
// exposure panel); an add emits none. Refused operations show a warning box "警告" and leave
// the panel as it was.

#include "interface/SEMInterface.h"

#include <QWidget>

#include <cstdint>
#include <memory>

namespace Ui {
class SEMControlPanel;
}

class SEMControlPanel : public QWidget {
    Q_OBJECT
public:
    explicit SEMControlPanel(QWidget* parent = nullptr);
    ~SEMControlPanel() override;

    // Reads the kernel's combinations and rebuilds the drop-down list and the labels.
    void RefreshSEMParam();
    // The panel's copy of the kernel's list as of the last refresh.
    const Travine::SEMParam& semParam() const { return m_SEMParam; }
    // A size in micrometres as the kernel keeps it: the nearest whole nanometre (0 for a value
    // that is not finite or not positive, which the kernel refuses).
    static int32_t ToNanometres(double micrometres);

    // The listener the kernel holds, as a kernel thread holding a copy would call it.
    std::shared_ptr<Travine::ITravineSEMUIEvent> semListenerForTesting() const { return m_semListener; }

signals:
    void syncWriteField();
    void sigUpdateSEMParamEvent();

public slots:
    void on_setBtn_clicked();
    void on_addBtn_clicked();
    void on_deleteBtn_clicked();
    void on_readBtn_clicked();
    void on_scaleCombo_currentIndexChanged(int index);
    // Sizes in micrometres.
    void addScaleSizeGroup(int scale, double mainSize, double subSize);
    void editCurrentScaleSizeGroup(int scale, double mainSize, double subSize);
    void slotUpdateSEMParamEvent();

private:
    void warn(const QString& text);

    std::unique_ptr<Ui::SEMControlPanel> ui;
    Travine::SEMParam m_SEMParam;
    std::shared_ptr<Travine::ITravineSEMUIEvent> m_semListener;
};
