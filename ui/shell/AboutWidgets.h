#pragma once
// Empty frame classes kept for the about entries; they add no behaviour of their own.

#include <QMenu>
#include <QToolBar>
#include <QWidget>

class AboutMenu : public QMenu {
    Q_OBJECT
public:
    AboutMenu() : QMenu(nullptr) {}
};

class AboutToolBar : public QToolBar {
    Q_OBJECT
public:
    AboutToolBar() : QToolBar(nullptr) {}
};

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent) : QWidget(parent) {}
};
