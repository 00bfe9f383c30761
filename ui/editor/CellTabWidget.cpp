#include "editor/CellTabWidget.h"

#include "DrawSurface.h"
#include "interface/EntityOperationInterface.h"
#include "shell/OperateManager.h"

#include <QMouseEvent>
#include <QPainter>

CellTabWidget::CellTabWidget(int documentId, int cellHandle, const QString& cellName, QWidget* parent)
    : QWidget(parent), m_iObjectID(documentId), m_iCellHandle(cellHandle), m_strCellName(cellName)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(800, 600);
    OperateManager::instance()->setCellWidget(documentId, cellHandle, this);
}

CellTabWidget::~CellTabWidget()
{
    OperateManager::instance()->closeCellWindow(m_iObjectID, m_iCellHandle);
}

void CellTabWidget::ensureSurface()
{
    const QSize wanted(std::max(1, width()), std::max(1, height()));
    if (m_surface && m_image.size() == wanted)
        return;
    m_surface.reset();
    m_image = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
    m_image.fill(Qt::white);
    m_surface = std::make_unique<platform::DrawSurface>(&m_image);
}

platform::DrawSurface* CellTabWidget::surface()
{
    ensureSurface();
    return m_surface.get();
}

void CellTabWidget::slotRepaint()
{
    ++m_iRepaints;
    update();
}

void CellTabWidget::paintEvent(QPaintEvent*)
{
    ensureSurface();
    const platform::SurfaceRect rect{0, 0, m_image.width(), m_image.height()};
    auto* facade = Travine::CTravineEntityOperationInterface::GetInstance();
    facade->UpdateDisplayBuffer(uint32_t(m_iObjectID), uint32_t(m_iCellHandle), m_surface.get(), rect);
    facade->DrawDisplayBuffer(uint32_t(m_iObjectID), uint32_t(m_iCellHandle), m_surface.get(), rect);
    QPainter painter(this);
    painter.drawImage(0, 0, m_image);
}

void CellTabWidget::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    ensureSurface();
}

void CellTabWidget::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton)
        m_strLastPress = QStringLiteral("%1,%2").arg(e->position().toPoint().x()).arg(e->position().toPoint().y());
    QWidget::mousePressEvent(e);
}
