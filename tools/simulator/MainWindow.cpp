/*
 * Builds the simulator's window and ties it to the two device peers, which share one simulated
 * stage. Scan settings flow from the controls through applyScanSettings into the scan source and
 * the exposure model, and from there to the preview and trajectory views. Peer signals come back
 * as log lines, parameter echoes, dwell rows and exposure shapes, while a timer calls refreshView
 * to follow the stage. Listen addresses go through saveConfigCandidate before a peer starts. The
 * panels must be built before signals are connected or anything is logged, since the handlers use
 * the widgets in m_ui without checking them.
 */
#include "MainWindow.h"

#include "FileDialogs.h"
#include "ScanPreviewWidget.h"
#include "TrajectoryWidget.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace mockrig {
namespace {

// Local wall-clock time with milliseconds, used for log lines, echo lines and the Updated column.
QString nowText()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
}

// The dash stands for "no value yet" until updateDwellEcho fills the cell. The text can be
// selected so that codes can be copied out, and the minimum width limits how much the columns
// shift as values change.
QLabel* makeEchoValueLabel(QWidget* parent)
{
    auto* label = new QLabel(QStringLiteral("-"), parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(120);
    return label;
}

// Copies the points in order, because the preview takes a plain list while the peer's signal
// carries a polygon.
QList<QPointF> toList(const QPolygonF& polygon)
{
    return QList<QPointF>(polygon.begin(), polygon.end());
}

}  // namespace

// An unset variable or one that is not a number reads as 0, so "1" requests autostart while "yes"
// does not.
bool autostartRequested()
{
    return qEnvironmentVariableIntValue("MOCKRIG_AUTOSTART") != 0;
}

// The order matters here: settings are loaded first because buildServerPanel shows them, the
// panels come next, then the connections, and the first log lines and scan settings last. Values
// set while the panels are built therefore trigger none of these handlers.
MainWindow::MainWindow(const MainWindowOptions& options, QWidget* parent)
    : QMainWindow(parent),
      m_trv(&m_scanSource, &m_exposureModel, &m_stage, this),
      m_galil(&m_stage, this)
{
    m_settingsPath = options.settingsPath.isEmpty() ? simulatorIniPath() : options.settingsPath;
    m_programDir = options.programDir;
    if (m_programDir.isEmpty())
        m_programDir = QCoreApplication::applicationDirPath();
    m_settings = loadSimulatorConfig(m_settingsPath);
    // Tested here but acted on further down, because a failed first write of the settings file is
    // reported in the log box, which does not exist yet.
    const bool firstStart = !QFileInfo::exists(m_settingsPath);
    // The travel is the stage's own, whatever the size of the scanned mosaic.
    m_stage.setTravelLimits(m_settings.stageTravelWidthMm * 1000, m_settings.stageTravelHeightMm * 1000);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(buildServerPanel(), 0);
    layout->addWidget(buildEchoPanel(), 0);
    layout->addWidget(buildDwellTable(), 0);
    m_ui.tabs = new QTabWidget(central);
    m_ui.tabs->addTab(buildScanPage(), QStringLiteral("Scan"));
    m_ui.tabs->addTab(buildExposurePage(), QStringLiteral("Exposure"));
    layout->addWidget(m_ui.tabs, 1);
    m_ui.logBox = new QPlainTextEdit(central);
    m_ui.logBox->setReadOnly(true);
    // The oldest lines are discarded beyond this count, so a long session does not grow the log
    // without limit.
    m_ui.logBox->setMaximumBlockCount(2000);
    m_ui.logBox->setMinimumHeight(150);
    layout->addWidget(m_ui.logBox, 0);
    setCentralWidget(central);
    setWindowTitle(QStringLiteral("Device Simulator"));
    resize(1280, 820);

    connect(m_ui.trvStart, &QPushButton::clicked, this, [this] { startTrv(); });
    connect(m_ui.trvStop, &QPushButton::clicked, this, [this] { stopTrv(); });
    connect(m_ui.kdtStart, &QPushButton::clicked, this, [this] { startGalil(); });
    connect(m_ui.kdtStop, &QPushButton::clicked, this, [this] { stopGalil(); });
    connect(m_ui.saveConfig, &QPushButton::clicked, this, [this] { saveConfig(true, true); });
    // The clamp repeats the range of the spin box and keeps the factor above zero. The starting
    // value is not signalled, so startTrv passes it on itself.
    connect(m_ui.speed, &QDoubleSpinBox::valueChanged, this,
            [this](double v) { m_trv.setSpeedFactor(std::clamp(v, 0.01, 100.0)); });

    // Each change of a value applies the whole set again, including a newly rendered preview, so
    // code that sets several of these boxes in a row repeats that work for each one.
    for (QDoubleSpinBox* box : {m_ui.tileWidth, m_ui.tileHeight, m_ui.angle, m_ui.mainWidth, m_ui.mainHeight,
                                m_ui.subWidth, m_ui.subHeight})
        connect(box, &QDoubleSpinBox::valueChanged, this, [this] { applyScanSettings(); });
    for (QSpinBox* box : {m_ui.rows, m_ui.columns})
        connect(box, &QSpinBox::valueChanged, this, [this] { applyScanSettings(); });
    connect(m_ui.adcBits, &QComboBox::currentIndexChanged, this, [this] { applyScanSettings(); });
    // Noise goes straight to the scan source without applyScanSettings, so moving the slider does
    // not render the preview again.
    connect(m_ui.noise, &QSlider::valueChanged, this, [this](int v) { m_scanSource.setNoise(v); });
    connect(m_ui.preview, &QPushButton::clicked, this, [this] { rebuildScanPreview(); });
    connect(m_ui.scanImage, &QPushButton::clicked, this, [this] { pickScanSource(); });
    connect(m_ui.clearGlobal, &QPushButton::clicked, this, [this] { m_ui.globalView->clearShapes(); });
    connect(m_ui.clearField, &QPushButton::clicked, this, [this] { m_ui.fieldView->clearShapes(); });
    connect(m_ui.saveGlobal, &QPushButton::clicked, this,
            [this] { saveTrajectory(m_ui.globalView, QStringLiteral("global_trajectory")); });
    connect(m_ui.saveField, &QPushButton::clicked, this,
            [this] { saveTrajectory(m_ui.fieldView, QStringLiteral("field_trajectory")); });

    connect(&m_trv, &TrvTcpServer::logMessage, this, &MainWindow::appendLog);
    connect(&m_galil, &GalilTcpServer::logMessage, this, &MainWindow::appendLog);
    connect(&m_trv, &TrvTcpServer::listeningChanged, this, [this] { refreshListenState(); });
    connect(&m_galil, &GalilTcpServer::listeningChanged, this, [this] { refreshListenState(); });
    connect(&m_trv, &TrvTcpServer::scanRegionChanged, this,
            [this](const QPolygonF& region) { m_ui.scanPreview->setScanRegion(toList(region)); });
    connect(&m_trv, &TrvTcpServer::scanProgressChanged, this,
            [this](double progress) { m_ui.scanPreview->setScanProgress(progress); });
    connect(&m_trv, &TrvTcpServer::parameterEchoAccepted, this, &MainWindow::showParameterEcho);
    connect(&m_trv, &TrvTcpServer::dwellParameterAccepted, this, &MainWindow::showDwellAccepted);
    // Both views receive the same shape. The field view is also cleared by new packets and stage
    // moves, while the global view keeps its shapes until its clear button is pressed.
    connect(&m_trv, &TrvTcpServer::exposureShapeReady, this, [this](const ExposureShape& shape) {
        m_ui.globalView->addShape(shape);
        m_ui.fieldView->addShape(shape);
    });
    // A new packet starts with an empty field view. The window switches to the Exposure tab, index
    // 1 because it was added second, unless the stage is moving.
    connect(&m_trv, &TrvTcpServer::exposurePacketStarted, this, [this](int, int) {
        m_ui.fieldView->clearShapes();
        if (!m_stage.isMoving())
            m_ui.tabs->setCurrentIndex(1);
    });
    connect(&m_trv, &TrvTcpServer::exposurePacketFinished, this,
            [this](int) { appendLog(QStringLiteral("Exposure packet finished")); });

    appendLog(QStringLiteral("Config file: %1").arg(m_settingsPath));
    QString reason;
    if (firstStart && !saveSimulatorConfig(m_settingsPath, m_settings, &reason))
        appendLog(QStringLiteral("Failed to save config: %1 (%2)").arg(m_settingsPath, reason));
    // The controls' starting values have not reached the scan source or the exposure model so far,
    // so they are applied once here, even if no default image is found.
    applyScanSettings();
    loadDefaultScanSource();
    refreshView();
    // The same period as the stage clock of the Galil peer, so the outlines and markers keep pace
    // with the stage's steps.
    m_refreshTimer.setInterval(20);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { refreshView(); });
    m_refreshTimer.start();
    refreshListenState();
}

// The peers are members and are destroyed after this body, while the window is still a valid
// receiver as a QObject. Cutting the connections first keeps a late log or listening signal from
// running a handler on a partly destroyed window.
MainWindow::~MainWindow()
{
    m_refreshTimer.stop();
    m_trv.disconnect(this);
    m_galil.disconnect(this);
}

// ---- construction of the panels ----

QWidget* MainWindow::buildServerPanel()
{
    auto* panel = new QWidget(this);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // The empty column 9 takes up the spare width, which keeps the controls together on the left.
    grid->setColumnStretch(9, 1);
    // Creates one peer's row and stores the new widgets through the reference parameters, so the
    // callers' m_ui pointers are set on return. Both rows share the same columns and stay aligned.
    auto makeRow = [&](int row, const QString& label, const QString& address, quint16 port, QLineEdit*& edit,
                       QSpinBox*& portBox, QPushButton*& start, QPushButton*& stop, QLabel*& state) {
        grid->addWidget(new QLabel(label, panel), row, 0);
        edit = new QLineEdit(address, panel);
        edit->setPlaceholderText(kDefaultListenIp);
        edit->setFixedWidth(130);
        grid->addWidget(edit, row, 1);
        portBox = new QSpinBox(panel);
        // Port 0, which the Galil peer would take as "pick a free port", cannot be entered; a
        // stored 0 would show as 1 because setValue clamps to the range.
        portBox->setRange(1, 65535);
        portBox->setValue(port);
        portBox->setFixedWidth(82);
        grid->addWidget(portBox, row, 2);
        start = new QPushButton(QStringLiteral("Start"), panel);
        stop = new QPushButton(QStringLiteral("Stop"), panel);
        grid->addWidget(start, row, 3);
        grid->addWidget(stop, row, 4);
        state = new QLabel(panel);
        state->setMinimumWidth(120);
        grid->addWidget(state, row, 5);
    };
    makeRow(0, QStringLiteral("TRV"), m_settings.trvListenIp, m_settings.trvPort, m_ui.trvAddress, m_ui.trvPort,
            m_ui.trvStart, m_ui.trvStop, m_ui.trvState);
    makeRow(1, QStringLiteral("KDT105"), m_settings.kdt105ListenIp, m_settings.kdt105Port, m_ui.kdtAddress,
            m_ui.kdtPort, m_ui.kdtStart, m_ui.kdtStop, m_ui.kdtState);
    grid->addWidget(new QLabel(QStringLiteral("Speed"), panel), 0, 6);
    m_ui.speed = new QDoubleSpinBox(panel);
    m_ui.speed->setRange(0.01, 100);
    m_ui.speed->setDecimals(2);
    m_ui.speed->setValue(1);
    m_ui.speed->setFixedWidth(82);
    grid->addWidget(m_ui.speed, 0, 7);
    m_ui.saveConfig = new QPushButton(QStringLiteral("Save config"), panel);
    grid->addWidget(m_ui.saveConfig, 0, 8);
    return panel;
}

QWidget* MainWindow::buildEchoPanel()
{
    auto* panel = new QWidget(this);
    auto* box = new QVBoxLayout(panel);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);
    box->addWidget(new QLabel(QStringLiteral("参数回显"), panel));
    m_ui.echoBox = new QPlainTextEdit(panel);
    m_ui.echoBox->setReadOnly(true);
    // Kept shorter than the main log; showParameterEcho writes each echo to both, so older echoes
    // can still be found there.
    m_ui.echoBox->setMaximumBlockCount(200);
    m_ui.echoBox->setMaximumHeight(96);
    m_ui.echoBox->setPlaceholderText(QStringLiteral("等待 TRV 参数指令..."));
    box->addWidget(m_ui.echoBox);
    return panel;
}

// Lays out one header row and two value rows. The cells of m_ui.dwell leave out the header row and
// the caption column, so dwell[1][4] sits at grid row 2, column 5, under Status. updateDwellEcho
// relies on this column order.
QWidget* MainWindow::buildDwellTable()
{
    auto* panel = new QWidget(this);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(7, 1);
    const QStringList headers = {QStringLiteral("Dwell Echo / 驻留点回显"), QStringLiteral("Raw"),
                                 QStringLiteral("Applied"), QStringLiteral("Local"), QStringLiteral("World"),
                                 QStringLiteral("Status"), QStringLiteral("Updated")};
    for (int c = 0; c < headers.size(); ++c)
        grid->addWidget(new QLabel(headers[c], panel), 0, c);
    grid->addWidget(new QLabel(QStringLiteral("0xC000 主场驻留"), panel), 1, 0);
    grid->addWidget(new QLabel(QStringLiteral("0xA019 子场驻留"), panel), 2, 0);
    // Row 0 is the main field and row 1 the sub field, matching the captions above and the row
    // numbers used in updateDwellEcho.
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 6; ++c) {
            m_ui.dwell[r][c] = makeEchoValueLabel(panel);
            grid->addWidget(m_ui.dwell[r][c], r + 1, c + 1);
        }
    }
    return panel;
}

// The lower limit of 1 um keeps field and tile sizes above zero, which matters because sizes are
// used as divisors. The box starts as a child of the window and is moved to the panel's widget
// when added to its layout.
QDoubleSpinBox* MainWindow::makeMicrometreSpinBox(double value)
{
    auto* box = new QDoubleSpinBox(this);
    box->setRange(1, 100000);
    box->setDecimals(1);
    box->setSingleStep(10);
    box->setValue(value);
    box->setSuffix(QStringLiteral(" um"));
    box->setFixedWidth(110);
    return box;
}

QWidget* MainWindow::buildScanPage()
{
    auto* page = new QWidget(this);
    auto* box = new QVBoxLayout(page);
    auto* settings = new QWidget(page);
    auto* grid = new QGridLayout(settings);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(10, 1);
    // The text is read as Latin-1, so captions with other characters, such as the Chinese ones in
    // the dwell table, need QStringLiteral instead.
    auto label = [&](const char* text, int row, int col) {
        grid->addWidget(new QLabel(QString::fromLatin1(text), settings), row, col);
    };
    // The lower limit of 1 means the grid has at least one row and one column.
    auto intBox = [&](int value) {
        auto* b = new QSpinBox(settings);
        b->setRange(1, 1000);
        b->setValue(value);
        b->setFixedWidth(72);
        return b;
    };
    m_ui.tileWidth = makeMicrometreSpinBox(100);
    m_ui.tileHeight = makeMicrometreSpinBox(100);
    m_ui.rows = intBox(5);
    m_ui.columns = intBox(5);
    m_ui.angle = new QDoubleSpinBox(settings);
    m_ui.angle->setRange(-360, 360);
    m_ui.angle->setDecimals(2);
    m_ui.angle->setSingleStep(1);
    m_ui.angle->setValue(0);
    m_ui.angle->setSuffix(QStringLiteral(" deg"));
    m_ui.angle->setFixedWidth(110);
    m_ui.mainWidth = makeMicrometreSpinBox(1000);
    m_ui.mainHeight = makeMicrometreSpinBox(1000);
    m_ui.subWidth = makeMicrometreSpinBox(100);
    m_ui.subHeight = makeMicrometreSpinBox(100);
    m_ui.preview = new QPushButton(QStringLiteral("Preview"), settings);
    m_ui.scanImage = new QPushButton(QStringLiteral("Scan image"), settings);
    m_ui.noise = new QSlider(Qt::Horizontal, settings);
    m_ui.noise->setRange(0, 5000);
    // Set before the slider is connected, so the scan source first learns this value in startTrv
    // or when the slider is moved.
    m_ui.noise->setValue(700);
    m_ui.noise->setFixedWidth(190);
    m_ui.adcBits = new QComboBox(settings);
    // The bit count is stored as item data. applyScanSettings reads that data and not the index,
    // so entries can be added or reordered without changing it.
    m_ui.adcBits->addItem(QStringLiteral("12 bit"), 12);
    m_ui.adcBits->addItem(QStringLiteral("14 bit"), 14);
    m_ui.adcBits->addItem(QStringLiteral("16 bit"), 16);
    m_ui.adcBits->setCurrentIndex(m_ui.adcBits->findData(16));
    m_ui.adcBits->setFixedWidth(90);

    label("Image W", 0, 0);
    grid->addWidget(m_ui.tileWidth, 0, 1);
    label("Image H", 0, 2);
    grid->addWidget(m_ui.tileHeight, 0, 3);
    label("Rows", 0, 4);
    grid->addWidget(m_ui.rows, 0, 5);
    label("Cols", 0, 6);
    grid->addWidget(m_ui.columns, 0, 7);
    label("Angle", 0, 8);
    grid->addWidget(m_ui.angle, 0, 9);
    label("Main W", 1, 0);
    grid->addWidget(m_ui.mainWidth, 1, 1);
    label("Main H", 1, 2);
    grid->addWidget(m_ui.mainHeight, 1, 3);
    label("Sub W", 1, 4);
    grid->addWidget(m_ui.subWidth, 1, 5);
    label("Sub H", 1, 6);
    grid->addWidget(m_ui.subHeight, 1, 7);
    grid->addWidget(m_ui.preview, 1, 8);
    grid->addWidget(m_ui.scanImage, 1, 9);
    label("Noise", 2, 0);
    grid->addWidget(m_ui.noise, 2, 1, 1, 3);
    label("ADC bits", 2, 4);
    grid->addWidget(m_ui.adcBits, 2, 5);

    box->addWidget(settings, 0);
    m_ui.scanPreview = new ScanPreviewWidget(page);
    box->addWidget(m_ui.scanPreview, 1);
    return page;
}

QWidget* MainWindow::buildExposurePage()
{
    auto* page = new QWidget(this);
    auto* box = new QVBoxLayout(page);
    auto* splitter = new QSplitter(Qt::Horizontal, page);
    // The two views are children of the splitter, which owns them; m_ui keeps plain pointers for
    // the handlers.
    m_ui.globalView = new TrajectoryWidget(0, splitter);
    m_ui.fieldView = new TrajectoryWidget(1, splitter);
    splitter->addWidget(m_ui.globalView);
    splitter->addWidget(m_ui.fieldView);
    box->addWidget(splitter, 1);
    auto* buttons = new QHBoxLayout;
    m_ui.clearGlobal = new QPushButton(QStringLiteral("Clear global"), page);
    m_ui.saveGlobal = new QPushButton(QStringLiteral("Save global"), page);
    m_ui.clearField = new QPushButton(QStringLiteral("Clear field"), page);
    m_ui.saveField = new QPushButton(QStringLiteral("Save field"), page);
    for (QPushButton* b : {m_ui.clearGlobal, m_ui.saveGlobal, m_ui.clearField, m_ui.saveField})
        buttons->addWidget(b);
    buttons->addStretch();
    box->addLayout(buttons);
    return page;
}

// ---- servers and settings ----

void MainWindow::appendLog(const QString& message)
{
    // Both values are passed to a single arg call, which replaces them in one pass. With chained
    // calls, a message that itself contains %1 or %2 could be altered by the second replacement.
    m_ui.logBox->appendPlainText(QStringLiteral("[%1] %2").arg(nowText(), message));
}

// Fills in just the two addresses and ports; the other members, such as the stage travel, keep
// their defaults. The result must not be saved as it is, which is why saveConfigCandidate copies
// single fields from it into the current settings.
SimulatorConfig MainWindow::readConfigFromControls() const
{
    SimulatorConfig c;
    c.trvListenIp = m_ui.trvAddress->text().trimmed();
    c.trvPort = quint16(m_ui.trvPort->value());
    c.kdt105ListenIp = m_ui.kdtAddress->text().trimmed();
    c.kdt105Port = quint16(m_ui.kdtPort->value());
    return c;
}

bool MainWindow::validateListenIp(const QString& label, const QString& address)
{
    QHostAddress host;
    if (address.isEmpty() || !host.setAddress(address)) {
        appendLog(QStringLiteral("Invalid %1 listen IP: %2").arg(label, address));
        return false;
    }
    return true;
}

// Takes over the fields of the selected peers and writes the file. Invalid leaves out and
// m_settings untouched. NotSaved fills out but keeps m_settings, so a caller can still start with
// the entered values. With both peers selected, one bad address stops the whole save, including
// the valid one.
MainWindow::SaveOutcome MainWindow::saveConfigCandidate(bool useTrv, bool useKdt105, SimulatorConfig* out)
{
    const SimulatorConfig fields = readConfigFromControls();
    // Starting from the current settings keeps the unselected peer's values and the stage travel
    // in the written file.
    SimulatorConfig candidate = m_settings;
    if (useTrv) {
        if (!validateListenIp(QStringLiteral("TRV"), fields.trvListenIp))
            return SaveOutcome::Invalid;
        candidate.trvListenIp = fields.trvListenIp;
        candidate.trvPort = fields.trvPort;
    }
    if (useKdt105) {
        if (!validateListenIp(QStringLiteral("KDT105"), fields.kdt105ListenIp))
            return SaveOutcome::Invalid;
        candidate.kdt105ListenIp = fields.kdt105ListenIp;
        candidate.kdt105Port = fields.kdt105Port;
    }
    *out = candidate;
    QString reason;
    if (!saveSimulatorConfig(m_settingsPath, candidate, &reason)) {
        appendLog(QStringLiteral("Failed to save config: %1 (%2)").arg(m_settingsPath, reason));
        return SaveOutcome::NotSaved;
    }
    // Taken over after the write has succeeded, so m_settings does not get ahead of the file
    // through this method.
    m_settings = candidate;
    appendLog(QStringLiteral("Saved config: TRV %1:%2, KDT105 %3:%4")
                  .arg(candidate.trvListenIp).arg(candidate.trvPort).arg(candidate.kdt105ListenIp).arg(candidate.kdt105Port));
    return SaveOutcome::Saved;
}

// Reports true for a completed write; a refused address and a failed write both give false, and
// the log tells them apart.
bool MainWindow::saveConfig(bool useTrv, bool useKdt105)
{
    SimulatorConfig candidate;
    return saveConfigCandidate(useTrv, useKdt105, &candidate) == SaveOutcome::Saved;
}

// Asks the peers for their state instead of trusting the signal's argument, so one handler serves
// both. Start and Stop are enabled in opposition, which prevents a second start from the buttons
// while a peer is listening.
void MainWindow::refreshListenState()
{
    const bool trv = m_trv.isListening();
    m_ui.trvState->setText(trv ? QStringLiteral("Listening") : QStringLiteral("Stopped"));
    m_ui.trvStart->setEnabled(!trv);
    m_ui.trvStop->setEnabled(trv);
    const bool kdt = m_galil.isListening();
    m_ui.kdtState->setText(kdt ? QStringLiteral("Listening") : QStringLiteral("Stopped"));
    m_ui.kdtStart->setEnabled(!kdt);
    m_ui.kdtStop->setEnabled(kdt);
}

void MainWindow::startTrv()
{
    SimulatorConfig candidate;
    // A settings file that cannot be written is logged; the peer still starts with the fields.
    if (saveConfigCandidate(true, false, &candidate) == SaveOutcome::Invalid)
        return;
    // The starting values of the speed box and the noise slider were set before their handlers
    // were connected, so they are handed over here. Without this, a run with untouched controls
    // would not use the values on screen.
    m_trv.setSpeedFactor(std::clamp(m_ui.speed->value(), 0.01, 100.0));
    m_scanSource.setNoise(m_ui.noise->value());
    m_trv.start(candidate.trvListenIp, candidate.trvPort);
}

void MainWindow::stopTrv()
{
    m_trv.stop();
}

// Works like startTrv, with just the KDT105 fields checked, so a bad TRV address does not keep
// this peer from starting.
void MainWindow::startGalil()
{
    SimulatorConfig candidate;
    if (saveConfigCandidate(false, true, &candidate) == SaveOutcome::Invalid)
        return;
    m_galil.start(candidate.kdt105ListenIp, candidate.kdt105Port);
}

void MainWindow::stopGalil()
{
    m_galil.stop();
}

// Tries both peers even if the first one fails, then judges success by whether each is listening.
// If one fails, the result is false and reason holds that peer's text; two failures are joined
// with "; ". On success reason, if given, becomes empty.
bool MainWindow::startAllServers(QString* reason)
{
    startTrv();
    startGalil();
    QStringList failed;
    // An empty error string means the listener had nothing to report, as when the address was
    // refused before listening was tried.
    auto why = [](const QString& error) { return error.isEmpty() ? QStringLiteral("invalid listen address") : error; };
    if (!m_trv.isListening())
        failed << QStringLiteral("TRV cannot listen on %1:%2: %3")
                      .arg(m_settings.trvListenIp).arg(m_settings.trvPort).arg(why(m_trv.listener().errorString()));
    if (!m_galil.isListening())
        failed << QStringLiteral("KDT105/Galil cannot listen on %1:%2: %3")
                      .arg(m_settings.kdt105ListenIp).arg(m_settings.kdt105Port).arg(why(m_galil.listener().errorString()));
    if (reason)
        *reason = failed.join(QStringLiteral("; "));
    return failed.isEmpty();
}

// ---- parameter echo and dwell table ----

QString MainWindow::formatCodeText(std::uint32_t value)
{
    return QStringLiteral("%1 (%2)").arg(value).arg(formatTrvCode(value));
}

// Both codes are formatted first and inserted by one arg call, so neither text is searched for
// placeholders.
QString MainWindow::formatCodePair(std::uint32_t x, std::uint32_t y)
{
    return QStringLiteral("X=%1  Y=%2").arg(formatCodeText(x), formatCodeText(y));
}

QString MainWindow::formatMicrometrePair(QPointF p)
{
    return QStringLiteral("X=%1 um  Y=%2 um").arg(p.x(), 0, 'f', 2).arg(p.y(), 0, 'f', 2);
}

// Pairs parameters with labels by position. Labelled values are shown even when zero; values
// beyond the labels appear as p and their index, and just when nonzero. With params 5, 0, 7 and
// one label X, the pairs are X=5 and p2=7, each followed by its code in brackets. Surplus labels
// are ignored.
QString MainWindow::formatEchoText(std::uint32_t cmd, std::uint32_t subCmd, const QString& name,
                                   const QList<std::uint32_t>& params, const QStringList& labels, const QString& status)
{
    // The lists may differ in length; the shorter one limits the labelled part so that neither is
    // read past its end.
    const qsizetype n = std::min(params.size(), labels.size());
    QStringList pairs;
    for (qsizetype i = 0; i < n; ++i)
        pairs << QStringLiteral("%1=%2").arg(labels[i], formatCodeText(params[i]));
    for (qsizetype i = n; i < params.size(); ++i) {
        if (params[i] != 0)
            pairs << QStringLiteral("p%1=%2").arg(i).arg(formatCodeText(params[i]));
    }
    QString text = QStringLiteral("%1/%2 %3: %4").arg(formatTrvCode(cmd), formatTrvCode(subCmd), name, status);
    if (!pairs.isEmpty())
        text += QStringLiteral(" | ") + pairs.join(QStringLiteral(", "));
    return text;
}

// The text is built once, so the echo box and the log show the same wording.
void MainWindow::showParameterEcho(std::uint32_t cmd, std::uint32_t subCmd, const QString& name,
                                   const QList<std::uint32_t>& params, const QStringList& labels, const QString& status)
{
    const QString text = formatEchoText(cmd, subCmd, name, params, labels, status);
    m_ui.echoBox->appendPlainText(QStringLiteral("[%1] %2").arg(nowText(), text));
    appendLog(QStringLiteral("TRV param echo %1").arg(text));
}

// Stores the raw pair for 0xC000 (main field) or 0xA019 (sub field); another code changes neither
// pair and is just logged. The received flag must be set before updateDwellEcho, which otherwise
// shows a dash and "Waiting".
void MainWindow::showDwellAccepted(std::uint32_t subCmd, std::uint32_t rawX, std::uint32_t rawY)
{
    if (subCmd == 0xC000) {
        m_mainRaw[0] = rawX;
        m_mainRaw[1] = rawY;
        m_mainReceived = true;
    } else if (subCmd == 0xA019) {
        m_subRaw[0] = rawX;
        m_subRaw[1] = rawY;
        m_subReceived = true;
    }
    appendLog(QStringLiteral("TRV dwell accepted sub=%1 raw=(%2,%3)").arg(formatTrvCode(subCmd)).arg(rawX).arg(rawY));
    updateDwellEcho(subCmd);
    // A main dwell redraws the field outlines along with the markers; for the others, moving the
    // markers is enough. The nested updateDwellEcho(0) does not undo the "Accepted" status just
    // set.
    if (subCmd == 0xC000)
        refreshView();
    else
        updateBeamMarkers();
}

// Recomputes the values of both rows on each call, while subCmd decides which row is stamped
// "Accepted" with the current time. refreshView passes 0, which matches neither row: positions
// follow the stage, and the time of the last dwell stays.
void MainWindow::updateDwellEcho(std::uint32_t subCmd)
{
    const QPointF stage = m_stage.positionMm();
    const FieldGeometry& g = m_scanSource.geometry();
    // Raw is the pair last received, whereas Applied comes from the geometry and is shown even
    // before a dwell has arrived. World depends on the stage position, so it changes during a move
    // while Local can stay the same.
    auto fillRow = [&](int row, bool received, const std::uint32_t raw[2], std::uint32_t dacX, std::uint32_t dacY,
                       FieldKind kind) {
        m_ui.dwell[row][0]->setText(received ? formatCodePair(raw[0], raw[1]) : QStringLiteral("-"));
        m_ui.dwell[row][1]->setText(formatCodePair(dacX, dacY));
        m_ui.dwell[row][2]->setText(formatMicrometrePair(g.dacPositionMicrons(kind)));
        m_ui.dwell[row][3]->setText(formatMicrometrePair(g.beamPosition(kind, stage)));
    };
    fillRow(0, m_mainReceived, m_mainRaw, g.mainDacX, g.mainDacY, FieldKind::Main);
    fillRow(1, m_subReceived, m_subRaw, g.subDacX, g.subDacY, FieldKind::Sub);
    if (subCmd == 0xC000) {
        m_ui.dwell[0][4]->setText(QStringLiteral("Accepted"));
        m_ui.dwell[0][5]->setText(nowText());
    } else if (!m_mainReceived) {
        m_ui.dwell[0][4]->setText(QStringLiteral("Waiting"));
        m_ui.dwell[0][5]->setText(QStringLiteral("-"));
    }
    if (subCmd == 0xA019) {
        m_ui.dwell[1][4]->setText(QStringLiteral("Accepted"));
        m_ui.dwell[1][5]->setText(nowText());
        return;
    }
    // Reached for codes other than 0xA019; once a sub dwell has been received, its status and time
    // are left alone.
    if (!m_subReceived) {
        m_ui.dwell[1][4]->setText(QStringLiteral("Waiting"));
        m_ui.dwell[1][5]->setText(QStringLiteral("-"));
    }
}

// ---- scan and exposure pages ----

void MainWindow::applyScanSettings()
{
    // Pushes the controls into the scan source first, then into the exposure model and the views.
    // The source must come first, because the mosaic size and the sub field extent are read back
    // from it further down.
    m_scanSource.setAdcBits(m_ui.adcBits->currentData().toInt());
    // Each control is read once, so the scan source and the exposure model work with identical
    // values.
    const double tw = m_ui.tileWidth->value(), th = m_ui.tileHeight->value();
    const int rows = m_ui.rows->value(), cols = m_ui.columns->value();
    const double angle = m_ui.angle->value();
    const double mw = m_ui.mainWidth->value(), mh = m_ui.mainHeight->value();
    const double sw = m_ui.subWidth->value(), sh = m_ui.subHeight->value();
    m_scanSource.setTileSize(tw, th);
    m_scanSource.setGrid(rows, cols);
    m_scanSource.setAngle(angle);
    m_scanSource.setMainFieldSize(mw, mh);
    m_scanSource.setSubFieldSize(sw, sh);
    m_exposureModel.setTileSize(tw, th);
    m_exposureModel.setGrid(rows, cols);
    m_exposureModel.setAngle(angle);
    m_exposureModel.setMainFieldSize(mw, mh);
    m_exposureModel.setSubFieldSize(sw, sh);
    // Read after the scan source's setters have run, so the size belongs to the new tiles, grid
    // and angle. The global view gets the same extent, which keeps it in step with the model.
    m_exposureModel.setMosaicSize(m_scanSource.mosaicWidth(), m_scanSource.mosaicHeight());
    m_ui.globalView->setExtent(m_scanSource.mosaicWidth(), m_scanSource.mosaicHeight());
    m_ui.fieldView->setExtent(m_scanSource.geometry().subFieldWidth, m_scanSource.geometry().subFieldHeight);
    m_ui.scanPreview->setPreviewImage(m_scanSource.previewImage(1024));
    refreshView();
}

void MainWindow::logScanMosaic()
{
    appendLog(QStringLiteral("Generated scan mosaic preview: grid=%1x%2, size=%3um x %4um")
                  .arg(m_scanSource.rows())
                  .arg(m_scanSource.columns())
                  .arg(m_scanSource.mosaicWidth(), 0, 'f', 0)
                  .arg(m_scanSource.mosaicHeight(), 0, 'f', 0));
}

void MainWindow::rebuildScanPreview()
{
    // Applied before logging, so that the logged grid and size are those of the preview now shown.
    applyScanSettings();
    logScanMosaic();
}

void MainWindow::pickScanSource()
{
    const QString path = askOpenFileName(this, QStringLiteral("Select scan source image"), QString(),
                                         QStringLiteral("Images (*.png *.bmp *.jpg *.jpeg *.tif *.tiff)"));
    // An empty path means the dialog was cancelled; the current image stays and nothing is logged.
    if (path.isEmpty())
        return;
    if (m_scanSource.loadImage(path)) {
        appendLog(QStringLiteral("Loaded scan source: %1").arg(path));
        rebuildScanPreview();
    } else {
        appendLog(QStringLiteral("Failed to load scan source: %1").arg(path));
    }
}

void MainWindow::loadDefaultScanSource()
{
    // Used for the log lines; the loader is given the directory and finds the file in it by
    // itself.
    const QString path = QDir(m_programDir).filePath(QStringLiteral("scan.bmp"));
    if (m_scanSource.loadDefaultImage(m_programDir)) {
        // The constructor has already applied the settings once, but the preview was rendered
        // without this image and has to be built again.
        applyScanSettings();
        appendLog(QStringLiteral("Loaded default scan source: %1").arg(path));
        logScanMosaic();
    } else {
        appendLog(QStringLiteral("Default scan source not found: %1").arg(path));
    }
}

// Writes the view as a PNG and a CSV with the same base name. Returns true when both were written;
// cancelling gives false without a message, and a failure is both logged and shown in a warning.
bool MainWindow::saveTrajectory(TrajectoryWidget* view, const QString& baseName)
{
    const QString chosen = askSaveFileName(this, QStringLiteral("Save trajectory image"),
                                           baseName + QStringLiteral(".png"), QStringLiteral("PNG (*.png)"));
    if (chosen.isEmpty())
        return false;
    QString imagePath = chosen;
    if (!imagePath.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive))
        imagePath += QStringLiteral(".png");
    // The name surely ends in a four-character .png suffix by now, in whatever case. "run1"
    // becomes run1.png and gives run1.csv; "run1.PNG" is kept and gives run1.csv as well.
    const QString csvPath = imagePath.left(imagePath.size() - 4) + QStringLiteral(".csv");
    QString pngReason;
    QString csvReason;
    const bool png = view->exportPng(imagePath, &pngReason);
    if (!png)
        appendLog(QStringLiteral("Failed to save trajectory image: %1 (%2)").arg(imagePath, pngReason));
    // Tried even if the image failed, so one bad target does not cost the other file; the warning
    // below then names each file that is missing.
    const bool csv = view->exportCsv(csvPath, &csvReason);
    if (!csv)
        appendLog(QStringLiteral("Failed to save trajectory CSV: %1 (%2)").arg(csvPath, csvReason));
    if (png && csv) {
        appendLog(QStringLiteral("Saved trajectory: %1 and %2").arg(imagePath, csvPath));
        return true;
    }
    QStringList failed;
    if (!png)
        failed << QStringLiteral("%1（%2）").arg(imagePath, pngReason);
    if (!csv)
        failed << QStringLiteral("%1（%2）").arg(csvPath, csvReason);
    showWarning(this, QStringLiteral("保存轨迹"), QStringLiteral("轨迹保存失败：") + failed.join(QStringLiteral("\n")));
    return false;
}

void MainWindow::refreshView()
{
    const bool moving = m_stage.isMoving();
    // Compares with the state of the previous call, so the field view is cleared once when a move
    // begins and not on each timer tick during it. Shapes that arrive while the stage is moving
    // therefore stay visible.
    if (moving && !m_stageWasMoving)
        m_ui.fieldView->clearShapes();
    // One position is used for both outlines, so main and sub field are drawn for the same moment.
    const QPointF stage = m_stage.positionMm();
    const QList<QPointF> mainOutline = m_scanSource.fieldOutline(FieldKind::Main, stage);
    const QList<QPointF> subOutline = m_scanSource.fieldOutline(FieldKind::Sub, stage);
    m_ui.scanPreview->setMainFieldOutline(mainOutline);
    m_ui.scanPreview->setSubFieldOutline(subOutline);
    m_ui.globalView->setFieldOutlines(mainOutline, subOutline);
    updateBeamMarkers();
    updateDwellEcho(0);
    // Stored after the comparison above; setting it earlier would hide the start of a move.
    m_stageWasMoving = moving;
}

void MainWindow::updateBeamMarkers()
{
    const QPointF stage = m_stage.positionMm();
    // These positions are already normalised, so the preview and the global view can share them
    // although their widgets differ in size.
    const QPointF mainBeam = m_scanSource.normalisedBeamPosition(FieldKind::Main, stage);
    const QPointF subBeam = m_scanSource.normalisedBeamPosition(FieldKind::Sub, stage);
    m_ui.scanPreview->setMainBeamMarker(mainBeam);
    m_ui.scanPreview->setSubBeamMarker(subBeam);
    m_ui.globalView->setMainBeamMarker(mainBeam);
    m_ui.globalView->setSubBeamMarker(subBeam);
    const FieldGeometry& g = m_scanSource.geometry();
    const QPointF local = g.dacPositionMicrons(FieldKind::Sub);
    // The field view shows the sub field alone, so the marker comes from the local DAC position,
    // without the stage. It is scaled to the field and y is flipped: in a 100 by 100 um field,
    // local (25, 25) gives (0.25, 0.75). The lower bound of 1.0 prevents division by zero.
    m_ui.fieldView->setSubBeamMarker(
        {local.x() / std::max(g.subFieldWidth, 1.0), 1.0 - local.y() / std::max(g.subFieldHeight, 1.0)});
}

}  // namespace mockrig
