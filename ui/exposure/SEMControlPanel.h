#pragma once
// SEMControlPanel: the SEM panel (magnification and field-size combinations).

#include <QWidget>

class SEMControlPanel : public QWidget {
    Q_OBJECT
public:
    explicit SEMControlPanel(QWidget* parent = nullptr);
};
