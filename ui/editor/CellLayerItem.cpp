/*
 * Shows one layer as a row and turns the state changes of its two check boxes into signals that
 * carry the layer record. The boxes are connected before the record is applied, so the stored
 * visibility passes through showStateChanged() just as a click does. Selection is not part of the
 * record; it lives in the check box alone.
 */
#include "editor/CellLayerItem.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

CellLayerItem::CellLayerItem(const Travine::STRUCT_LAYER_UI_INFO& layer, QWidget* parent)
    : QWidget(parent), m_layer(layer)
{
    // The signals pass the record by value; registering the type lets queued connections copy it.
    qRegisterMetaType<Travine::STRUCT_LAYER_UI_INFO>("Travine::STRUCT_LAYER_UI_INFO");
    setObjectName(QStringLiteral("CellLayerItem"));
    setWindowTitle(QStringLiteral("CellLayerItem"));
    resize(387, 62);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255);"));
    frame->setFrameShape(QFrame::Box);
    frame->setFrameShadow(QFrame::Sunken);
    frame->setLineWidth(1);
    outer->addWidget(frame);

    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(6, 0, 6, 0);
    checkBoxSelect = new QCheckBox(frame);
    checkBoxSelect->setObjectName(QStringLiteral("checkBoxSelect"));
    checkBoxSelect->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    checkBoxShow = new QCheckBox(frame);
    checkBoxShow->setObjectName(QStringLiteral("checkBoxShow"));
    checkBoxShow->setMaximumSize(20, 20);
    checkBoxShow->setStyleSheet(QStringLiteral("QCheckBox::indicator:checked{  \n    image:url(:/icon/res/icon/on.png);  \n}  \n\n"
                                               "QCheckBox::indicator:unchecked{  \n    image:url(:/icon/res/icon/off.png);  \n}  "));
    labelColor = new QLabel(frame);
    labelColor->setObjectName(QStringLiteral("labelColor"));
    labelColor->setFixedSize(10, 10);
    labelColor->setFrameShape(QFrame::Panel);
    labelColor->setFrameShadow(QFrame::Sunken);
    labelColor->setLineWidth(2);
    // A placeholder, like the text "TextLabel" below; both are replaced from the record at the end
    // of the constructor.
    labelColor->setStyleSheet(QStringLiteral("background-color: rgb(0, 85, 255);"));
    labelName = new QLabel(QStringLiteral("TextLabel"), frame);
    labelName->setObjectName(QStringLiteral("labelName"));
    row->addWidget(checkBoxSelect);
    row->addSpacing(10);
    row->addWidget(checkBoxShow);
    row->addSpacing(10);
    row->addWidget(labelColor);
    row->addSpacing(10);
    row->addWidget(labelName);
    row->addStretch(1);

    // stateChanged comes with a real change only: a visible layer runs showStateChanged() during
    // construction, while a hidden one triggers nothing, as a new box is already unchecked.
    connect(checkBoxSelect, &QCheckBox::stateChanged, this, &CellLayerItem::selectStateChanged);
    connect(checkBoxShow, &QCheckBox::stateChanged, this, &CellLayerItem::showStateChanged);
    // Nobody listens yet: the initial switch state is not reported.
    checkBoxShow->setChecked(m_layer.IsShow);
    // The table's colours are Windows-ordered: red in the lowest byte.
    const uint32_t c = m_layer.LayerColor;
    // The colour 0x00FF5500 gives red 0x00, green 0x55 and blue 0xFF, so the style reads rgb(0,
    // 85, 255).
    labelColor->setStyleSheet(QStringLiteral("background-color: rgb(%1, %2, %3);")
                                  .arg(c & 0xFF)
                                  .arg((c >> 8) & 0xFF)
                                  .arg((c >> 16) & 0xFF));
    // The length is passed along, so the conversion does not depend on a terminating zero.
    labelName->setText(QString::fromUtf8(m_layer.LayerName.data(), qsizetype(m_layer.LayerName.size())));
}

CellLayerItem::~CellLayerItem()
{
    // The check boxes die after this object: their last state changes reach nobody.
    disconnect();
    checkBoxSelect->disconnect(this);
    checkBoxShow->disconnect(this);
}

bool CellLayerItem::isSelected() const { return checkBoxSelect->isChecked(); }
// Reports through sigSelectStateChanged like a click; on a box that is already checked nothing is
// emitted.
void CellLayerItem::checkSelect() { checkBoxSelect->setChecked(true); }
void CellLayerItem::uncheckSelect() { checkBoxSelect->setChecked(false); }

// state is a Qt::CheckState value, 0 for unchecked and 2 for checked, as neither box is made
// tristate.
void CellLayerItem::selectStateChanged(int state) { emit sigSelectStateChanged(m_layer, state); }

void CellLayerItem::showStateChanged(int state)
{
    // Stored before the signal goes out, so listeners and layerInfo() see the same new flag.
    m_layer.IsShow = state != 0;
    emit sigShowStateChanged(m_layer, state);
}
