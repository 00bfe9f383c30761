#pragma once
// GDSViewerPanel: a small form for picking a cell of a GDS file (a combo box and OK / Cancel).
// Nothing opens it yet and its buttons carry no action.

#include <QWidget>

class QComboBox;
class QPushButton;

class GDSViewerPanel : public QWidget {
    Q_OBJECT
public:
    explicit GDSViewerPanel(QWidget* parent = nullptr);
};
