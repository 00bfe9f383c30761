/*
 * Builds the parameter form in code: a table of label and object-name pairs becomes a grid of spin
 * boxes, followed by a row with the set button. The button reaches its slot by object name, so
 * connecting comes after everything has been created.
 */
#include "ImageParamSetPanel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <iterator>

ImageParamSetPanel::ImageParamSetPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ImageParamSetPanel"));
    auto* root = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    // Two columns of label and box: start and end, times and delays, resolution and backscan.
    const struct {
        const char* label;
        const char* name;
    } fields[] = {
        {"Start X", "StartX"},         {"End X", "EndX"},
        {"Start Y", "StartY"},         {"End Y", "EndY"},
        {"Pixel Times", "PixelTime"},  {"Pixel Delay(us)", "PixelDelay"},
        {"Line Times", "LineTime"},    {"Line Delay(ms)", "LineDelay"},
        {"Resolution", "Resolution"},  {"Backscan Delay(ms)", "BackscanDelay"},
    };
    for (int i = 0; i < int(std::size(fields)); ++i) {
        auto* box = new QSpinBox(this);
        box->setObjectName(QLatin1String(fields[i].name));
        box->setRange(0, 99999);
        // Entries fill the grid two per row, each taking a label column and a box column: entry 5
        // gives row 2, column 2, so its box goes into column 3.
        const int row = i / 2, column = (i % 2) * 2;
        grid->addWidget(new QLabel(QLatin1String(fields[i].label), this), row, column);
        grid->addWidget(box, row, column + 1);
    }
    root->addLayout(grid);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    auto* setBtn = new QPushButton(QStringLiteral("IMG Set"), this);
    setBtn->setObjectName(QStringLiteral("setBtn"));
    buttonRow->addWidget(setBtn);
    root->addLayout(buttonRow);

    // Matches on_setBtn_clicked to the child named setBtn; children created below this call would
    // not be found.
    QMetaObject::connectSlotsByName(this);
    setFixedSize(422, 270);
    setWindowTitle(QStringLiteral("成像参数设置"));
}

// What the values are to set is not decided yet.
void ImageParamSetPanel::on_setBtn_clicked() {}
