/*
 * Builds the mark picker and hands its outcome back through public members. The constructor lays
 * out the widgets, connects the button slots by name, reloads the mark library and attaches the
 * list model. The confirm slot copies the choice into the members before closing, so the caller
 * reads them once the dialog has closed.
 */
#include "editor/DMarkSelection.h"

#include "editor/MarkManage.h"
#include "shell/MarkFileManage.h"
#include "shell/MarkListModel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

DMarkSelection::DMarkSelection(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DMarkSelection"));
    resize(317, 300);
    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("layoutWidget"));
    column->setGeometry(10, 10, 301, 281);
    auto* vertical = new QVBoxLayout(column);
    vertical->setObjectName(QStringLiteral("verticalLayout"));
    vertical->setContentsMargins(0, 0, 0, 0);

    auto* layerRow = new QHBoxLayout();
    layerRow->setObjectName(QStringLiteral("horizontalLayout_2"));
    auto* layerLabel = new QLabel(QStringLiteral("插入图层"), column);
    layerLabel->setObjectName(QStringLiteral("label_2"));
    m_pLayer = new QComboBox(column);
    m_pLayer->setObjectName(QStringLiteral("layoutID"));
    m_pLayer->addItems({QStringLiteral("61"), QStringLiteral("62"), QStringLiteral("63")});
    auto* unitLabel = new QLabel(QStringLiteral("层"), column);
    unitLabel->setObjectName(QStringLiteral("label_3"));
    layerRow->addWidget(layerLabel);
    layerRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layerRow->addWidget(m_pLayer);
    layerRow->addWidget(unitLabel);
    vertical->addLayout(layerRow);

    auto* listLabel = new QLabel(QStringLiteral("组件列表"), column);
    listLabel->setObjectName(QStringLiteral("label"));
    vertical->addWidget(listLabel);
    m_pList = new QListView(column);
    m_pList->setObjectName(QStringLiteral("listmark"));
    vertical->addWidget(m_pList);

    auto* buttonRow = new QHBoxLayout();
    buttonRow->setObjectName(QStringLiteral("horizontalLayout"));
    buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_pOk = new QPushButton(QStringLiteral("确定"), column);
    m_pOk->setObjectName(QStringLiteral("ok"));
    m_pCancel = new QPushButton(QStringLiteral("取消"), column);
    m_pCancel->setObjectName(QStringLiteral("cancel"));
    buttonRow->addWidget(m_pOk);
    buttonRow->addWidget(m_pCancel);
    vertical->addLayout(buttonRow);
    // Has to run after both buttons have their object names: it ties on_ok_clicked to the child
    // named "ok" and on_cancel_clicked to "cancel". A button created or renamed later would stay
    // unconnected.
    QMetaObject::connectSlotsByName(this);

    // The first entry is current after addItems, so this starts as 61.
    m_iLayerID = m_pLayer->currentText().toInt();
    setWindowTitle(QStringLiteral("选择标记"));
    // Reloads the shared library before the list gets its model.
    MarkFileManage::instance().reload();
    m_pModel = new MarkListModel(this);
    m_pList->setModel(m_pModel);
}

// An empty name means there is no usable selection; the members then keep their values and the
// dialog stays open.
void DMarkSelection::on_ok_clicked()
{
    const QString name = MarkManage::selectedMarkName(m_pList, this);
    if (name.isEmpty())
        return;
    m_strMarkFilePath = MarkFileManage::instance().trvPath(name);
    m_bSelected = true;
    m_iLayerID = m_pLayer->currentText().toInt();
    // close() does not accept the dialog, so the result code is the same as for a cancel;
    // m_bSelected is what tells the two apart.
    close();
}

// m_bSelected stays false and a layer changed in the box is not copied to m_iLayerID.
void DMarkSelection::on_cancel_clicked()
{
    close();
}
