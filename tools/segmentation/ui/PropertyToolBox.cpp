/*
 * Builds a tabbed panel over three models and keeps it in step with the registry's current view.
 * Data comes in through the refresh methods, which ask the registry for the current view and
 * refill the models. Edits travel the other way: a table model emits the changed record and a slot
 * here hands it to the registry. Nothing here watches for a change of view, so the panel shows a
 * new one only after a refresh call.
 */
#include "PropertyToolBox.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QTableView>

#include "BasePropertyModel.h"
#include "ColorDelegate.h"
#include "LayerModel.h"
#include "SelectedProperty.h"
#include "ShapeViewRegistry.h"
#include "ShapeViewState.h"

// Builds the widget tree first and sets the texts last. The tabs are added with empty titles,
// which retranslateUi fills in.
void Ui::PropertyToolBox::setupUi(QWidget* form) {
    if (form->objectName().isEmpty()) form->setObjectName(QStringLiteral("PropertyToolBox"));
    form->resize(323, 656);
    gridLayout = new QGridLayout(form);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    tabWidget = new QTabWidget(form);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));

    shapeTab = new QWidget();
    shapeTab->setObjectName(QStringLiteral("shapeTab"));
    gridLayout_2 = new QGridLayout(shapeTab);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    label_base = new QLabel(shapeTab);
    label_base->setObjectName(QStringLiteral("label_base"));
    label_base->setAlignment(Qt::AlignCenter);
    gridLayout_2->addWidget(label_base, 0, 0);
    property = new QTableView(shapeTab);
    property->setObjectName(QStringLiteral("property"));
    gridLayout_2->addWidget(property, 1, 0);
    tabWidget->addTab(shapeTab, QString());

    tab_2 = new QWidget();
    tab_2->setObjectName(QStringLiteral("tab_2"));
    gridLayout_3 = new QGridLayout(tab_2);
    gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
    label = new QLabel(tab_2);
    label->setObjectName(QStringLiteral("label"));
    label->setAlignment(Qt::AlignCenter);
    gridLayout_3->addWidget(label, 0, 0);
    layerProperty = new QTableView(tab_2);
    layerProperty->setObjectName(QStringLiteral("layerProperty"));
    gridLayout_3->addWidget(layerProperty, 1, 0);
    tabWidget->addTab(tab_2, QString());

    tab = new QWidget();
    tab->setObjectName(QStringLiteral("tab"));
    gridLayout_5 = new QGridLayout(tab);
    gridLayout_5->setObjectName(QStringLiteral("gridLayout_5"));
    SelectedLayout = new QGridLayout();
    SelectedLayout->setObjectName(QStringLiteral("SelectedLayout"));
    gridLayout_5->addLayout(SelectedLayout, 0, 0);
    tabWidget->addTab(tab, QString());

    gridLayout->addWidget(tabWidget, 0, 0);
    // Has to follow the addTab calls: the titles are set through tabWidget->indexOf, which gives
    // -1 for a page that is not in the widget yet.
    retranslateUi(form);
    // Index 2 is the third page added, so the panel opens on the selected shapes.
    tabWidget->setCurrentIndex(2);
    QMetaObject::connectSlotsByName(form);
}

void Ui::PropertyToolBox::retranslateUi(QWidget* form) {
    form->setWindowTitle(QCoreApplication::translate("PropertyToolBox", "属性栏"));
    label_base->setText(QCoreApplication::translate("PropertyToolBox", "当前无图形属性"));
    tabWidget->setTabText(tabWidget->indexOf(shapeTab), QCoreApplication::translate("PropertyToolBox", "图形属性"));
    label->setText(QCoreApplication::translate("PropertyToolBox", "当前无图层属性"));
    tabWidget->setTabText(tabWidget->indexOf(tab_2), QCoreApplication::translate("PropertyToolBox", "图层属性"));
    tabWidget->setTabText(tabWidget->indexOf(tab), QCoreApplication::translate("PropertyToolBox", "选中图形属性"));
}

// The models and the selection panel must exist before refreshAll at the end, which uses all three
// without checking them. They are children of this widget and go away with it.
PropertyToolBox::PropertyToolBox(ShapeViewRegistry* registry, QWidget* parent) : QWidget(parent), m_registry(registry) {
    RegisterPropertyTypes();
    m_ui.setupUi(this);
    m_baseModel = new BasePropertyModel(this);
    m_layerModel = new LayerModel(this);
    m_selected = new SelectedProperty(registry, this);

    QTableView* property = m_ui.property;
    property->setModel(m_baseModel);
    property->horizontalHeader()->setStretchLastSection(true);
    property->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    property->verticalHeader()->setVisible(false);
    property->setAlternatingRowColors(true);
    property->setSelectionMode(QAbstractItemView::NoSelection);
    // Work-area rows take whole numbers only; height and width at least 1.
    property->setItemDelegate(new LineEditDelegate(
        [](const QModelIndex& index, QObject* parent) -> QValidator* {
            // The rule depends on the row. A size row takes "250" but neither "0" nor "-5", while
            // a start row takes all three. The 18 digits allowed at most keep the value inside
            // int64_t, whose largest value has 19.
            const bool size = index.row() == BasePropertyModel::RowMainFieldHeight ||
                              index.row() == BasePropertyModel::RowMainFieldWidth;
            return new QRegularExpressionValidator(
                QRegularExpression(size ? QStringLiteral("[1-9][0-9]{0,17}") : QStringLiteral("-?[0-9]{1,18}")), parent);
        },
        property));

    QTableView* layers = m_ui.layerProperty;
    layers->setModel(m_layerModel);
    // Column 3 alone gets the colour editor; the other columns keep the view's default delegate. A
    // view does not own its delegates, hence the table as parent.
    layers->setItemDelegateForColumn(3, new ColorDelegate(layers));
    layers->setDragEnabled(true);
    layers->setAcceptDrops(true);
    layers->setDragDropMode(QAbstractItemView::DragDrop);
    layers->setDropIndicatorShown(true);
    // Whole rows are selected, so that a drag moves a layer and not a single cell.
    layers->setSelectionBehavior(QAbstractItemView::SelectRows);

    setWindowTitle(QStringLiteral("属性栏"));
    m_ui.SelectedLayout->addWidget(m_selected);

    // The signals are passed on to slots of the same name, which reach the registry.
    connect(m_layerModel, &LayerModel::layerVisibilityChanged, this, &PropertyToolBox::layerVisibilityChanged);
    connect(m_baseModel, &BasePropertyModel::BasePropertyDataChanged, this, &PropertyToolBox::BasePropertyDataChanged);
    refreshAll();
}

// The child widgets, models and delegates are freed through their Qt parents, and the registry
// belongs to the caller.
PropertyToolBox::~PropertyToolBox() = default;

// Without a registry the edit goes no further than the table.
void PropertyToolBox::layerVisibilityChanged(Layer layer) {
    if (m_registry) m_registry->applyLayer(layer);
}

void PropertyToolBox::BasePropertyDataChanged(BasePropertyData data) {
    if (m_registry) m_registry->applyBaseProperty(data);
}

// The selection panel reads the registry's current view by itself, so its refresh does not depend
// on the two calls before it.
void PropertyToolBox::refreshAll() {
    refreshBaseProperty();
    refreshLayers();
    m_selected->refresh();
    update();
}

// The notice label is visible exactly when there is no current view. With one, its state is turned
// into the record that the model shows.
void PropertyToolBox::refreshBaseProperty() {
    ShapeViewState* state = m_registry ? m_registry->currentViewState() : nullptr;
    if (!state) {
        m_ui.label_base->show();
        return;
    }
    m_ui.label_base->hide();
    m_baseModel->setBasePropertyData(PropertyDataOf(state));
}

// With all edit triggers on, a single click or a key press on an editable cell is enough to open
// its editor.
void PropertyToolBox::applyLayerTableSettings() {
    m_ui.layerProperty->horizontalHeader()->setStretchLastSection(true);
    m_ui.layerProperty->setEditTriggers(QAbstractItemView::AllEditTriggers);
}

// Layers are listed only while the registry reports the current view as original; otherwise the
// notice replaces the table and the model is emptied.
void PropertyToolBox::refreshLayers() {
    if (m_registry && m_registry->isCurrentOriginal()) {
        m_ui.label->hide();
        m_ui.layerProperty->show();
        // Cleared before the rows are appended, so that layers from the preceding refresh do not
        // stay above the new ones.
        m_layerModel->clear();
        applyLayerTableSettings();
        QList<Layer> rows;
        // The registry fills the list through the reference, and the order it gives becomes the
        // row order.
        m_registry->currentLayers(rows);
        for (const Layer& l : rows) m_layerModel->appendLayer(l.name, l.color, l.visible, l.editable);
    } else {
        m_ui.label->show();
        m_ui.layerProperty->hide();
        m_layerModel->clear();
    }
}

// The cheaper call for when only the selection changed: the option and layer tables are left
// untouched.
void PropertyToolBox::refreshSelection() { m_selected->refresh(); }
