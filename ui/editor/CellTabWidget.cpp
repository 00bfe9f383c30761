/*
 * Draws one cell into an off-screen image and passes mouse, wheel and arrow key input to the
 * kernel, which draws into the same image. A repaint request sets m_bRepaint; a timer in a worker
 * thread ticks, its queued signal runs onTimeout() in the canvas's thread, and doPaint() has the
 * kernel redraw before paintEvent() shows the image. Input goes through sendOperation(), and the
 * kernel's answer comes back in the same parameter record. setOperationCell() supplies the ids for
 * these calls, and shutDown() ends the work on close or destruction.
 */
#include "editor/CellTabWidget.h"

#include "editor/CommandMgr.h"
#include "interface/EntityOperationInterface.h"
#include "shell/MainStatusBar.h"
#include "shell/OperateManager.h"
#include "PromptService.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <utility>

using Travine::CTravineEntityOperationInterface;
using Travine::UIOperationParam;

namespace {

constexpr int kFitDelayMs = 100;
// Shared by all canvases, but read in the constructor, so a new interval applies to canvases
// created afterwards.
int g_tickMs = 100;
// Counts first fits still waiting, over all canvases: up in the constructor, down when the delayed
// call runs.
int g_pendingFits = 0;
CellTabWidget::OperationHook g_operationHook;

// The time stamp that begins the canvas's timed debug lines.
QString Stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz"));
}

CTravineEntityOperationInterface* Entities()
{
    return CTravineEntityOperationInterface::GetInstance();
}

// Modifier code of presses and releases: Shift and Ctrl 7, Ctrl 6, Shift 5, neither 0.
int16_t ModifierCode(Qt::KeyboardModifiers modifiers)
{
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    // The pair is tested first; otherwise Shift with Ctrl would match the Ctrl test and give 6.
    if (shift && ctrl)
        return 7;
    if (ctrl)
        return 6;
    if (shift)
        return 5;
    return 0;
}

}  // namespace

CellTabWidget::CellTabWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("CellTabWidget"));
    setWindowModality(Qt::NonModal);
    resize(622, 526);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    setSizePolicy(policy);
    // Lets moves arrive without a pressed button, which the cursor position in the status bar
    // needs.
    setMouseTracking(true);
    // The arrow keys pan the view: the canvas takes the focus when clicked or tabbed to.
    setFocusPolicy(Qt::StrongFocus);
    // The image covers the whole canvas; nothing behind it needs painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowTitle(QCoreApplication::translate("CellTabWidget", "CellTabWidget"));
    QMetaObject::connectSlotsByName(this);

    if (parent)
        parent->setWindowTitle(QStringLiteral("图形绘制"));

    OperateManager* manager = OperateManager::instance();
    connect(this, &CellTabWidget::sigShowPropertyPanel, manager, &OperateManager::showPropertyPanel);

    m_pThread = new QThread(this);
    // Created without a parent, because Qt does not move an object with a parent to another
    // thread.
    m_pTimer = new QTimer;
    connect(m_pTimer, &QTimer::timeout, this, &CellTabWidget::onTimeout, Qt::QueuedConnection);
    m_pTimer->setInterval(g_tickMs);
    m_pTimer->moveToThread(m_pThread);
    // A QTimer has to be started in the thread it lives in. started is emitted from the new
    // thread, so the start happens there.
    connect(m_pThread, &QThread::started, m_pTimer, qOverload<>(&QTimer::start));
    connect(m_pThread, &QThread::finished, m_pTimer, &QTimer::stop);
    connect(m_pThread, &QThread::finished, m_pTimer, &QObject::deleteLater);
    m_pThread->start(QThread::InheritPriority);

    // The first fit of the active view to the whole cell (it repaints at the next tick). Without
    // an active drawing window by then there is nothing to fit, and no warning is shown for it.
    ++g_pendingFits;
    // The call captures the manager and not the canvas, so it still counts down when the canvas is
    // gone before the 100 ms are over.
    QTimer::singleShot(kFitDelayMs, manager, [manager] {
        --g_pendingFits;
        if (manager->activeCanvas())
            manager->showAll();
    });
}

CellTabWidget::~CellTabWidget()
{
    // The tick thread is stopped before the manager hears of the closing. After a normal close
    // this second shutDown() finds no thread and changes nothing.
    shutDown();
    OperateManager::instance()->closeCellWindow(int(m_uObjectID), int(m_uCellID));
}

void CellTabWidget::setTickInterval(int ms)
{
    // An interval of 0 or less becomes 1 ms.
    g_tickMs = std::max(1, ms);
}

int CellTabWidget::tickInterval()
{
    return g_tickMs;
}

int CellTabWidget::pendingFits()
{
    return g_pendingFits;
}

void CellTabWidget::setOperationHook(OperationHook hook)
{
    g_operationHook = std::move(hook);
}

void CellTabWidget::setOperationCell(uint32_t objectId, uint32_t cellId, const QString& cellName)
{
    m_uObjectID = objectId;
    m_uCellID = cellId;
    m_strCellName = cellName;
    // Registers the canvas with the manager under the same two ids that the destructor passes to
    // closeCellWindow().
    OperateManager::instance()->setCellWidget(int(objectId), int(cellId), this);
    if (QWidget* parent = parentWidget())
        parent->setWindowTitle(QStringLiteral("图形绘制-Operation%1 %2").arg(objectId).arg(cellName));
}

void CellTabWidget::setStatusBar(MainStatusBar* bar)
{
    m_pStatusBar = bar;
}

double CellTabWidget::scaleFactor() const
{
    // Ratios below 1 count as 1, so the image has at least as many pixels as the widget has units.
    return std::max(1.0f, float(devicePixelRatioF()));
}

// Keeps image, surface and rectangle matched to the widget's size in device pixels. At a factor of
// 1.25 a canvas of 622 x 526 gets an image of 778 x 658. Returns false, with all three cleared,
// when the width or height is zero.
bool CellTabWidget::ensureSurface()
{
    const double factor = scaleFactor();
    const QSize wanted(int(std::lround(width() * factor)), int(std::lround(height() * factor)));
    if (wanted.isEmpty()) {
        m_surface.reset();
        m_image = QImage();
        m_rect = {};
        return false;
    }
    if (m_surface && m_image.size() == wanted)
        return true;
    QImage image(wanted, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    if (!m_image.isNull()) {
        // Keep the old picture until the kernel has drawn the new size.
        QPainter keep(&image);
        keep.drawImage(0, 0, m_image);
    }
    // The surface was built on the address of m_image, so it is dropped before the image is
    // replaced and built anew afterwards.
    m_surface.reset();
    m_image = std::move(image);
    m_surface = std::make_unique<platform::DrawSurface>(&m_image);
    m_rect = {0, 0, wanted.width(), wanted.height()};
    return true;
}

// Null once the canvas is closed or while it has no area. The pointer is good until the next size
// change or the closing, both of which replace or drop the surface.
platform::DrawSurface* CellTabWidget::surface()
{
    if (m_bClosed || !ensureSurface())
        return nullptr;
    return m_surface.get();
}

// Has the kernel draw at once into the image. update() then schedules the paintEvent() that brings
// it to the screen.
void CellTabWidget::doPaint()
{
    if (m_bClosed || !ensureSurface())
        return;
    qDebug().noquote() << Stamp() << ":CellTabWidget:doPaint optId:" << m_uObjectID << "cellId:" << m_uCellID;
    Entities()->UpdateDisplayBuffer(m_uObjectID, m_uCellID, m_surface.get(), m_rect);
    Entities()->DrawDisplayBuffer(m_uObjectID, m_uCellID, m_surface.get(), m_rect);
    qDebug().noquote() << Stamp() << ":CellTabWidget:doPaint end";
    update();
}

// Marks the canvas and leaves the drawing to the next tick: three requests between two ticks raise
// the counter by three but cause one doPaint().
void CellTabWidget::slotRepaint()
{
    ++m_iRepaints;
    m_bRepaint = true;
}

void CellTabWidget::onTimeout()
{
    if (!m_bRepaint || m_bClosed)
        return;
    qDebug().noquote() << Stamp() << ":CellTabWidget:onTimeout";
    doPaint();
    m_bRepaint = false;
}

// The single way for input to reach the kernel. Returns false without a call when the canvas is
// closed or has no area; after true, param also holds the kernel's answer.
bool CellTabWidget::sendOperation(UIOperationParam& param)
{
    if (m_bClosed || !ensureSurface())
        return false;
    // The hook runs before the kernel call, so it sees the request and not yet the answer.
    if (g_operationHook)
        g_operationHook(param);
    Entities()->UIOperation(m_uObjectID, m_uCellID, m_surface.get(), m_rect, param);
    update();
    return true;
}

// Sends a press or release and handles the answer. Positions go out in device pixels with the
// fraction cut off: x 100.5 at a factor of 1.5 is 150.75 and is sent as 150.
void CellTabWidget::sendMouse(QMouseEvent* e, int16_t operationType)
{
    UIOperationParam param;
    param.m_sOperationType = operationType;
    param.m_sKeyDownType = ModifierCode(QGuiApplication::keyboardModifiers());
    const float factor = float(scaleFactor());
    param.m_iPosX = int32_t(e->position().x() * factor);
    param.m_iPosY = int32_t(e->position().y() * factor);
    if (operationType != 2)
        qDebug("UIOperationParam.m_sKeyDownType: %d", param.m_sKeyDownType);
    if (!sendOperation(param))
        return;
    QPointer<CellTabWidget> self(this);
    handleOperationResult(param);
    // The box's event loop may have closed the window.
    if (self && operationType == 1)
        m_strLastPress = param.m_strPosition;
}

void CellTabWidget::mousePressEvent(QMouseEvent* e)
{
    // Left sends 1 and right 3; another button still goes to the kernel, as 0.
    int16_t type = 0;
    if (e->button() == Qt::LeftButton)
        type = 1;
    else if (e->button() == Qt::RightButton)
        type = 3;
    // An error box shown while the press is handled may lead to this widget's destruction, so the
    // base class is called only if it still exists.
    QPointer<CellTabWidget> self(this);
    sendMouse(e, type);
    if (self)
        QWidget::mousePressEvent(e);
}

void CellTabWidget::mouseReleaseEvent(QMouseEvent* e)
{
    QPointer<CellTabWidget> self(this);
    // Type 2 stands for the release of whichever button it was.
    sendMouse(e, 2);
    if (self)
        QWidget::mouseReleaseEvent(e);
}

void CellTabWidget::mouseDoubleClickEvent(QMouseEvent* e)
{
    QPointer<CellTabWidget> self(this);
    if (e->button() == Qt::LeftButton)
        emit sigShowPropertyPanel();
    // Qt delivers the second press of a double click as this event: the base handling passes it
    // on as a press, so the command sees every click.
    if (self)
        QWidget::mouseDoubleClickEvent(e);
}

void CellTabWidget::mouseMoveEvent(QMouseEvent* e)
{
    UIOperationParam param;
    param.m_sOperationType = 5;
    param.m_sKeyDownType = e->modifiers().testFlag(Qt::ShiftModifier) ? 5 : 0;
    const float factor = float(scaleFactor());
    const QPoint pos = e->position().toPoint();
    param.m_iPosX = int32_t(pos.x() * factor);
    param.m_iPosY = int32_t(pos.y() * factor);
    if (!sendOperation(param))
        return;
    // The kernel returns the position as text, which is shown as it comes.
    if (m_pStatusBar)
        m_pStatusBar->setCursorPos(QString::fromStdString(param.m_strPosition));
    handleOperationResult(param);
}

void CellTabWidget::wheelEvent(QWheelEvent* e)
{
    UIOperationParam param;
    param.m_sOperationType = 6;
    // A positive vertical turn sends 2, otherwise 1.
    param.m_sWheelType = e->angleDelta().y() > 0 ? 2 : 1;
    if (sendOperation(param))
        doPaint();
    QWidget::wheelEvent(e);
}

void CellTabWidget::keyPressEvent(QKeyEvent* e)
{
    qDebug().noquote() << Stamp() << ":keyPressEvent begin";
    int16_t arrow = 0;
    switch (e->key()) {
    case Qt::Key_Up: arrow = 1; break;
    case Qt::Key_Down: arrow = 2; break;
    case Qt::Key_Left: arrow = 3; break;
    case Qt::Key_Right: arrow = 4; break;
    default: break;
    }
    // Arrow keys go out as type 7 with the direction 1 to 4 in the field that mouse input uses for
    // modifiers. Other keys send nothing, but still cause the redraw below.
    if (arrow != 0) {
        UIOperationParam param;
        param.m_sOperationType = 7;
        param.m_sKeyDownType = arrow;
        sendOperation(param);
    }
    doPaint();
    QWidget::keyPressEvent(e);
    qDebug().noquote() << Stamp() << ":keyPressEvent end";
}

void CellTabWidget::handleOperationResult(UIOperationParam param)
{
    if (!param.m_strError.empty()) {
        PromptService::instance().message(nullptr, QMessageBox::Information, QStringLiteral("提示"),
                                          QString::fromStdString(param.m_strError), QMessageBox::Ok);
    }
    if (!param.m_strStatus.empty() && m_pStatusBar) {
        // "Line [1,2]" splits at index 5 into the notice "Line " and the tip "[1,2]". With several
        // groups the last one is the tip; a bracket at index 0 leaves the text whole.
        const QString prompt = QString::fromStdString(param.m_strStatus);
        // A prompt of command text and a bracketed group of live values: the text is the notice,
        // the group the tip. A single group, or text without any, is all notice.
        const qsizetype split = prompt.lastIndexOf(QLatin1Char('['));
        if (split > 0)
            m_pStatusBar->setNoticeAndTip(prompt.left(split), prompt.mid(split));
        else
            m_pStatusBar->setNoticeAndTip(prompt, QString());
    }
}

void CellTabWidget::paintEvent(QPaintEvent*)
{
    qDebug().noquote() << Stamp() << ":CellTabWidget:paintEvent";
    QPainter painter(this);
    if (m_image.isNull()) {
        // The widget is declared opaque, so it has to fill its area itself even before an image
        // exists.
        painter.fillRect(rect(), Qt::white);
        return;
    }
    // The image is in device pixels: drawn over the widget's rectangle it maps one to one.
    painter.drawImage(QRectF(rect()), m_image);
}

void CellTabWidget::moveEvent(QMoveEvent* e)
{
    QWidget::moveEvent(e);
}

void CellTabWidget::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    // The image gets the new size at once, with the old picture in it, and the kernel's redraw
    // follows at a later tick.
    if (!m_bClosed && ensureSurface())
        slotRepaint();
}

void CellTabWidget::closeEvent(QCloseEvent* e)
{
    qDebug().noquote() << Stamp() << ":CellTabWidget:closeEvent";
    // Stops the tick before the base class handles the close, so no further timed redraw reaches
    // the kernel.
    shutDown();
    QWidget::closeEvent(e);
}

void CellTabWidget::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
}

void CellTabWidget::shutDown()
{
    // Set first: a tick already queued for this canvas then returns from onTimeout() without
    // drawing.
    m_bClosed = true;
    m_bRepaint = false;
    if (m_pThread) {
        m_pThread->quit();
        // Waits for the thread to end, because deleting a QThread that still runs aborts the
        // program.
        m_pThread->wait();
        delete m_pThread;
        m_pThread = nullptr;
        m_pTimer = nullptr;  // deleted inside its thread as that finished
    }
    // m_image stays, so a late paintEvent() still shows the last picture.
    m_surface.reset();
}
