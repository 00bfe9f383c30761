#include "TravineMain.h"

#include "FuncModuleMgr.h"
#include "MainStatusBar.h"
#include "Menus.h"
#include "MyMdiWindow.h"
#include "OperateManager.h"
#include "PromptService.h"
#include "ToolBars.h"
#include "TravineVersion.h"
#include "WindowPlacement.h"
#include "calibration/MarkFieldManage.h"
#include "calibration/MenuCalibrateField.h"
#include "calibration/ScanFieldAdjustPanel.h"
#include "MarkFileManage.h"
#include "editor/CellTabWidget.h"
#include "editor/DatabaseWidget.h"
#include "editor/DsaveMark.h"
#include "editor/MarkManage.h"
#include "exposure/ExposureSettingPanel.h"
#include "exposure/LogPanel.h"
#include "exposure/SEMControlPanel.h"
#include "jobs/Overlay.h"
#include "jobs/TrvTaskManagement.h"
#include "shell/EventDispatch.h"
#include "shell/TRVTaskHandle.h"
#include "interface/SEMInterface.h"
#include "stage/CoordinateAdjust.h"
#include "stage/Coordinates.h"
#include "stage/WorkTableControllPanel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QStatusBar>
#include <QTimer>
#include <QtDebug>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// One of the nine tool windows: its module name, its panel and the y of its title bar.
struct ToolWindowSpec {
    const char* module;
    int foldY;
};

constexpr ToolWindowSpec kToolWindows[TravineMain::kToolWindowCount] = {
    {"signfield", 30},   {"sign", 70},        {"coordinateAdjust", 110}, {"worktableControl", 150},
    {"scanField", 190},  {"sem", 230},        {"coordinate", 270},       {"exposure", 310},
    {"log", 350},
};

}  // namespace

QString TravineMain::StartupStatusText(uint16_t code) {
    static const char* const kTexts[] = {
        "就绪",           "网络模块错误",     "数据模块错误",         "DataBase模块错误",
        "EDF转换模块错误", "图像操作模块错误", "曝光模块错误",         "工件台模块错误",
        "扫描场校正模块错误", "标记场管理模块错误", "刻写场图像模块错误",
    };
    return QString::fromUtf8(code < std::size(kTexts) ? kTexts[code] : kTexts[0]);
}

TravineMain::TravineMain(QWidget* parent) : QMainWindow(parent) {
    setupUi();
    // Restored from maximised, the window keeps to a small screen too.
    if (const QRect screen = WindowPlacement::AvailableScreenArea(this); !screen.isEmpty())
        resize(size().boundedTo(screen.size()));
    // Every window of the program opens on the screen, every sub-window inside the work area.
    qApp->installEventFilter(new WindowPlacement::Placer(this));

    // The manager's first use registers it as the kernel's data-file and entity-operation
    // listener; a window built after an earlier kernel stopped registers it again.
    OperateManager::instance()->registerListeners();
    setStyleSheet(OperateManager::instance()->GetUIStyle());

    m_mdiArea->setOption(QMdiArea::DontMaximizeSubWindowOnActivation, true);
    setCentralWidget(m_mdiArea);

    Travine::CTravineSEMInterface::GetInstance()->UpdateSEMAlignment();

    setWindowTitle(QStringLiteral("Travine-%1%2.%3.%4.%5")
                       .arg(QLatin1String(TravineVersion::kKind))
                       .arg(TravineVersion::kMajor)
                       .arg(TravineVersion::kMinor)
                       .arg(TravineVersion::kPatch)
                       .arg(TravineVersion::kBuild));
    setWindowIcon(QIcon(QStringLiteral(":/icon/res/icon/TraVine.ico")));
    if (layout()) layout()->setSpacing(0);

    // The menus make the function-module manager before the kernel starts: it registers as the
    // mark-field listener.
    createMenus();
    createToolBars();
    FuncModuleMgr* funcModules = FuncModuleMgr::instance();

    m_pMainStatusBar = new MainStatusBar(m_statusbar);
    m_statusbar->addWidget(m_pMainStatusBar, 1);
    // On a small screen the toolbars down the left side ask for all the height there is: the
    // line keeps its own.
    m_statusbar->setMinimumHeight(m_statusbar->sizeHint().height());

    m_initCode = m_initInterface.Init();
    // A pattern generator that is not up yet is connected once it answers; the status line
    // then says so (the link's reopening notice).
    m_pMainStatusBar->setNotice(m_initCode == 0 && Travine::CTravineInitInterface::IsPatternGeneratorWaiting()
                                    ? QStringLiteral("图形发生器未连接")
                                    : StartupStatusText(m_initCode));
    OperateManager::instance()->setMainStatusBar(m_pMainStatusBar);

    funcModules->m_pMainWindow = this;
    funcModules->m_pMdiArea = m_mdiArea;

    createToolWindows();

    auto* log = static_cast<LogPanel*>(m_toolWindows[8]->widget());
    auto* coordinates = static_cast<Coordinates*>(m_toolWindows[6]->widget());
    m_pWorkTableControllPanel->connectStageEvents(log);
    // Queued: a stage event raised inside a facade call on this thread arrives under the stage
    // manager's listener lock, and the display's refresh takes the stage cache's lock.
    connect(log, &LogPanel::sigStageControlMoveStateEvent, coordinates,
            &Coordinates::slotStageControlMoveStateEvent, Qt::QueuedConnection);
    connect(log, &LogPanel::sigStageControlUpdateCoordinateInfoEvent, coordinates,
            &Coordinates::slotStageControlUpdateCoordinateInfoEvent, Qt::QueuedConnection);
    OperateManager::instance()->setMdiArea(m_mdiArea);
    // The saves a close waited for have succeeded: the close goes on.
    connect(OperateManager::instance(), &OperateManager::sigReadyToQuit, this, &QWidget::close, Qt::QueuedConnection);
    connect(m_pMenuSignField, &MenuSignField::sigRefreshMarkField, m_pMarkFieldManage.data(),
            &MarkFieldManage::refreshMarkFieldList);
    connect(this, &TravineMain::sigSwitchViewMode, this, &TravineMain::setViewMode);
    m_pWorkTableControllPanel->queryStageState();

    m_mdiArea->setActiveSubWindow(m_toolWindows[0]);
    showStartUpProblems();
}

QString TravineMain::StartUpProblemsText(const std::vector<uint16_t>& failed, const std::vector<std::string>& notices) {
    QStringList lines;
    if (!failed.empty()) {
        QStringList modules;
        for (uint16_t code : failed) modules << StartupStatusText(code);
        lines << QStringLiteral("内核未完全启动：") + modules.join(QStringLiteral("、"));
    }
    for (const std::string& notice : notices) lines << QString::fromStdString(notice);
    return lines.join(QLatin1Char('\n'));
}

void TravineMain::showStartUpProblems() {
    const QString text = StartUpProblemsText(m_initInterface.FailedSteps(), m_initInterface.StartUpNotices());
    if (!text.isEmpty())
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"), text);
}

TravineMain::~TravineMain() {
    m_pToolbarTimer->stop();
    // The drawings go with the window: no question about unsaved edits any more.
    OperateManager::instance()->setMdiArea(nullptr);
    m_mdiArea->closeAllSubWindows();
    // The windows and panels go before the kernel stops: none may call it afterwards. That
    // includes image and calibration windows, whose close is deferred or was refused.
    qDeleteAll(m_mdiArea->subWindowList());
    // A window closed just before has left subWindowList() while its deletion is still pending;
    // its panel may hold kernel objects too. Nested windows may go with their parent: hence the
    // guarded pointers.
    QList<QPointer<QMdiSubWindow>> rest;
    for (QMdiSubWindow* w : m_mdiArea->findChildren<QMdiSubWindow*>()) rest.append(w);
    for (const QPointer<QMdiSubWindow>& w : rest) delete w.data();
    for (auto& w : m_toolWindows) delete w.data();
    delete m_pTaskManager.data();
    m_initInterface.UnInit();
    disconnect();
    m_pMarkFieldManage.clear();
    m_pMarkManage.clear();
    m_pCoordinateAdjust.clear();
    m_pScanFieldAdjustPanel.clear();
    m_pWorkTableControllPanel.clear();
}

void TravineMain::setupUi() {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("Travine"));
    setWindowModality(Qt::ApplicationModal);
    resize(1280, 558);
    setStyleSheet(QString());
    setAnimated(false);

    m_centralWidget = new QWidget(this);
    m_centralWidget->setObjectName(QStringLiteral("centralwidget"));
    QFont font;
    font.setPointSize(10);
    m_centralWidget->setFont(font);
    m_centralWidget->setStyleSheet(QString());
    m_horizontalLayout = new QHBoxLayout(m_centralWidget);
    m_horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));

    m_mdiArea = new QMdiArea(m_centralWidget);
    m_mdiArea->setObjectName(QStringLiteral("mdiArea"));
    m_mdiArea->setEnabled(true);
    m_mdiArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Without it the area would ask for the size of its largest panel, and the main window
    // for more than a small screen has: a panel larger than the area hangs over its edges.
    m_mdiArea->setMinimumSize(200, 150);
    m_mdiArea->setStyleSheet(QStringLiteral("QMdiArea{backgroud-color:white;}"));
    m_mdiArea->setBackground(QBrush(QColor(160, 160, 160), Qt::NoBrush));
    m_horizontalLayout->addWidget(m_mdiArea);
    setCentralWidget(m_centralWidget);

    m_menubar = new QMenuBar(this);
    m_menubar->setObjectName(QStringLiteral("menubar"));
    m_menubar->setGeometry(0, 0, 1280, 30);
    m_menubar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    m_menubar->setMinimumSize(40, 30);
    QFont menuFont(QStringLiteral("Microsoft YaHei Light"), 10, QFont::Normal);
    m_menubar->setFont(menuFont);
    m_menubar->setAcceptDrops(false);
    m_menubar->setAutoFillBackground(false);
    m_menubar->setStyleSheet(QString());
    m_menubar->setNativeMenuBar(true);
    setMenuBar(m_menubar);

    m_statusbar = new QStatusBar(this);
    m_statusbar->setObjectName(QStringLiteral("statusbar"));
    // Only its height is fixed: the line shrinks with the window down to a 1024 x 768 screen.
    m_statusbar->setMinimumHeight(20);
    m_statusbar->setBaseSize(1920, 20);
    m_statusbar->setStyleSheet(QStringLiteral("QToolbar\n{\n\tbackground-color: rgb(65, 65, 65);\n}"));
    setStatusBar(m_statusbar);

    setWindowTitle(tr("Travine"));
    QMetaObject::connectSlotsByName(this);
}

void TravineMain::createToolWindows() {
    for (int i = 0; i < kToolWindowCount; ++i) {
        auto* w = new MyMdiWindow(m_mdiArea);
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->m_strFuncModule = QString::fromLatin1(kToolWindows[i].module);
        connect(w, &MyMdiWindow::funcModuleChanged, FuncModuleMgr::instance(), &FuncModuleMgr::funcModuleChanged);
        QWidget* panel = nullptr;
        switch (i) {
        case 0: panel = m_pMarkFieldManage = new MarkFieldManage(w); break;
        case 1: panel = m_pMarkManage = new MarkManage(w); break;
        case 2: panel = m_pCoordinateAdjust = new CoordinateAdjust(w); break;
        case 3: panel = m_pWorkTableControllPanel = new WorkTableControllPanel(w); break;
        case 4: panel = m_pScanFieldAdjustPanel = new ScanFieldAdjustPanel(w); break;
        case 5: panel = new SEMControlPanel(w); break;
        case 6: panel = new Coordinates(w); break;
        case 7: panel = new ExposureSettingPanel(w); break;
        default: panel = new LogPanel(w); break;
        }
        if (i < 2) panel->setAttribute(Qt::WA_DeleteOnClose);
        const QSize panelSize = panel->size();
        w->setWidget(panel);
        w->setWindowFlags(Qt::WindowMaximizeButtonHint);
        if (i == 3) w->setOption(QMdiSubWindow::RubberBandResize, true);
        // The log window too is one of the area's windows: a plain child of the area stayed
        // above every window, covering their fields.
        m_mdiArea->addSubWindow(w);
        w->m_iExpandWidth = panelSize.width() + 20;
        w->m_iExpandHeight = panelSize.height() + 40;
        w->m_iFoldX = 50;
        w->m_iFoldY = kToolWindows[i].foldY;
        w->setFixedSize(MyMdiWindow::kFoldWidth, MyMdiWindow::kFoldHeight);
        w->move(50, kToolWindows[i].foldY);
        m_toolWindows[i] = w;
    }
}

MyMdiWindow* TravineMain::toolWindow(int index) const {
    return index >= 0 && index < kToolWindowCount ? m_toolWindows[index].data() : nullptr;
}

bool TravineMain::exposureUnderWay() {
    return EventDispatch::instance()->IsExposureRunning() || TRVTaskHandle::instance()->isWorking();
}

void TravineMain::quitAtOnce() {
    if (m_bQuitDone) return;
    if (!exposureUnderWay() && !m_pStopQuestion) {
        // Nothing forces the end: the close button's close, whose question, when it is up
        // already, stays (not asked a second time over the first).
        if (!m_bClosing) close();
        return;
    }
    m_bForcedQuit = true;
    stopExposureForQuit();  // the beam first, before any window goes
    if (m_pStopQuestion) {
        // The close that asks goes on with this answer.
        if (auto* box = qobject_cast<QDialog*>(m_pStopQuestion.data())) box->done(QMessageBox::Cancel);
        return;
    }
    close();
}

bool TravineMain::askStopAndQuit() {
    QMessageBox box(QMessageBox::Question, QStringLiteral("退出"), QStringLiteral("曝光进行中，停止曝光并退出?"),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("停止并退出"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box.setDefaultButton(QMessageBox::Cancel);
    m_pStopQuestion = &box;
    const int answer = PromptService::instance().execDialog(&box);
    m_pStopQuestion = nullptr;
    return answer == QMessageBox::Yes || m_bForcedQuit;
}

void TravineMain::stopExposureForQuit() {
    if (m_bExposureStopped) return;
    m_bExposureStopped = true;
    // The sequencer first: the stop's news must not start the next task.
    TRVTaskHandle::instance()->stopForQuit();
    if (m_pTaskManager) m_pTaskManager->slotUpdateTaskList();
    EventDispatch* relay = EventDispatch::instance();
    if (relay->IsExposureRunning()) relay->StopExposure(false);
}

void TravineMain::closeOtherWindows() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible() && !isAncestorOf(w)) w->close();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible()) w->hide();
}

void TravineMain::showEvent(QShowEvent* e) {
    m_bQuitDone = false;
    QMainWindow::showEvent(e);
}

void TravineMain::closeEvent(QCloseEvent* e) {
    qDebug() << "close";
    if (m_bQuitDone || m_bClosing) {
        // Ended already, or a close is asking: this one adds nothing.
        if (m_bQuitDone) QMainWindow::closeEvent(e);
        else e->ignore();
        return;
    }
    m_bClosing = true;
    // The program stays: the next close starts afresh (a later exposure is stopped again).
    const auto stay = [this, e] {
        m_bClosing = false;
        m_bForcedQuit = false;
        m_bExposureStopped = false;
        e->ignore();
    };
    const bool underWay = exposureUnderWay();
    if (underWay && !m_bForcedQuit && !askStopAndQuit()) return stay();
    if (underWay) stopExposureForQuit();
    if (!(underWay && m_bForcedQuit)) {
        // Unsaved edits are asked about; a cancel, or saves still running, keep the window. A
        // signal during these questions finds the beam stopped: they stay.
        OperateManager* mgr = OperateManager::instance();
        if (!mgr->mayQuit()) return stay();
        mgr->closeAll();
    }
    m_bClosing = false;
    m_bQuitDone = true;
    closeOtherWindows();
    QMainWindow::closeEvent(e);
    emit quitAccepted();
}

// ---- menus and toolbars ----

void TravineMain::createMenus() {
    auto add = [this](auto* menu) {
        m_menubar->addMenu(menu);
        return menu;
    };
    // The File menu's title is not translated.
    m_pMenuFile = add(new MenuFile(QStringLiteral("文件(F)"), m_menubar, this));
    m_pMenuEdit = add(new MenuEdit(tr("编辑(&E)"), m_menubar));
    m_pMenuView = add(new MenuView(tr("视图"), m_menubar));
    m_pMenuDraw = add(new MenuDraw(tr("绘制"), m_menubar));
    m_pMenuModify = add(new MenuModify(tr("修改"), m_menubar));
    add(new MenuChunk(tr("块 "), m_menubar));
    add(new MenuTool(tr("工具"), m_menubar));
    add(new MenumFormatConvert(tr("格式转换"), m_menubar));
    m_pMenuWindow = add(new MenuWindow(tr("窗口"), m_menubar));
    m_pMenuSignField = add(new MenuSignField(tr("标记场(&M)"), m_menubar));
    add(new MenuScan(tr("扫描(&S)"), m_menubar));
    add(new MenuWriteField(tr("刻写场(&W)"), m_menubar));
    add(new MenuCalibrateField(tr("刻写场校准"), m_menubar));
    add(new MenuHelp(tr("帮助(&H)"), m_menubar));
    connect(m_pMenuView, &MenuView::sigChangeFileToolBarVisible, this, &TravineMain::changeFileMenuVisible);
    connect(m_pMenuView, &MenuView::sigChangeStatusBarVisible, this, &TravineMain::changeStatusBarVisible);

    connect(m_pMenuWindow->databaseAction(), &QAction::triggered, this, &TravineMain::openDatabasePanel);
    connect(m_pMenuWindow->taskManagerAction(), &QAction::triggered, this, &TravineMain::openTaskManager);
    // The overlay window's slot is looked up when chosen.
    connect(m_pMenuWindow->overlayAction(), &QAction::triggered, this,
            [this] { QMetaObject::invokeMethod(this, "openOverlayPanel"); });
}

void TravineMain::createToolBars() {
    qDebug() << "createToolBar";
    auto place = [this](QToolBar* bar, Qt::ToolBarArea area, bool movable) {
        bar->setAllowedAreas(area);
        bar->setMovable(movable);
        addToolBar(area, bar);
    };
    auto follow = [](auto* bar) {
        using Bar = std::remove_pointer_t<decltype(bar)>;
        connect(FuncModuleMgr::instance(), &FuncModuleMgr::signalFuncModuleChanged, bar, &Bar::funcModuleChanged);
        return bar;
    };
    m_pToolBarFile = follow(new ToolBarFile(this, this, m_pMenuEdit));
    place(m_pToolBarFile, Qt::TopToolBarArea, false);
    // The quick panel does not follow the modules.
    place(new ToolBarGlobal(this), Qt::TopToolBarArea, false);
    place(follow(new ToolBarSignField(this)), Qt::TopToolBarArea, false);
    m_pToolBarDraw = follow(new ToolBarDraw(this, m_pMenuDraw, m_pMenuEdit));
    place(m_pToolBarDraw, Qt::LeftToolBarArea, false);
    m_pToolBarModify = follow(new ToolBarModify(this, m_pMenuModify));
    place(m_pToolBarModify, Qt::TopToolBarArea, true);
    m_pToolBarView = follow(new ToolBarView(this));
    place(m_pToolBarView, Qt::LeftToolBarArea, true);
    m_pToobarChunk = follow(new ToobarChunk(this));
    place(m_pToobarChunk, Qt::TopToolBarArea, true);
    place(follow(new ToolBarConvert(this)), Qt::TopToolBarArea, true);

    m_pToolbarTimer = new QTimer(this);
    m_pToolbarTimer->setTimerType(Qt::CoarseTimer);
    connect(m_pToolbarTimer, &QTimer::timeout, this, &TravineMain::UpdateToolbarState);
    m_pToolbarTimer->start(1000);
}

void TravineMain::UpdateToolbarState() {
    m_pToolBarDraw->refreshCommandState();
    m_pToobarChunk->refreshCommandState();
    m_pToolBarFile->refreshCommandState();
    m_pToolBarModify->refreshCommandState();
    m_pToolBarView->refreshCommandState();
}

void TravineMain::setToolbarRefreshInterval(int ms) { m_pToolbarTimer->setInterval(ms); }

int TravineMain::toolbarRefreshInterval() const { return m_pToolbarTimer->interval(); }

// isHidden, not isVisible: the toggle must work while the window itself is not shown.
void TravineMain::changeFileMenuVisible() {
    qDebug() << "changeFileMenuVisible";
    m_pToolBarFile->setVisible(m_pToolBarFile->isHidden());
}

void TravineMain::changeStatusBarVisible() {
    qDebug() << "changeStatusBarVisible";
    m_statusbar->setVisible(m_statusbar->isHidden());
}

void TravineMain::printFile() {
    QPrinter printer(QPrinter::ScreenResolution);
    QPrintDialog dialog(&printer, this);
    if (PromptService::instance().execPrintDialog(&dialog) == QDialog::Accepted) printPreview(&printer);
}

void TravineMain::printReview() {
    QPrinter printer(QPrinter::ScreenResolution);
    QPrintPreviewDialog preview(&printer, this);
    connect(&preview, &QPrintPreviewDialog::paintRequested, this, &TravineMain::printPreview);
    PromptService::instance().execPrintPreview(&preview);
}

void TravineMain::printSetting() {
    // Page set-up keeps nothing yet: the dialog is made and dropped unshown.
    QPrinter printer(QPrinter::ScreenResolution);
    QPageSetupDialog dialog(&printer, this);
}

void TravineMain::printPreview(QPrinter* printer) {
    QMdiSubWindow* active = m_mdiArea->activeSubWindow();
    QPainter painter(printer);
    if (!active || !painter.isActive()) return;
    const QPixmap picture = active->grab();
    const QRect page = painter.viewport();
    const QSize fitted = picture.size().scaled(page.size(), Qt::KeepAspectRatio);
    painter.drawPixmap(QRect(page.topLeft(), fitted), picture);
}

// ---- file slots ----

void TravineMain::newFile() { OperateManager::instance()->newLayoutFile(); }

void TravineMain::openFile() { openFileOfType(QStringLiteral("trv")); }

void TravineMain::loadCIFFile() { openFileOfType(QStringLiteral("cif")); }

void TravineMain::loadGDSIIFile() { openFileOfType(QStringLiteral("gds")); }

bool TravineMain::openFileOfType(const QString& type) {
    static const std::pair<const char*, int> kTypes[] = {{"trv", 1}, {"cif", 2}, {"gds", 3}};
    int code = 0;
    for (const auto& [name, number] : kTypes)
        if (type == QLatin1String(name)) code = number;
    if (code == 0) {
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("错误"),
                                          QStringLiteral("不支持此文件类型"));
        return false;
    }
    const QString folder = ProgramDirectory() + QStringLiteral("/Dest/");
    const QString caption = QStringLiteral("打开%1文件").arg(type.toUpper());
    const QString filter =
        QStringLiteral("%1文件 (*.%2 *.%3);;所有文件 (*.*)").arg(type.toUpper(), type.toLower(), type.toUpper());
    const QString path = PromptService::instance().openFileName(this, caption, folder, filter);
    if (path.isEmpty()) return false;
    qDebug() << path;
    OperateManager::instance()->openFile(code, path);
    return true;
}

void TravineMain::closeFile() {
    OperateManager* mgr = OperateManager::instance();
    if (CellTabWidget* canvas = mgr->canvasFor("关闭文件")) mgr->closeDocumentAsking(canvas->documentId());
}

bool TravineMain::saveProject(int documentId, const QString& path) {
    OperateManager* mgr = OperateManager::instance();
    if (mgr->saveFile(1, documentId, path)) return true;
    PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("保存文件"),
                                      mgr->saveFailureText(documentId));
    return false;
}

void TravineMain::saveFile() {
    CellTabWidget* canvas = OperateManager::instance()->canvasFor("保存文件");
    if (!canvas) return;
    const QString path = PromptService::instance().saveFileName(
        this, QStringLiteral("保存trv文件"), OperateManager::instance()->saveDialogStart(canvas->documentId()),
        QStringLiteral("TRV(*.trv)"));
    if (path.isEmpty()) return;
    qDebug() << path;
    saveProject(canvas->documentId(), path);
}

void TravineMain::openDatabasePanel() {
    if (!m_pDatabaseWindow) {
        auto* w = new QMdiSubWindow(m_mdiArea);
        w->setAttribute(Qt::WA_DeleteOnClose);
        auto* panel = new DatabaseWidget(w);
        w->setWidget(panel);
        m_mdiArea->addSubWindow(w);
        m_pDatabaseWindow = w;
    }
    m_pDatabaseWindow->show();
    m_mdiArea->setActiveSubWindow(m_pDatabaseWindow);
}

void TravineMain::openTaskManager() {
    if (!m_pTaskManager) {
        m_pTaskManager = new TrvTaskManagement(this);
        m_pTaskManager->setWindowFlags(m_pTaskManager->windowFlags() | Qt::Window);
    }
    m_pTaskManager->show();
    m_pTaskManager->raise();
    m_pTaskManager->activateWindow();
}

void TravineMain::openOverlayPanel() {
    if (!m_pOverlayWindow) {
        auto* w = new MyMdiWindow(m_mdiArea);
        w->m_strFuncModule = QStringLiteral("overlay");
        connect(w, &MyMdiWindow::funcModuleChanged, FuncModuleMgr::instance(), &FuncModuleMgr::funcModuleChanged);
        auto* panel = new Overlay(w);  // titles the window
        const QSize panelSize = panel->size();
        w->setWidget(panel);
        w->setWindowFlags(Qt::WindowMaximizeButtonHint);
        m_mdiArea->addSubWindow(w);
        // A tool window: closing folds it below the others, so the panel lives on.
        w->m_iExpandWidth = panelSize.width() + 20;
        w->m_iExpandHeight = panelSize.height() + 40;
        w->m_iFoldX = 50;
        w->m_iFoldY = 390;
        w->setFixedSize(w->m_iExpandWidth, w->m_iExpandHeight);
        w->m_bExpanded = true;
        m_pOverlayWindow = w;
    }
    m_pOverlayWindow->show();
    m_mdiArea->setActiveSubWindow(m_pOverlayWindow);
}

void TravineMain::saveToMark() {
    OperateManager* mgr = OperateManager::instance();
    CellTabWidget* canvas = mgr->canvasFor("保存为标记");
    if (!canvas) return;
    const int document = canvas->documentId();
    DsaveMark dialog(canvas->parentWidget());
    PromptService::instance().execDialog(&dialog);
    mgr->saveActiveCellToPNG(dialog.m_strPngFilePath);
    qDebug() << dialog.m_strPngFilePath;
    if (dialog.m_strMarkFilePath.isEmpty()) return;
    qDebug() << dialog.m_strMarkFilePath;
    // The library lists a mark by its project file, which the kernel writes on its worker: the
    // list is reloaded when that write has ended.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(mgr, &OperateManager::sigSaveTRV, this,
                          [this, connection, document](unsigned long id, bool success) {
                              if (int(id) != document) return;
                              disconnect(*connection);
                              if (success && m_pMarkManage) m_pMarkManage->refreshMarkList();
                          },
                          Qt::QueuedConnection);
    // A copy: the drawing stays the layout it was, with its edits unsaved as before.
    if (!mgr->saveCopy(document, dialog.m_strMarkFilePath)) {
        disconnect(*connection);
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("保存文件"),
                                          mgr->saveFailureText(document));
    }
}
