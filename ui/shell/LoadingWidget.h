#pragma once
// LoadingWidget: the busy indicator, a ring of dots of falling size whose largest dot moves one
// place further at every repaint (every m_iInterval ms while started). 100 x 100, frameless,
// translucent, on top.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QTimer>
#include <QWidget>

class LoadingWidget : public QWidget {
    Q_OBJECT
public:
    explicit LoadingWidget(QWidget* parent = nullptr);

    void start();
    void stop();

    int m_iStep = 0;
    QColor m_color{49, 177, 190, 255};
    int m_iDotCount = 20;
    float m_fMinDiameter = 1.0f;
    float m_fMaxDiameter = 10.0f;
    int m_iInterval = 50;
    QTimer m_timer;
    float m_fSide = 0;
    float m_fRingRadius = 0;
    QList<float> m_dotRadii;
    QList<QPointF> m_dotCentres;

public slots:
    void refresh();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
};
