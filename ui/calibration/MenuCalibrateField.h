#pragma once
// MenuCalibrateField: the write-field calibration menu ("刻写场校准"). Its two entries open the
// main-field and sub-field calibration windows through the function-module manager; the entries
// stay enabled in every function module. GUI thread only.

#include <QEvent>
#include <QMenu>
#include <QString>

class QAction;

class MenuCalibrateField : public QMenu {
    Q_OBJECT
public:
    MenuCalibrateField(const QString& title, QWidget* parent = nullptr);
    // Drops every connection of the menu.
    ~MenuCalibrateField() override;

public slots:
    // Nothing changes with the module: both entries always apply.
    void funcModuleChanged(QEvent::Type type, QString module);

private:
    QAction* m_pActMainField = nullptr;
    QAction* m_pActSubField = nullptr;
};
