#pragma once
// SelectOverLayTypePanel: the small control window of the overlay workflow ("套刻设置"). The
// operator picks the overlay mode, starts and stops the workflow, steps it by hand, rescans the
// previous mask and asks for automatic centre finding. The panel keeps no workflow state: it
// writes the mode into OverlayTaskState, reads its running flag, asks the kernel to stop through
// EventDispatch and otherwise only emits signals, which the overlay panel connects. GUI thread.

#include <QWidget>

#include <memory>

namespace Ui {
class SelectOverLayTypePanel;
}

class SelectOverLayTypePanel : public QWidget {
    Q_OBJECT
public:
    explicit SelectOverLayTypePanel(QWidget* parent = nullptr);
    ~SelectOverLayTypePanel() override;

signals:
    void sigStartOvlerLay();
    void sigNextStep();
    void sigStopOverlayTask();
    void sigClosed();
    void sigScanPreMaskAndDraw();
    void sigAutoLookupCenterBtn();

public slots:
    // Enables or disables "下一步(&N)".
    void slotSetNextStepBtnEnabled(bool enabled);

private slots:
    void on_pushButtonOverLayStart_clicked();
    void on_pushButtonOverlayStop_clicked();
    void on_pushButtonNextStep_clicked();
    void on_pushButtonPreMark_clicked();
    void on_pushButtonCVMark_clicked();

protected:
    // Refused while an overlay run is in progress; otherwise reports sigClosed.
    void closeEvent(QCloseEvent* event) override;

private:
    // Writes the mode of the checked radio button (the argument is not used). Connected to the
    // three buttons by the constructor, not by name.
    void on_radioButtonAutoType_clicked(bool checked);

    std::unique_ptr<Ui::SelectOverLayTypePanel> ui;
};
