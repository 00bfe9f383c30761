#pragma once
// The main window's record of its open shape views and of which one is current. The property
// dock and the selected-shape panel reach the current view only through it. Every operation
// holds the registry's mutex for its whole run, including calls into the current view; it is
// used from the user-interface thread, so the state it hands out is used there too.

#include <QList>
#include <QString>

#include <map>
#include <mutex>

#include "PropertyData.h"

class ShapeDrawDialog;
class ShapeViewState;

class ShapeViewRegistry {
public:
    // Enters the view under its title (an older view under that title stays) and makes it current.
    void addView(ShapeDrawDialog* view);
    // Forgets the view when the map holds this very view under its title; the previously current
    // view becomes current, else the one with the smallest title.
    void removeView(ShapeDrawDialog* view);
    // False when the view's title is current already.
    bool activateView(ShapeDrawDialog* view);
    void resetCurrent();

    // Null without a current view.
    ShapeViewState* currentViewState();
    bool isCurrentOriginal();
    void currentLayers(QList<Layer>& out);
    void applyBaseProperty(const BasePropertyData& data);
    // Rows named other than "Layer_<0..255>" are ignored.
    void applyLayer(const Layer& layer);

    QString currentTitle();
    QString previousTitle();
    ShapeDrawDialog* currentView();

private:
    struct TitleLess {
        bool operator()(const QString& a, const QString& b) const { return QString::compare(a, b, Qt::CaseSensitive) < 0; }
    };
    void resetCurrentLocked();
    ShapeDrawDialog* currentLocked() const;
    bool isCurrentOriginalLocked() const;

    std::mutex m_mutex;
    std::map<QString, ShapeDrawDialog*, TitleLess> m_views;
    QString m_previous;
    QString m_current;
};
