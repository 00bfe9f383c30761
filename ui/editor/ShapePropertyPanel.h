#pragma once
// The property panels with fixed fields: point (1), line (2), rectangle (3), ellipse (6),
// circle (7), ring (8) and sector (9). Each is a grid of labelled fields described by a table
// (key in "Data", object name, labels, decimals, range): double spin boxes for value texts,
// integer spin boxes for "Order" and "LayerID", the end-style list for "LineType". The
// rectangle adds the fill radios, which disable the line width and end style while filled.

#include "editor/PropertyPanelBase.h"

#include <vector>

class QGridLayout;
class QRadioButton;

class ShapePropertyPanel : public PropertyPanelBase {
    Q_OBJECT
public:
    enum class Kind { Number, Integer, EndType };
    struct Field {
        const char* key;    // member of "Data"
        const char* name;   // object name of the widget
        const char* label;  // label before the widget
        const char* unit;   // label after it; null for none
        int row;            // grid row
        int half;           // 0 left, 1 right half of the row
        Kind kind = Kind::Number;
        int decimals = 3;
        double minimum = 0.0;
        double maximum = 99.99;
    };

    void loadAttributes(QJsonObject attributes) override;

public slots:
    void on_okBtn_clicked();
    void on_cancelBtn_clicked();

protected:
    // Builds the fields of the table and the OK/cancel row below them.
    ShapePropertyPanel(int entityType, std::vector<Field> fields, QWidget* parent);
    // Called by the constructor of the final class after it added its own widgets.
    void finish(const QString& title, int width, int height);
    // The panel's own members beyond the table's fields (the rectangle's fill).
    virtual void loadExtra(const QJsonObject&) {}
    virtual void saveExtra(QJsonObject&) const {}

    QGridLayout* m_pGrid = nullptr;

private:
    int m_iEntityType;
    std::vector<Field> m_fields;
};

class PointPropertyPanel : public ShapePropertyPanel {
    Q_OBJECT
public:
    explicit PointPropertyPanel(QWidget* parent = nullptr);
};

class LinePropertyPanel : public ShapePropertyPanel {
    Q_OBJECT
public:
    explicit LinePropertyPanel(QWidget* parent = nullptr);
};

class RectanglePropertyPanel : public ShapePropertyPanel {
    Q_OBJECT
public:
    explicit RectanglePropertyPanel(QWidget* parent = nullptr);

public slots:
    void on_yesRadio_clicked(bool val);
    void on_noRadio_clicked(bool val);

protected:
    void loadExtra(const QJsonObject& data) override;
    void saveExtra(QJsonObject& data) const override;

private:
    void setLineFieldsEnabled(bool on);
    QRadioButton* m_pYes = nullptr;
    QRadioButton* m_pNo = nullptr;
};

class OvalPropertyPanel : public ShapePropertyPanel {
    Q_OBJECT
public:
    explicit OvalPropertyPanel(QWidget* parent = nullptr);
};

class CirclePropertyPanel : public ShapePropertyPanel {
    Q_OBJECT
public:
    explicit CirclePropertyPanel(QWidget* parent = nullptr);
};

class AnnulusPropertyPanel : public ShapePropertyPanel {
    Q_OBJECT
public:
    explicit AnnulusPropertyPanel(QWidget* parent = nullptr);
};

class SectorPropertyPanel : public ShapePropertyPanel {
    Q_OBJECT
public:
    explicit SectorPropertyPanel(QWidget* parent = nullptr);
};
