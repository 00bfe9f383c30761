#pragma once
// The window that shows one project of the tool: the OpenGL drawing of ShapeDrawGLDialog, the
// mouse and key handling of ShapeEventDialog and the view state, over the view's own copy of
// the project's Multilayers. Its slots change what it shows; changes of the work area, the
// switches stored in the index and the layer colours and states are written to the project
// index. The context menu opens at a right click without movement (at the release) and on the
// keyboard's menu key, through the prompt service.

#include <QColor>
#include <QMetaType>

#include <cstdint>
#include <memory>
#include <string>

#include "DBIndexManager.h"
#include "Multilayers.h"
#include "PropertyData.h"
#include "ShapeDrawGLDialog.h"
#include "ShapeEventDialog.h"
#include "ShapeViewState.h"

class QMenu;

enum DrawDailogUIOperatedEventType {
    DialogActivated = 0,
    BasePropertyUpdated = 1,
    SelectionUpdated = 2,
};
Q_DECLARE_METATYPE(DrawDailogUIOperatedEventType)

class ShapeDrawDialog : public ShapeDrawGLDialog, public ShapeEventDialog {
    Q_OBJECT
public:
    // project is the database manager's prepared Multilayers; the view works on its own copy.
    ShapeDrawDialog(const DBIndexEntry& entry, const Multilayers& project, const std::string& databaseName,
                    const std::string& baseName, QWidget* parent = nullptr);
    ~ShapeDrawDialog() override;

    // Builds the paint index (on a pool thread, before the view is shown); stores loadMs.
    void loadShapes(ProgressCallbackPercents* progress);
    // The database name, ":" and the base name.
    QString title() const { return m_title; }
    ShapeViewState* viewState() const { return m_viewState.get(); }
    MultilayersDesc* layersDesc() const;
    Multilayers* project() const { return m_project.get(); }

    // The property dock's edit: work-area flag and values (both stored) and the seven switches.
    void applyBaseProperty(const BasePropertyData& data);
    // State 0 editable, 1 locked, 2 hidden; stored with the colour in the index's description.
    void setLayerColorAndState(uint8_t layer, int state, const QColor& color);

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The popup menu of the current state (each call builds a new one, parented to the view).
    QMenu* buildContextMenu();

signals:
    void activated(ShapeDrawDialog* dialog, DrawDailogUIOperatedEventType type);

public slots:
    void ToUpdate();
    void jumpToCoord();
    void jumpToWorkArea();
    void setMinBoundAsWorkArea();
    void useOrCancelsWorkArea();
    void showOrHideMousePoint();
    void showOrHideCoord();
    void showOrHideGrid();
    void showOrHideID();
    void showOrHideLegend();
    void selectOrMagnifier();
    void showOrHideTime();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The project copy and the state exist before the bases, which keep their addresses.
    struct Owned {
        std::unique_ptr<Multilayers> project;
        std::unique_ptr<ShapeViewState> state;
    };
    static Owned makeOwned(const Multilayers& project, const std::string& databaseName, const std::string& baseName);
    ShapeDrawDialog(Owned&& owned, const DBIndexEntry& entry, const std::string& databaseName,
                    const std::string& baseName, QWidget* parent);

    void requestRepaint();
    void propertyChanged();
    // Runs the menu at a global position through the prompt service, then deletes it.
    void openContextMenu(const QPoint& globalPos);

    std::unique_ptr<Multilayers> m_project;
    std::unique_ptr<ShapeViewState> m_viewState;
    std::string m_databaseName;
    std::string m_baseName;
    QString m_title;
};
