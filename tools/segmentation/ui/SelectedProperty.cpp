/*
 * Lists the selected shapes of the current view in a combo box and shows the chosen one in a
 * table. A refresh empties everything, takes the names and the paint source from the view state
 * and fills the list. Filling it fires the combo box's text signal, and the slot turns the entry
 * text back into a shape key for the model. The entry text is thus the only link between list and
 * shape, so its format and its parsing must change together. The line-edit delegate at the top
 * serves this table and the dock's option table.
 */
#include "SelectedProperty.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTableView>

#include "ShapeViewRegistry.h"
#include "ShapeViewState.h"

LineEditDelegate::LineEditDelegate(ValidatorFactory factory, QObject* parent)
    : QStyledItemDelegate(parent), m_factory(std::move(factory)) {}

// The factory is asked anew for each edit, so the rule can depend on the cell. The validator
// becomes a child of the editor and is deleted with it; with no factory the editor takes any text.
QWidget* LineEditDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    auto* edit = new QLineEdit(parent);
    if (m_factory) edit->setValidator(m_factory(index, edit));
    return edit;
}

// Reads the display role, the one SelectedPropertyModel answers. A double is written with 17
// significant digits so that an unchanged edit gives back the same value: 0.1 appears as
// 0.10000000000000001.
void LineEditDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* edit = qobject_cast<QLineEdit*>(editor);
    if (!edit) return;
    const QVariant v = index.data(Qt::DisplayRole);
    edit->setText(v.typeId() == QMetaType::Double ? QLocale::c().toString(v.toDouble(), 'g', 17) : v.toString());
}

// Half-typed text such as "-" is dropped here and the model keeps its value. Accepted text is
// passed on as a string, which the model parses itself.
void LineEditDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    auto* edit = qobject_cast<QLineEdit*>(editor);
    if (!edit || !edit->hasAcceptableInput()) return;
    model->setData(index, edit->text(), Qt::EditRole);
}

void Ui::SelectedProperty::setupUi(QWidget* form) {
    if (form->objectName().isEmpty()) form->setObjectName(QStringLiteral("SelectedProperty"));
    form->resize(296, 848);
    gridLayout = new QGridLayout(form);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    label = new QLabel(form);
    label->setObjectName(QStringLiteral("label"));
    gridLayout->addWidget(label, 0, 0);
    SelectedList = new QComboBox(form);
    SelectedList->setObjectName(QStringLiteral("SelectedList"));
    gridLayout->addWidget(SelectedList, 1, 0);
    tableView = new QTableView(form);
    tableView->setObjectName(QStringLiteral("tableView"));
    gridLayout->addWidget(tableView, 2, 0);
    retranslateUi(form);
    QMetaObject::connectSlotsByName(form);
}

void Ui::SelectedProperty::retranslateUi(QWidget* form) {
    form->setWindowTitle(QCoreApplication::translate("SelectedProperty", "选中图形属性"));
    label->setText(QCoreApplication::translate("SelectedProperty", "选中图形"));
}

SelectedProperty::SelectedProperty(ShapeViewRegistry* registry, QWidget* parent) : QWidget(parent), m_registry(registry) {
    m_ui.setupUi(this);
    // The lookup goes by the object names set in setupUi. Renaming one there would give a null
    // pointer here, and both are used below without a check.
    m_list = findChild<QComboBox*>(QStringLiteral("SelectedList"));
    m_table = findChild<QTableView*>(QStringLiteral("tableView"));
    m_model = new SelectedPropertyModel(this);
    m_table->setModel(m_model);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->verticalHeader()->setVisible(false);
    m_table->setAlternatingRowColors(true);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setItemDelegate(new LineEditDelegate(
        [](const QModelIndex&, QObject* parent) {
            auto* v = new QDoubleValidator(parent);
            // The C locale matches the text written by setEditorData and read by the model,
            // whatever the system's decimal sign is. Scientific notation lets "1e-3" through.
            v->setLocale(QLocale::c());
            v->setNotation(QDoubleValidator::ScientificNotation);
            return v;
        },
        m_table));
    connect(m_list, &QComboBox::currentTextChanged, this, &SelectedProperty::currentTextChanged);
}

SelectedProperty::~SelectedProperty() = default;

// The model is cleared first so that it lets go of the old source before the new state is read.
// With no current view the panel stays empty.
void SelectedProperty::refresh() {
    m_model->clearShape();
    m_databaseName.clear();
    m_baseName.clear();
    m_source = nullptr;
    {
        // Clearing the list would otherwise emit currentTextChanged in the middle of the reset.
        const QSignalBlocker block(m_list);
        m_list->clear();
    }
    ShapeViewState* state = m_registry ? m_registry->currentViewState() : nullptr;
    if (!state) {
        update();
        return;
    }
    // Must be set before addItems below, because the slot runs inside that call and passes these
    // members to the model.
    m_databaseName = state->databaseName;
    m_baseName = state->baseName;
    m_source = state->source;
    QStringList items;
    for (const ShapeKey& key : state->selectionCopy())
        items << QStringLiteral("Layer_%1_ID_%2").arg(static_cast<uint8_t>(key.layer)).arg(key.id);
    m_list->addItems(items);  // the first becomes current and is loaded through the slot
    update();
}

// "Layer_200_ID_7" splits into Layer, 200, ID and 7, so parts 1 and 3 carry the key. Text of any
// other shape is ignored and the table stays as it is.
void SelectedProperty::currentTextChanged(const QString& text) {
    if (text.isEmpty()) return;
    const QStringList parts = text.split(QLatin1Char('_'), Qt::KeepEmptyParts);
    if (parts.size() < 4) return;
    bool okLayer = false, okId = false;
    const uint layer = parts[1].toUInt(&okLayer, 10);
    const qlonglong id = parts[3].toLongLong(&okId, 10);
    if (!okLayer || !okId || layer > 255) return;
    // The layer was listed as an unsigned byte, so the casts undo that: 200 becomes the signed key
    // value -56.
    m_model->setShape(m_databaseName, m_baseName, ShapeKey{static_cast<int8_t>(static_cast<uint8_t>(layer)), id}, m_source);
    update();
}
