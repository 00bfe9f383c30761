#pragma once
// The main window's menus, one QMenu class each, built with their actions in the constructor
// (the main window passes the menu bar as parent). Actions reach the main window, the operation
// manager, the function-module manager or the menu's own slots. Menus that carry editor
// commands refresh those entries from the editor's command states just before they open, and
// most menus enable or disable themselves or some entries when a window of another function
// module is activated (the function-module manager's signalFuncModuleChanged). Nothing is ever
// hidden: the menus stay where they are in the bar and the entries where they are in the menu. Every action is owned
// by its menu; entries() lists them in table order (no separators, sub-menu entries included
// after the entry that opens them). GUI thread only.

#include <QEvent>
#include <QList>
#include <QMenu>
#include <QString>

class AboutDialog;
class QAction;
class TravineMain;

// "文件(F)": files, images, printing and the design-library imports. Two process-wide flags
// remember whether the mark-field list and the mark library are the active windows, so that
// the image entries stay while one of them follows the other.
class MenuFile : public QMenu {
    Q_OBJECT
public:
    MenuFile(const QString& title, QWidget* parent, TravineMain* mainWindow);

    const QList<QAction*>& entries() const { return m_entries; }
    // The two flags (false at start).
    static bool markFieldListActive();
    static bool markLibraryActive();

public slots:
    void aboutToShowSlot() {}
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    // Entries by their 1-based order.
    void setEntriesEnabled(std::initializer_list<int> orders, bool enabled);
    QList<QAction*> m_entries;
};

// "编辑(&E)": undo, redo, select all, copy, paste and cut on the active drawing window.
class MenuEdit : public QMenu {
    Q_OBJECT
public:
    MenuEdit(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

public slots:
    void aboutToShowSlot();
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void editCancel();
    void editRedo();
    void editSelectAll() {}
    void editCopy();
    void editPaste();
    void editCut();

private:
    QList<QAction*> m_entries;
};

// "视图": the toolbar and status-bar switches (the main window toggles them on the two
// signals; the check marks are not kept in step with the real visibility) and the view
// commands of the active drawing window.
class MenuView : public QMenu {
    Q_OBJECT
public:
    MenuView(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

signals:
    void sigChangeFileToolBarVisible();
    void sigChangeStatusBarVisible();

public slots:
    void aboutToShowSlot();
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void toolSlot() {}
    void statusSlot();
    void standardTool();
    void customSlot() {}

private:
    QList<QAction*> m_entries;
};

// "绘制": each entry starts a drawing command in the active drawing window. Nothing is sent
// without a drawing window, or when its document or cell is unknown (negative).
class MenuDraw : public QMenu {
    Q_OBJECT
public:
    MenuDraw(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

public slots:
    void aboutToShowSlot();
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void drawLine();
    void drawRect();
    void drawCircle();
    void drawSector();
    void drawOval();
    void drawBrokenLine();
    void drawPolygon();
    void drawAnnulus();
    void drawPoint();

private:
    void sendDrawCode(int code);
    QList<QAction*> m_entries;
};

// "修改": pick, move, rotate, scale, mirror, properties and delete.
class MenuModify : public QMenu {
    Q_OBJECT
public:
    MenuModify(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

signals:
    void sigShowPropertyPanel();

public slots:
    void aboutToShowSlot();
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void modifyPick();
    void modifyMove();
    void modifyRotate();
    void modifyScale();
    void modifyMirror();
    void modifyDelete();

private:
    QList<QAction*> m_entries;
};

// "块 ": the cell operations of the operation manager.
class MenuChunk : public QMenu {
    Q_OBJECT
public:
    MenuChunk(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

public slots:
    void aboutToShowSlot();
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QList<QAction*> m_entries;
};

// "工具": the layer manager and the three grid switches (checkable, checked at start; each
// hands its new state to the operation manager).
class MenuTool : public QMenu {
    Q_OBJECT
public:
    MenuTool(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void GDSViewer() {}

private:
    QList<QAction*> m_entries;
};

// "格式转换": conversion rules, the conversion, mark layers and the EDF export.
class MenumFormatConvert : public QMenu {
    Q_OBJECT
public:
    MenumFormatConvert(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

public slots:
    void aboutToShowSlot() {}
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QList<QAction*> m_entries;
};

// "窗口": cascade and tile the MDI area's windows, and the entries of the design database,
// the task manager and the overlay management, which the main window connects to its slots.
class MenuWindow : public QMenu {
    Q_OBJECT
public:
    MenuWindow(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }
    QAction* databaseAction() const { return m_pActDatabase; }
    QAction* taskManagerAction() const { return m_pActTaskManager; }
    QAction* overlayAction() const { return m_pActOverlay; }

public slots:
    void funcModuleChanged(QEvent::Type, const QString&) {}

private:
    QList<QAction*> m_entries;
    QAction* m_pActDatabase = nullptr;
    QAction* m_pActTaskManager = nullptr;
    QAction* m_pActOverlay = nullptr;
};

// "标记场(&M)": the manual and automatic mark-field creation panels (application-modal,
// deleted when closed), whose sigRreshMarkField reaches sigRefreshMarkField.
class MenuSignField : public QMenu {
    Q_OBJECT
public:
    MenuSignField(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

signals:
    void sigRefreshMarkField();

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void createFieldManual() {}
    void groupSignField();
    void lbcSignField();
    void markMatrixSignField();
    void createFieldAuto() {}
    void singleSignMode();
    void multiSignMode();
    void addField() {}
    void deleteField() {}
    // Clears the kernel's mark fields, then asks for the list's reload.
    void clearField();
    // "提示" / "复位标记场将使标记场的当前位置恢复到初始状态，确定吗？" (OK, Cancel); OK asks for
    // the list's reload.
    void resetField();
    void signFieldSetting() {}
    void refreshMarkField();

private:
    void openCreatePanel(int mode);
    QList<QAction*> m_entries;
};

// "扫描(&S)": mark navigation (for the mark-field list and library) and scans (for image and
// calibration windows), all carried by the function-module manager.
class MenuScan : public QMenu {
    Q_OBJECT
public:
    MenuScan(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

signals:
    void sigScanCurSign();
    void sigScanLastSign();
    void sigScanNextSign();
    void sigScanAllSign();
    void sigSingleScanSign();
    void sigCircelScanSign();
    void sigStopScanSign();
    void sigAutoGetMarkSign();
    void sigLineScanSign();
    void sigCalculatePosSign();

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);
    // Opens a line-scan window without image, application-modal and deleted when closed.
    void LineScanSign();

private:
    QList<QAction*> m_entries;
};

// "刻写场(&W)": the scan-field correction's mark and parameter commands; enabled with the
// scan-field window.
class MenuWriteField : public QMenu {
    Q_OBJECT
public:
    MenuWriteField(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);

private:
    QList<QAction*> m_entries;
};

// "帮助(&H)": one about box, made with the menu and shown again on every choice.
class MenuHelp : public QMenu {
    Q_OBJECT
public:
    MenuHelp(const QString& title, QWidget* parent = nullptr);

    const QList<QAction*>& entries() const { return m_entries; }
    AboutDialog* aboutDialog() const { return m_pAboutDialog; }

public slots:
    void aboutEB();
    void funcModuleChanged(QEvent::Type, const QString&) {}

private:
    QList<QAction*> m_entries;
    AboutDialog* m_pAboutDialog = nullptr;
};
