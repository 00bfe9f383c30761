#pragma once
// ExposureSettingPanel: the exposure panel ("曝光控制"). It shows the kernel's exposure
// parameters, opens the calculator, layer selection and time estimate, starts single-field
// exposures and sends loop-exposure parameters from a technology file.
//
// It is the event relay's exposure listener while it lives (its single-field exposures pass
// requester false). The relay calls it on kernel threads; the callbacks only convert and emit
// signals, and every widget is touched in the slots on the GUI thread. The destructor removes
// the registration first, which waits for a running delivery.
//
// A start may hold several jobs (one per checked layer), each ending with its own "曝光结束":
// the progress window follows the whole start and is finished by the end tip after which the
// kernel holds no job of it (judged when the kernel raises the tip, so a late queued tip cannot
// make an earlier end look like the last). "曝光停止" or "曝光失败：..." drops the rest of the start and always
// finishes the window. A start the kernel takes gets a new window: the window of an earlier run
// closes with its closing message, so no message of that run can close the new run's window. A
// start the kernel refuses shows "曝光失败：" and the kernel's reason, unless a running
// exposure's window is up (the reason, a start while running, is a tip in it).
//
// Technology files lie in System/Exposure/Technology under the program folder, one table each
// (readTechnologyTable). Numbers are read in the C locale whatever the process locale is.

#include "exposure/ExposureControl.h"
#include "exposure/ExposureProgressWidget.h"
#include "jobs/EDFProgressPanel.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class OperateManager;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;


using TechnologyTable = std::vector<std::vector<double>>;

enum class TechnologyRead { Ok, Missing, Damaged };

// Reads one technology file: blank lines skipped, the first counted line the header (its first
// cell stored as 0), the second skipped, the rest aperture rows. A cell that is not a finite
// number counts as 0. Damaged: unreadable, binary (a NUL byte), a line longer than
// kTechnologyMaxLineBytes, more than kTechnologyMaxCells cells in a line, more than
// kTechnologyMaxRows aperture rows, or a table with fewer than two rows or a header of one cell.
// A file past the limits is never read whole.
inline constexpr int kTechnologyMaxCells = 255;
inline constexpr int kTechnologyMaxRows = 254;
inline constexpr qint64 kTechnologyMaxLineBytes = 64 * 1024;
TechnologyRead readTechnologyTable(const QString& path, TechnologyTable& table);

class ExposureSettingPanel : public QWidget, public Travine::ITravineExposureUIEvent {
    Q_OBJECT
public:
    // The operation manager is taken here (GUI thread); null means OperateManager::instance().
    explicit ExposureSettingPanel(QWidget* parent = nullptr, OperateManager* operate = nullptr);
    ~ExposureSettingPanel() override;

    virtual void ExposureResultEvent(bool abSuccess);

    // Relay callbacks (any thread): convert and emit.
    void ExposureUIParamUpdateEvent() override;
    void TRV2EDFOverEvent() override;
    void ExposureTipEvent(const std::string& tip) override;
    void ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex, int32_t elementNum,
                               int32_t elementIndex, int16_t colNum, int16_t rowNum, int16_t currentRow,
                               int16_t currentCol) override;
    void ExposureFieldChangeEvent(int a, int b, int c, int d) override;
    void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                           bool allStatistics, int percent, int current, int maximum) override;

    bool loadTechnologyFileList();
    bool loadTechnologyFile(const QString& name);
    static QString technologyFolder();

    // State for the owner and tests.
    bool loopMode() const { return m_bLoopMode; }
    const std::optional<QStringList>& technologyNames() const { return m_techNames; }
    const std::optional<TechnologyTable>& technologyTable() const { return m_techTable; }
    int apertureRow() const { return m_iApertureRow; }
    int voltageColumn() const { return m_iVoltageColumn; }
    ExposureProgressWidget* progressWindow() const { return m_pProgress.data(); }
    EDFProgressPanel* edfProgressPanel() const { return m_pEdfPanel; }
    // The write-field size as last read.
    double writeFieldSize() const { return m_dbWriteFieldSize; }

public slots:
    void on_controlExpBtn_clicked();
    void on_pushButtonCompute_clicked();
    void on_pushButtonTime_clicked();
    void on_pushButtonExposureLayer_clicked();
    void updateUI();
    virtual void onWriteFieldChanged();
    void progressClosed();
    void onGroupBoxCircleToggled(bool checked);
    void onGroupBoxNoCircleToggled(bool checked);
    void onTechFileChanged(int index);
    void onApertureChanged(int index);
    void onVoltageChanged(int index);
    void slotExposureUIParamUpdateEvent();
    void slotTRV2EDFOverEvent();
    void slotExposureResultEvent(bool abSuccess);
    // jobsLeft: the kernel still held a job of the start when it raised the tip.
    virtual void slotExposureTipEvent(const QString& astrTip, bool jobsLeft);
    void slotExposureProgressEvent(short asFileNum, short asFileIndex, short asTXNum, short asTXIndex,
                                   long asElementNum, long asElementIndex, short sRows, short sCols,
                                   short sRowIndex, short sColIndex);
    void slotEDFExportMsgEvent(const QByteArray& progressMsg, const QByteArray& subMsg, const QByteArray& subFlag,
                               bool allStatistics, int percent, int current, int maximum);
    void slotEDFProgressPanelClosed();

signals:
    void sigExposureUIParamUpdateEvent();
    void sigTRV2EDFOverEvent();
    void sigExposureResultEvent(bool abSuccess);
    void sigExposureTipEvent(const QString& astrTip, bool jobsLeft);
    void sigExposureProgressEvent(short asFileNum, short asFileIndex, short asTXNum, short asTXIndex,
                                  long asElementNum, long asElementIndex, short sRows, short sCols, short sRowIndex,
                                  short sColIndex);
    void sigEDFExportMsgEvent(const QByteArray& progressMsg, const QByteArray& subMsg, const QByteArray& subFlag,
                              bool allStatistics, int percent, int current, int maximum);
    void sigEDFExportMsg(const QByteArray& progressMsg, const QByteArray& subMsg, const QByteArray& subFlag,
                         bool allStatistics, int percent, int current, int maximum);

private:
    void setupForm();
    void fitForm();
    void info(QWidget* parent, const QString& text);
    void openDialog(QWidget* dialog);
    // A new progress window for the panel's run (ExposureProgressWidget::open).
    void openProgressWindow();
    // Closes the window of an earlier run, which then tells the panel nothing more.
    void retireProgressWindow();

public:
    // The form's objects (names as in the form).
    QGroupBox* groupBoxArea = nullptr;
    QDoubleSpinBox* areaStepVal = nullptr;
    QSpinBox* areaPixVal = nullptr;
    QDoubleSpinBox* areaStopVal = nullptr;
    QGroupBox* groupBoxLine = nullptr;
    QDoubleSpinBox* lineStepVal = nullptr;
    QDoubleSpinBox* lineStopTimeVal = nullptr;
    QGroupBox* groupBoxDot = nullptr;
    QDoubleSpinBox* dotStopVal = nullptr;
    QLineEdit* writeFieldSizeVal = nullptr;
    QGroupBox* groupBoxCircle = nullptr;
    QComboBox* comboBoxTechFile = nullptr;
    QCheckBox* checkBoxSeriesCircle = nullptr;
    QCheckBox* checkBoxParallelCircle = nullptr;
    QComboBox* comboBoxAperture = nullptr;
    QComboBox* comboBoxVoltage = nullptr;
    QSpinBox* spinBoxCircleCount = nullptr;
    QDoubleSpinBox* doubleSpinBoxOverlap = nullptr;
    QDoubleSpinBox* doubleSpinBoxCircleDwellTime = nullptr;
    QPushButton* pushButtonCompute = nullptr;
    QPushButton* pushButtonExposureLayer = nullptr;
    QPushButton* pushButtonTime = nullptr;
    QPushButton* controlExpBtn = nullptr;

private:
    OperateManager* m_pOperate = nullptr;
    QPointer<ExposureProgressWidget> m_pProgress;
    bool m_bLoopMode = false;
    std::optional<QStringList> m_techNames;
    std::optional<TechnologyTable> m_techTable;
    int m_iApertureRow = 1;
    int m_iVoltageColumn = 1;
    QPointer<EDFProgressPanel> m_pEdfPanel;
    double m_dbWriteFieldSize = 0.0;
};
