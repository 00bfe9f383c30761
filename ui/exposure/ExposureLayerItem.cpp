/*
 * Shows one exposure layer as a row with colour, name and time, and keeps its own copy of the
 * layer data, in which select and unselect also record the selection.
 */
#include "ExposureLayerItem.h"

#include "ui_ExposureLayerItem.h"

#include <QDateTime>

ExposureLayerItem::ExposureLayerItem(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::ExposureLayerItem>()) {
    m_ui->setupUi(this);
}

ExposureLayerItem::~ExposureLayerItem() = default;

void ExposureLayerItem::setLayerInfo(const Travine::STRUCT_EXPOSURE_LAYER_UI_INFO& layer) {
    m_layer = layer;
    if (m_layer.m_bSelect)
        select();
    else
        unselect();
    // Red is in the lowest byte: 0x00FF8000 gives rgb(0, 128, 255).
    const uint32_t colour = m_layer.m_LayerColor;
    m_ui->labelColor->setStyleSheet(QStringLiteral("background-color: rgb(%1, %2, %3);")
                                        .arg(colour & 0xFF)
                                        .arg((colour >> 8) & 0xFF)
                                        .arg((colour >> 16) & 0xFF));
    m_ui->labelName->setText(QString::fromStdString(m_layer.m_strLayerName));
    // The time is in milliseconds since 1970 UTC and is shown in local time.
    m_ui->labelTime->setText(
        QDateTime::fromMSecsSinceEpoch(m_layer.m_llTime).toLocalTime().toString(QStringLiteral("yyyyMMdd hh:mm:ss")));
}

// Changes the flag in this item's copy only; the structure passed to setLayerInfo is untouched.
void ExposureLayerItem::select() {
    m_layer.m_bSelect = true;
    m_ui->frame->setFrameShadow(QFrame::Sunken);
    m_ui->frame->setStyleSheet(QStringLiteral("background-color: rgb(76, 139, 255); "));
}

void ExposureLayerItem::unselect() {
    m_layer.m_bSelect = false;
    m_ui->frame->setFrameShadow(QFrame::Raised);
    m_ui->frame->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255);"));
}
