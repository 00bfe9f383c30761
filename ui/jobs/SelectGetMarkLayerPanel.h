#pragma once
// SelectGetMarkLayerPanel: the choice of the mark layers of a drawing, opened over the main
// window.

#include <QWidget>

class SelectGetMarkLayerPanel : public QWidget {
    Q_OBJECT
public:
    explicit SelectGetMarkLayerPanel(QWidget* parent = nullptr);
};
