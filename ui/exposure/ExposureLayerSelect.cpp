/*
 * Fills a list widget with one row widget per exposure layer and tracks the single layer id that
 * confirming passes on. Each row holds its own copy of the layer, selection flag included, so
 * clicks read and change the rows, while m_layers is just what they were filled from.
 * m_chosenLayerId has to move together with the highlighted row, since confirming looks at the id
 * and not at the rows.
 */
#include "ExposureLayerSelect.h"

#include "ExposureLayerItem.h"
#include "ui_ExposureLayerSelect.h"

#include "shell/EventDispatch.h"

#include <QListWidgetItem>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>

ExposureLayerSelect::ExposureLayerSelect(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::ExposureLayerSelect>()) {
    m_ui->setupUi(this);
    m_ui->pushButtonAll->hide();
    loadLayers();
}

ExposureLayerSelect::~ExposureLayerSelect() = default;

void ExposureLayerSelect::loadLayers() {
    m_layers.clear();
    EventDispatch::instance()->GetExposureLayers(m_layers);
    m_ui->listWidget->clear();
    // Each row as wide and as tall as its name and time need, the list as wide as its widest row
    // (the window no wider than the screen).
    int widest = width() - 10;
    for (size_t i = 0; i < m_layers.size(); ++i) {
        if (i == 0) {
            m_layers[i].m_bSelect = true;
            m_chosenLayerId = m_layers[i].m_iLayerID;
        }
        auto* row = new QListWidgetItem(m_ui->listWidget);
        auto* item = new ExposureLayerItem(this);
        item->setLayerInfo(m_layers[i]);
        const QSize need = item->sizeHint();
        widest = std::max(widest, need.width());
        // Rows are at least 25 pixels high: a hint of 18 becomes 25, one of 30 stays.
        row->setSizeHint(QSize(need.width(), std::max(25, need.height())));
        m_ui->listWidget->setItemWidget(row, item);
    }
    const int frame = 2 * m_ui->listWidget->frameWidth() + m_ui->listWidget->verticalScrollBar()->sizeHint().width();
    int listWidth = widest + frame;
    // Capped at nine tenths of the usable screen width: 1600 pixels allow a list of 1440.
    if (QScreen* screen = this->screen())
        listWidth = std::min(listWidth, screen->availableGeometry().width() * 9 / 10);
    m_ui->listWidget->setMinimumWidth(listWidth);
}

ExposureLayerItem* ExposureLayerSelect::rowItem(int row) const {
    return static_cast<ExposureLayerItem*>(m_ui->listWidget->itemWidget(m_ui->listWidget->item(row)));
}

void ExposureLayerSelect::on_listWidget_itemClicked(QListWidgetItem* item) {
    auto* clicked = static_cast<ExposureLayerItem*>(m_ui->listWidget->itemWidget(item));
    if (!clicked) return;
    // Every selected row is cleared first, so a second click on the chosen row leaves it selected.
    for (int row = 0; row < m_ui->listWidget->count(); ++row) {
        ExposureLayerItem* each = rowItem(row);
        if (each && each->isSelected()) each->unselect();
    }
    clicked->select();
    m_chosenLayerId = clicked->layerInfo().m_iLayerID;
}

void ExposureLayerSelect::on_pushButtonAll_clicked() {
    for (int row = 0; row < m_ui->listWidget->count(); ++row) {
        ExposureLayerItem* each = rowItem(row);
        if (each && !each->isSelected()) each->select();
    }
}

void ExposureLayerSelect::on_pushButtonCancel_clicked() {
    m_chosenLayerId = 0;
    close();
}

void ExposureLayerSelect::on_pushButtonConfirm_clicked() {
    // The test is for presence, not value, so a layer id of 0 is still handed over.
    if (m_chosenLayerId) EventDispatch::instance()->SetExposureOption(*m_chosenLayerId);
    close();
}
