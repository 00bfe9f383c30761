#pragma once
// The main window's toolbars, one QToolBar class each, built with their buttons in the
// constructor (the main window passes itself as parent). Most buttons repeat menu entries and
// call the same slots (the kept menus and main window do not belong to the toolbar). The
// drawing, editing, view and cell buttons start disabled and follow the editor's command states
// through refreshCommandState, which the main window calls once a second; most toolbars work
// only while a drawing window is the active one and stay in place, greyed, while another is (so
// the work area never moves when the active window changes). buttons() lists the buttons in table order (no
// separators). GUI thread only.

#include <QEvent>
#include <QList>
#include <QPointer>
#include <QString>
#include <QToolBar>

class MenuDraw;
class MenuEdit;
class MenuModify;
class QAction;
class TravineMain;

// Files, the arbitrary-curve exposure, and copy, paste and cut of the active drawing.
class ToolBarFile : public QToolBar {
    Q_OBJECT
public:
    ToolBarFile(QWidget* parent, TravineMain* mainWindow, MenuEdit* menuEdit);

    const QList<QAction*>& buttons() const { return m_buttons; }
    void refreshCommandState();

public slots:
    void openDrawPanel() {}
    // Copy, paste and cut work only while a drawing window is active (greyed otherwise).
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QPointer<TravineMain> m_pMainWindow;
    QPointer<MenuEdit> m_pMenuEdit;
    QList<QAction*> m_buttons;
    bool m_bDrawActive = false;
};

// The machine's quick panel: stop every stage motor, switch the beam blanker, switch the SEM
// between inner and outer scan. The beam and SEM icons show the settings' switches and are
// chosen again when the operation manager reports a switch (type 2 beam, 3 SEM).
class ToolBarGlobal : public QToolBar {
    Q_OBJECT
public:
    explicit ToolBarGlobal(QWidget* parent = nullptr);

    const QList<QAction*>& buttons() const { return m_buttons; }
    // The resource paths of the icons now shown.
    QString beamIconPath() const { return m_beamIcon; }
    QString semIconPath() const { return m_semIcon; }

public slots:
    void funcModuleChanged(QEvent::Type, const QString&) {}
    void stopStageControl();
    void switchBeam();
    void switchSEM();
    // The success flag is not looked at: a failed switch leaves the setting as it was.
    void slotNetworkStateUpdateEvent(ushort aNetworkStateType, bool abSuccess);

private:
    void chooseBeamIcon();
    void chooseSemIcon();
    QList<QAction*> m_buttons;
    QString m_beamIcon;
    QString m_semIcon;
};

// Mark navigation (mark-field list and library) and scans with the mark search (image
// windows); both groups for the calibration window.
class ToolBarSignField : public QToolBar {
    Q_OBJECT
public:
    explicit ToolBarSignField(QWidget* parent = nullptr);

    const QList<QAction*>& buttons() const { return m_buttons; }

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QList<QAction*> m_buttons;
};

// The drawing commands of MenuDraw and undo and redo of MenuEdit.
class ToolBarDraw : public QToolBar {
    Q_OBJECT
public:
    ToolBarDraw(QWidget* parent, MenuDraw* menuDraw, MenuEdit* menuEdit);

    const QList<QAction*>& buttons() const { return m_buttons; }
    void refreshCommandState();

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QPointer<MenuDraw> m_pMenuDraw;
    QPointer<MenuEdit> m_pMenuEdit;
    QList<QAction*> m_buttons;
};

// The modify commands of MenuModify and the property panel.
class ToolBarModify : public QToolBar {
    Q_OBJECT
public:
    ToolBarModify(QWidget* parent, MenuModify* menuModify);

    const QList<QAction*>& buttons() const { return m_buttons; }
    void refreshCommandState();

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QPointer<MenuModify> m_pMenuModify;
    QList<QAction*> m_buttons;
};

// The view commands of the operation manager.
class ToolBarView : public QToolBar {
    Q_OBJECT
public:
    explicit ToolBarView(QWidget* parent = nullptr);

    const QList<QAction*>& buttons() const { return m_buttons; }
    void refreshCommandState();

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QList<QAction*> m_buttons;
};

// The cell operations of the operation manager.
class ToobarChunk : public QToolBar {
    Q_OBJECT
public:
    explicit ToobarChunk(QWidget* parent = nullptr);

    const QList<QAction*>& buttons() const { return m_buttons; }
    void refreshCommandState();

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QList<QAction*> m_buttons;
};

// Conversion rules, the conversion, mark layers and the EDF-to-CIF conversion.
class ToolBarConvert : public QToolBar {
    Q_OBJECT
public:
    explicit ToolBarConvert(QWidget* parent = nullptr);

    const QList<QAction*>& buttons() const { return m_buttons; }

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QList<QAction*> m_buttons;
};
