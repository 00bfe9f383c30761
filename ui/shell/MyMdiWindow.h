#pragma once
// MyMdiWindow: the MDI sub-window of the main program. It carries a function-module name that
// steers menus and toolbars: its activation and deactivation become funcModuleChanged signals.
// Tool windows (any module but "draw", "markFieldImage" and "calibrateField") are never closed:
// closing collapses them to a 200 x 30 title bar at their fold position, and a maximise request
// expands them to their stored size. Canvas and image windows take their stored size at the
// first maximise request and ignore later ones; a layout window that may be resized
// (m_bFixedSize false) maximises and restores as any sub-window does. An expanded window is
// kept inside the visible part of the work area.
//
// The expanded size and the fold position start at 0 (unset): a maximise request without a
// stored size changes nothing.

#include <QEvent>
#include <QMdiSubWindow>
#include <QString>

class MyMdiWindow : public QMdiSubWindow {
    Q_OBJECT
public:
    explicit MyMdiWindow(QWidget* parent = nullptr);

    QString m_strFuncModule;
    int m_iExpandWidth = 0;
    int m_iExpandHeight = 0;
    int m_iFoldX = 0;
    int m_iFoldY = 0;
    bool m_bFixedSize = true;
    bool m_bExpanded = false;

    // Size of a collapsed tool window.
    static constexpr int kFoldWidth = 200;
    static constexpr int kFoldHeight = 30;

    // Any module but "draw", "markFieldImage" and "calibrateField": closing collapses it.
    bool isToolWindow() const;

signals:
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void signWindowActivated(const QString& module);

public slots:
    void showContextMenu(QPoint pos);
    void handleInsertMark();

protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    bool isDrawWindow() const;
    void applySize(int width, int height);
};
