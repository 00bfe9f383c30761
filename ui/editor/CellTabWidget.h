#pragma once
// CellTabWidget: the drawing canvas of a "draw" window. It is bound to one document, one cell
// handle and the cell's name; it files itself as the cell's canvas with the operation manager
// when it is built and tells the manager when it is destroyed (closeCellWindow), so closing a
// drawing window ends the cell's view and, for the last one, the document.
//
// The kernel draws the cell's view into the canvas's own DrawSurface (an ARGB image of the
// widget's size); paintEvent has the kernel refresh and copy its display buffer into it and
// puts the image on the screen. GUI thread only.

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

class MainStatusBar;

namespace platform {
class DrawSurface;
}

class CellTabWidget : public QWidget {
    Q_OBJECT
public:
    CellTabWidget(int documentId, int cellHandle, const QString& cellName, QWidget* parent = nullptr);
    ~CellTabWidget() override;

    int documentId() const { return m_iObjectID; }
    int cellHandle() const { return m_iCellHandle; }
    QString cellName() const { return m_strCellName; }

    void setMainStatusBar(MainStatusBar* bar) { m_pStatusBar = bar; }
    MainStatusBar* mainStatusBar() const { return m_pStatusBar; }

    // The position text ("x,y" in widget pixels) of the last left-button press; the BMP import
    // dialog starts from it. Empty before the first press.
    QString lastPressText() const { return m_strLastPress; }

    // The surface the kernel draws into: the size of the widget (at least 1 x 1).
    platform::DrawSurface* surface();
    // How often slotRepaint was asked for.
    int repaintCount() const { return m_iRepaints; }

public slots:
    // Schedules a repaint of the cell's view.
    void slotRepaint();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void ensureSurface();

    int m_iObjectID;
    int m_iCellHandle;
    QString m_strCellName;
    MainStatusBar* m_pStatusBar = nullptr;
    QString m_strLastPress;
    int m_iRepaints = 0;
    QImage m_image;
    std::unique_ptr<platform::DrawSurface> m_surface;
};
