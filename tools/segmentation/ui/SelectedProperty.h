#pragma once
// The selected-shape panel of the property dock: a list of the shapes selected in the current
// view ("Layer_<layer>_ID_<id>", in key order) and the table of the chosen one, whose dose can
// be edited. Refreshed by the dock whenever the current view or its selection changes.

#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <string>

#include "SelectedPropertyModel.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QTableView;
class QValidator;
class ShapeViewRegistry;

// A line-edit editor whose text must pass the validator the factory gives for the cell; the
// model still checks what it receives.
class LineEditDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using ValidatorFactory = std::function<QValidator*(const QModelIndex&, QObject* parent)>;
    LineEditDelegate(ValidatorFactory factory, QObject* parent);
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    ValidatorFactory m_factory;
};

namespace Ui {
struct SelectedProperty {
    QGridLayout* gridLayout = nullptr;
    QLabel* label = nullptr;
    QComboBox* SelectedList = nullptr;
    QTableView* tableView = nullptr;
    void setupUi(QWidget* form);
    void retranslateUi(QWidget* form);
};
}  // namespace Ui

class SelectedProperty : public QWidget {
    Q_OBJECT
public:
    SelectedProperty(ShapeViewRegistry* registry, QWidget* parent = nullptr);
    ~SelectedProperty() override;

    // Reloads the list from the current view's selection; the first entry is shown.
    void refresh();

    SelectedPropertyModel* model() const { return m_model; }
    QComboBox* selectedList() const { return m_list; }
    QTableView* tableView() const { return m_table; }
    ZRGeomSegPaintApdaptInterface* source() const { return m_source; }

public slots:
    void currentTextChanged(const QString& text);

private:
    Ui::SelectedProperty m_ui;
    ShapeViewRegistry* m_registry;
    QComboBox* m_list = nullptr;
    QTableView* m_table = nullptr;
    SelectedPropertyModel* m_model = nullptr;
    std::string m_databaseName;
    std::string m_baseName;
    ZRGeomSegPaintApdaptInterface* m_source = nullptr;
};
