#pragma once
// SwitchButton: an animated on/off switch. A rounded track whose colour fades between the
// back-on and back-off colours, with a round knob that slides between the two ends.
//
// It starts off and in the wait model: there a click only slides the knob to the other end and
// the owner decides, through setSwitchForWaitModel, whether the state really changes (the knob
// slides back when it does not). Outside the wait model a click toggles the state through
// setSwitch, which emits sigSwitchChanged every time, even for an unchanged state.
//
// The constructor is invokable, so the meta-object can create a switch without parent.

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class SwitchButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor pBackColor READ backColor WRITE setBackColor)
public:
    Q_INVOKABLE explicit SwitchButton(QWidget* parent = nullptr);

    bool isSwitchOn() const { return m_bSwitch; }
    // The knob's rectangle in widget pixels (empty before the first resize).
    QRectF knobRect() const { return m_rectButton; }
    int animationPeriod() const { return m_iAnimationPeriod; }
    // The track colour; writing it does not repaint.
    QColor backColor() const { return m_colorBack; }
    void setBackColor(const QColor& color) { m_colorBack = color; }

signals:
    void sigEnableChanged(bool enable);
    void sigSwitchChanged(bool onoff);

public slots:
    // Ignored in the wait model.
    void setSwitch(bool onoff);
    // Enables or disables the widget itself; a disabled switch is drawn darker.
    void setEnabled(bool enable);
    bool getEnabled() { return m_bEnabled; }
    // Milliseconds of every slide and fade.
    void setAnimationPeriod(int period) { m_iAnimationPeriod = period; }
    // On: only a release on the knob toggles.
    void setPrecisionClick(bool flag) { m_bPrecisionClick = flag; }
    void setWaitModel(bool flag) { m_bWaitModel = flag; }
    // Ignored outside the wait model. The current state slides the knob back; the other state
    // switches and fades the track (the click already slid the knob).
    void setSwitchForWaitModel(bool onoff);
    void setButtonColor(const QColor& color);
    void setBackOnColor(const QColor& color);
    void setBackOffColor(const QColor& color);
    void setEdgeColor(const QColor& color);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointF knobPosition(bool on) const { return on ? m_pointOn : m_pointOff; }
    QColor stateBackColor(bool on) const { return on ? m_colorBackOn : m_colorBackOff; }
    // Slides the knob from one position to the other over the animation period.
    void slideKnob(const QPointF& from, const QPointF& to);
    // Fades the track to the colour of the state; repaints on every value when asked to.
    void fadeBack(bool on, bool repaint);

    bool m_bSwitch = false;
    bool m_bEnabled = true;
    bool m_bPrecisionClick = false;
    bool m_bWaitModel = true;
    QColor m_colorButton = Qt::white;
    QColor m_colorBack = Qt::red;
    QColor m_colorEdge = Qt::transparent;
    QColor m_colorBackOn = Qt::green;
    QColor m_colorBackOff = Qt::darkGray;
    QRectF m_rectButton;
    int m_iRadius = 8;
    int m_iAnimationPeriod = 200;
    QPointF m_pointOn;
    QPointF m_pointOff;
};
