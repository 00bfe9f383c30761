/*
 * Draws a ring of dots and turns it with a timer. resizeEvent works out the dot centres and radii,
 * paintEvent pairs them through m_iStep, and each timeout repaints. A changed dot count or
 * diameter therefore shows only after the next resize event, a changed interval after the next
 * start().
 */
#include "LoadingWidget.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

LoadingWidget::LoadingWidget(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(100, 100);
    connect(&m_timer, &QTimer::timeout, this, &LoadingWidget::refresh);
}

void LoadingWidget::start() {
    m_timer.setInterval(m_iInterval);
    m_timer.start();
}

void LoadingWidget::stop() { m_timer.stop(); }

void LoadingWidget::refresh() { repaint(); }

void LoadingWidget::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    const int n = m_iDotCount;
    m_fSide = static_cast<float>(std::min(width(), height()));
    const float half = m_fSide * 0.5f;
    // In the 100-pixel square this gives 50 - 5 - 1 = 44, so the largest dot stays inside the
    // edge.
    m_fRingRadius = half - m_fMaxDiameter * 0.5f - 1;
    m_dotRadii.clear();
    m_dotCentres.clear();
    for (int i = 0; i < n; ++i) {
        const float step = n > 1 ? (m_fMaxDiameter - m_fMinDiameter) / (n - 1) : 0.0f;
        m_dotRadii.append(m_fMaxDiameter * 0.5f - step * 0.5f * i);
        const double a = -(360.0 / n) * i * 0.017453292;
        m_dotCentres.append(QPointF(std::cos(a) * m_fRingRadius + half, half - std::sin(a) * m_fRingRadius));
    }
}

void LoadingWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(m_color);
    painter.setBrush(QBrush(m_color, Qt::SolidPattern));
    const int n = static_cast<int>(m_dotCentres.size());
    for (int i = 0; i < n; ++i) {
        // The largest dot sits at i = m_iStep % n. The added n keeps the index from going
        // negative: step 0, i = 1, n = 20 gives 19, the smallest dot.
        const float r = m_dotRadii.at(((m_iStep - i) % n + n) % n);
        painter.drawEllipse(m_dotCentres.at(i), r, r);
    }
    ++m_iStep;
}
