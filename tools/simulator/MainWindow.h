#pragma once
// The simulator's window and the owner of the simulated machine: stage, scan source, exposure
// model and both TCP peers. Server controls with Start/Stop and "Save config", the TRV speed
// factor, the parameter echo, the dwell table, the "Scan" and "Exposure" pages and the log.
// Everything runs on the GUI thread.

#include "ExposureModel.h"
#include "GalilTcpServer.h"
#include "ScanSource.h"
#include "SimulatedStage.h"
#include "SimulatorConfig.h"
#include "TrvTcpServer.h"

#include <QMainWindow>
#include <QTimer>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;

namespace mockrig {

class ScanPreviewWidget;
class TrajectoryWidget;

// MOCKRIG_AUTOSTART read as an integer (0x hexadecimal, leading 0 octal, blanks allowed);
// unset, empty or not a number counts as 0. Non-zero: start both peers at launch.
bool autostartRequested();

struct MainWindowOptions {
    QString settingsPath;  // empty: simulatorIniPath()
    QString programDir;    // folder of the default "scan.bmp"; empty: the program's folder
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const MainWindowOptions& options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Widgets the operator works with; exposed for the program's tests.
    struct Controls {
        QLineEdit* trvAddress = nullptr;
        QSpinBox* trvPort = nullptr;
        QPushButton* trvStart = nullptr;
        QPushButton* trvStop = nullptr;
        QLabel* trvState = nullptr;
        QDoubleSpinBox* speed = nullptr;
        QPushButton* saveConfig = nullptr;
        QLineEdit* kdtAddress = nullptr;
        QSpinBox* kdtPort = nullptr;
        QPushButton* kdtStart = nullptr;
        QPushButton* kdtStop = nullptr;
        QLabel* kdtState = nullptr;
        QPlainTextEdit* echoBox = nullptr;
        QLabel* dwell[2][6] = {};  // rows main, sub; columns Raw, Applied, Local, World, Status, Updated
        QTabWidget* tabs = nullptr;
        QPlainTextEdit* logBox = nullptr;
        QDoubleSpinBox* tileWidth = nullptr;
        QDoubleSpinBox* tileHeight = nullptr;
        QSpinBox* rows = nullptr;
        QSpinBox* columns = nullptr;
        QDoubleSpinBox* angle = nullptr;
        QDoubleSpinBox* mainWidth = nullptr;
        QDoubleSpinBox* mainHeight = nullptr;
        QDoubleSpinBox* subWidth = nullptr;
        QDoubleSpinBox* subHeight = nullptr;
        QPushButton* preview = nullptr;
        QPushButton* scanImage = nullptr;
        QSlider* noise = nullptr;
        QComboBox* adcBits = nullptr;
        ScanPreviewWidget* scanPreview = nullptr;
        TrajectoryWidget* globalView = nullptr;
        TrajectoryWidget* fieldView = nullptr;
        QPushButton* clearGlobal = nullptr;
        QPushButton* saveGlobal = nullptr;
        QPushButton* clearField = nullptr;
        QPushButton* saveField = nullptr;
    };
    const Controls& controls() const { return m_ui; }
    TrvTcpServer& trvServer() { return m_trv; }
    GalilTcpServer& galilServer() { return m_galil; }
    SimulatedStage& stage() { return m_stage; }
    ScanSource& scanSource() { return m_scanSource; }
    const SimulatorConfig& currentSettings() const { return m_settings; }
    const QString& settingsPath() const { return m_settingsPath; }

    void appendLog(const QString& message);
    SimulatorConfig readConfigFromControls() const;
    bool validateListenIp(const QString& label, const QString& address);
    // Writes the settings file with the chosen peers' fields; true only when it was written.
    bool saveConfig(bool useTrv, bool useKdt105);
    void refreshListenState();
    void startTrv();
    void stopTrv();
    void startGalil();
    void stopGalil();
    // Starts both peers; false when either does not listen, with *reason (when given) naming
    // each that failed and why.
    bool startAllServers(QString* reason = nullptr);

    void showParameterEcho(std::uint32_t cmd, std::uint32_t subCmd, const QString& name,
                           const QList<std::uint32_t>& params, const QStringList& labels, const QString& status);
    static QString formatEchoText(std::uint32_t cmd, std::uint32_t subCmd, const QString& name,
                                  const QList<std::uint32_t>& params, const QStringList& labels, const QString& status);
    static QString formatCodeText(std::uint32_t value);
    static QString formatCodePair(std::uint32_t x, std::uint32_t y);
    static QString formatMicrometrePair(QPointF p);
    void showDwellAccepted(std::uint32_t subCmd, std::uint32_t rawX, std::uint32_t rawY);
    void updateDwellEcho(std::uint32_t subCmd);

    void applyScanSettings();
    void rebuildScanPreview();
    void pickScanSource();
    void loadDefaultScanSource();
    // Asks for the image path and writes the view as PNG plus a CSV beside it; true when both
    // were written. A path without ".png" gets it appended, so the CSV never replaces the image.
    bool saveTrajectory(TrajectoryWidget* view, const QString& baseName);
    void refreshView();
    void updateBeamMarkers();

private:
    enum class SaveOutcome { Invalid, Saved, NotSaved };
    SaveOutcome saveConfigCandidate(bool useTrv, bool useKdt105, SimulatorConfig* candidate);
    QWidget* buildServerPanel();
    QWidget* buildEchoPanel();
    QWidget* buildDwellTable();
    QWidget* buildScanPage();
    QWidget* buildExposurePage();
    QDoubleSpinBox* makeMicrometreSpinBox(double value);
    void logScanMosaic();

    SimulatedStage m_stage;
    ScanSource m_scanSource;
    ExposureModel m_exposureModel;
    TrvTcpServer m_trv;
    GalilTcpServer m_galil;
    QString m_settingsPath;
    QString m_programDir;
    SimulatorConfig m_settings;
    Controls m_ui;
    QTimer m_refreshTimer;
    bool m_stageWasMoving = false;
    std::uint32_t m_mainRaw[2] = {0, 0};
    bool m_mainReceived = false;
    std::uint32_t m_subRaw[2] = {0, 0};
    bool m_subReceived = false;
};

}  // namespace mockrig
