#pragma once
// SelectTranformLayerPanel: the choice of the layers that a drawing's conversion takes. The
// operation manager opens it over the main window, application-modal, once the drawing has been
// stored in the segmentation database. This is its frame; the layer list comes with the job
// panels.

#include <QWidget>

class SelectTranformLayerPanel : public QWidget {
    Q_OBJECT
public:
    explicit SelectTranformLayerPanel(QWidget* parent = nullptr);
};
