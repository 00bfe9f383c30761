/*
 * Builds a fixed-size row holding a combo box with the single entry "cell1" and two buttons, each
 * created as a child of the panel, so Qt deletes them together with it.
 */
#include "jobs/GDSViewerPanel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>

GDSViewerPanel::GDSViewerPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("GDSViewerPanel"));
    setWindowTitle(QStringLiteral("GDSViewerPanel"));
    setFixedSize(400, 79);

    auto* comboBox = new QComboBox(this);
    comboBox->setObjectName(QStringLiteral("comboBox"));
    comboBox->addItem(QStringLiteral("cell1"));
    auto* okBtn = new QPushButton(QStringLiteral("确定"), this);
    okBtn->setObjectName(QStringLiteral("okBtn"));
    auto* cancelBtn = new QPushButton(QStringLiteral("取消"), this);
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));

    auto* layout = new QHBoxLayout(this);
    // Stretch 1 gives the combo box the width the two buttons leave over.
    layout->addWidget(comboBox, 1);
    layout->addWidget(okBtn);
    layout->addWidget(cancelBtn);
}
