/*
 * Draws an on/off switch with a sliding knob and works in two modes. Normally a mouse release
 * calls setSwitch, which takes the new state, emits and animates at once. In wait mode a release
 * only slides the knob, and setSwitchForWaitModel later confirms or reverts it. The state changes
 * immediately while the picture follows through the animations.
 */
#include "SwitchButton.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVariantAnimation>

#include <algorithm>

SwitchButton::SwitchButton(QWidget* parent) : QWidget(parent) {}

// Each frame moves m_rectButton, which paintEvent draws and precise clicks are tested against. The
// animation deletes itself when it stops.
void SwitchButton::slideKnob(const QPointF& from, const QPointF& to) {
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(m_iAnimationPeriod);
    animation->setStartValue(from);
    animation->setEndValue(to);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_rectButton.moveTo(value.toPointF());
        update();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SwitchButton::fadeBack(bool on, bool repaint) {
    // The property is found by its name at run time, so renaming pBackColor without this string
    // would stop the fade without a compile error.
    auto* animation = new QPropertyAnimation(this, "pBackColor", this);
    animation->setDuration(m_iAnimationPeriod);
    animation->setStartValue(m_colorBack);
    animation->setEndValue(stateBackColor(on));
    if (repaint) connect(animation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SwitchButton::setSwitch(bool onoff) {
    if (m_bWaitModel) return;
    m_bSwitch = onoff;
    emit sigSwitchChanged(onoff);
    // The knob's slide repaints for both animations.
    fadeBack(onoff, false);
    // Starts from where the knob is now, so a switch made in mid-slide does not make it jump.
    slideKnob(m_rectButton.topLeft(), knobPosition(onoff));
}

void SwitchButton::setSwitchForWaitModel(bool onoff) {
    if (!m_bWaitModel) return;
    // The outcome equals the old state, so the click's slide is undone: with the switch off, a
    // click moved the knob to on, and false brings it back without a signal.
    if (onoff == m_bSwitch) {
        slideKnob(knobPosition(!onoff), knobPosition(onoff));
        return;
    }
    m_bSwitch = onoff;
    emit sigSwitchChanged(onoff);
    // No slide starts here because the click already moved the knob, so the fade has to trigger
    // the repaints itself.
    fadeBack(onoff, true);
}

void SwitchButton::setEnabled(bool enable) {
    // QWidget::setEnabled is not virtual: a call through a QWidget pointer does not reach this
    // override and leaves m_bEnabled as it was.
    QWidget::setEnabled(enable);
    m_bEnabled = enable;
    emit sigEnableChanged(enable);
    update();
}

void SwitchButton::setButtonColor(const QColor& color) {
    m_colorButton = color;
    update();
}

void SwitchButton::setBackOnColor(const QColor& color) {
    m_colorBackOn = color;
    update();
}

void SwitchButton::setBackOffColor(const QColor& color) {
    m_colorBackOff = color;
    update();
}

void SwitchButton::setEdgeColor(const QColor& color) {
    m_colorEdge = color;
    update();
}

void SwitchButton::mouseReleaseEvent(QMouseEvent* event) {
    if (m_bWaitModel) {
        slideKnob(knobPosition(m_bSwitch), knobPosition(!m_bSwitch));
        return;
    }
    if (!m_bEnabled) return;
    // With precise clicking on, the release must fall inside the knob's bounding square.
    if (!m_bPrecisionClick || m_rectButton.contains(event->position())) setSwitch(!m_bSwitch);
}

void SwitchButton::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // At 60 by 30, s is 30, the radius 15, k is 22 and m is 4, so the knob's corner lies at (4, 4)
    // when off and (34, 4) when on.
    const int s = std::min(width(), height());
    m_iRadius = s / 2;
    const int k = 3 * s / 4;
    const float m = float(s - k) / 2.0f;
    m_pointOff = QPointF(int(m), int(m));
    m_pointOn = QPointF(int(float(width()) - m - float(k)), int(m));
    m_rectButton.setSize(QSizeF(k, k));
    m_rectButton.moveTo(knobPosition(m_bSwitch));
    m_colorBack = stateBackColor(m_bSwitch);
    update();
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    // The corners outside the rounded track.
    QPainterPath track;
    track.addRoundedRect(rect(), m_iRadius, m_iRadius);
    QPainterPath corners;
    // The track lies inside the rectangle and is covered twice, so the odd-even rule leaves it out
    // and only the corners are filled.
    corners.setFillRule(Qt::OddEvenFill);
    corners.addRect(rect());
    corners.addPath(track);
    painter.fillPath(corners, m_colorEdge);

    painter.fillPath(track, m_colorBack);
    painter.setBrush(m_colorButton);
    painter.drawEllipse(m_rectButton);

    // A shadow of rings fading out around the knob.
    painter.setBrush(Qt::NoBrush);
    const int h = height();
    const double kh = m_rectButton.height();
    const int n = int((h - kh) * 0.5);
    // Without a gap around the knob there is no room for rings, and n would be a zero divisor
    // below.
    if (n > 0) {
        QColor shadow(Qt::black);
        // For h 30 and kh 22, n is 4 and the radii run from 12 to 14 with alphas 0.1125, 0.075 and
        // 0.0375.
        for (int i = int(kh * 0.5 + 1); i < h / 2; ++i) {
            shadow.setAlphaF(float(std::clamp(0.15 - (i - kh * 0.5) * double(0.15f / float(n)), 0.0, 1.0)));
            painter.setPen(shadow);
            painter.drawEllipse(m_rectButton.center(), i, i);
        }
    }

    // Painted last so that the half-transparent black dims the knob as well as the track.
    if (!m_bEnabled) {
        painter.setPen(Qt::NoPen);
        QColor veil(Qt::black);
        veil.setAlphaF(0.5f);
        painter.fillPath(track, veil);
    }
}
