/*
 * Builds a fixed-size form of two similar scan-loop groups and a close button. The constructor
 * describes each group in a LoopNames value, and LoopGroup turns that into a titled box using the
 * small helpers for labels, spin boxes and buttons. Widgets are created with a parent, which owns
 * and deletes them, so no pointers are kept. The pointer type is registered under its name during
 * static initialisation, apart from any construction of the panel.
 */
#include "exposure/BeamSpotMoveTestPanel.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Registered at load time so the class can be found by its name.
const int kRegistered = qRegisterMetaType<BeamSpotMoveTestPanel*>("BeamSpotMoveTestPanel*");

// The object name is the only handle left on the widget, since the panel stores no pointer;
// findChild can look it up by that name.
QLabel* Label(QWidget* parent, const char* name, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// Range and start value are shared by the position and interval boxes of both groups: whole
// numbers from 0 to 99999, starting at 0.
QSpinBox* Range(QWidget* parent, const char* name)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(0, 99999);
    box->setValue(0);
    return box;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

// Filled by position from braced lists, so the field order is part of the contract. Swapping two
// neighbouring strings of the same type still compiles but puts the wrong name on a widget.
struct LoopNames {
    const char* group;
    QString title;
    const char* positionLabel;
    QString positionText;
    const char* fromLabel;
    QString fromText;
    const char* fromBox;
    const char* toLabel;
    QString toText;
    const char* toBox;
    const char* intervalLabel;
    QString intervalText;
    const char* intervalBox;
    const char* startButton;
    const char* endButton;
};

// One scan-loop group: the position row, the interval row, and start / end at the right.
QGroupBox* LoopGroup(QWidget* parent, const LoopNames& n)
{
    auto* group = new QGroupBox(n.title, parent);
    group->setObjectName(QLatin1String(n.group));
    // Passing the group makes the grid its layout. The interval box sits in column 2 to line up
    // with the "from" box above it.
    auto* grid = new QGridLayout(group);
    grid->addWidget(Label(group, n.positionLabel, n.positionText), 0, 0);
    grid->addWidget(Label(group, n.fromLabel, n.fromText), 0, 1);
    grid->addWidget(Range(group, n.fromBox), 0, 2);
    grid->addWidget(Label(group, n.toLabel, n.toText), 0, 3);
    grid->addWidget(Range(group, n.toBox), 0, 4);
    grid->addWidget(Label(group, n.intervalLabel, n.intervalText), 1, 0);
    grid->addWidget(Range(group, n.intervalBox), 1, 2);
    grid->addWidget(Button(group, n.startButton, QStringLiteral("开始")), 2, 3);
    grid->addWidget(Button(group, n.endButton, QStringLiteral("结束")), 2, 4);
    return group;
}

}  // namespace

BeamSpotMoveTestPanel::BeamSpotMoveTestPanel(QWidget* parent) : QWidget(parent)
{
    (void)kRegistered;
    setWindowTitle(QStringLiteral("BeamSpotMoveTestPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LoopGroup(this, {"groupBox", QStringLiteral("X扫描循环"), "label", QStringLiteral("X向位置："),
                                       "label_2", QStringLiteral("左："), "leftValue", "label_3",
                                       QStringLiteral("右："), "rightVal", "label_4", QStringLiteral("Y向间隔："),
                                       "YInterval", "xStartBtn", "xEndBtn"}));
    // Object names differ from those of the first group, so a lookup by name from the panel stays
    // unambiguous.
    layout->addWidget(LoopGroup(this, {"groupBox_2", QStringLiteral("Y扫描循环"), "label_37",
                                       QStringLiteral("Y向位置："), "label_38", QStringLiteral("上："), "upVal",
                                       "label_39", QStringLiteral("下："), "downVal", "label_40",
                                       QStringLiteral("X向间隔："), "xInterval", "yStartBtn", "yEndBtn"}));
    auto* bottom = new QHBoxLayout;
    // The stretch takes up the free width and pushes the close button to the right edge.
    bottom->addStretch();
    bottom->addWidget(Button(this, "closeBtn", QStringLiteral("关闭")));
    layout->addLayout(bottom);
    setFixedSize(397, 354);
}

BeamSpotMoveTestPanel::~BeamSpotMoveTestPanel() = default;
