/*
 * Builds a fixed-size form from a table, turning each entry into one grid row of caption, spin box
 * and button that the panel owns as its children.
 */
#include "FocusParamSetPanel.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <iterator>

FocusParamSetPanel::FocusParamSetPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("FocusParamSetPanel"));
    auto* grid = new QGridLayout(this);
    // The fifth row's button carries the name mainYNum; the sixth row's box is mainYNum_2.
    const struct {
        const char* label;
        const char* box;
        const char* button;
    } rows[] = {
        {"聚光镜", "spotLightNum", "spotBtn"}, {"物镜", "objNum", "objBtn"},
        {"消像散X", "anaXNum", "anaXBtn"},     {"消像散Y", "anaYNum", "anaYBtn"},
        {"主扫X", "mainXNum", "mainYNum"},     {"主扫Y", "mainYNum_2", "mainYBtn"},
    };
    // The row count follows the table, so another value needs just another entry, but the fixed
    // window size below does not grow with it.
    for (int row = 0; row < int(std::size(rows)); ++row) {
        auto* box = new QSpinBox(this);
        box->setObjectName(QLatin1String(rows[row].box));
        box->setRange(0, 99999);
        auto* button = new QPushButton(QStringLiteral("发送"), this);
        button->setObjectName(QLatin1String(rows[row].button));
        // The captions are Chinese and need UTF-8 decoding, while the object names are plain
        // ASCII.
        grid->addWidget(new QLabel(QString::fromUtf8(rows[row].label), this), row, 0);
        grid->addWidget(box, row, 1);
        grid->addWidget(button, row, 2);
    }
    setFixedSize(332, 325);
    setWindowTitle(QStringLiteral("FocusParamSetPanel"));
}
