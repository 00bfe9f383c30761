#include "editor/DMarkSelection.h"

#include "editor/MarkManage.h"
#include "shell/MarkFileManage.h"
#include "shell/MarkListModel.h"

#include <QComboBox>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

DMarkSelection::DMarkSelection(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("选择标记"));
    auto* layout = new QVBoxLayout(this);
    m_pList = new QListView(this);
    m_pList->setObjectName(QStringLiteral("listmark"));
    m_pLayer = new QComboBox(this);
    m_pLayer->setObjectName(QStringLiteral("layer"));
    for (int layer = 0; layer < 64; ++layer)
        m_pLayer->addItem(QString::number(layer));
    m_pLayer->setCurrentText(QStringLiteral("61"));
    m_pOk = new QPushButton(QStringLiteral("确定"), this);
    m_pOk->setObjectName(QStringLiteral("ok"));
    layout->addWidget(m_pList);
    layout->addWidget(m_pLayer);
    layout->addWidget(m_pOk);
    m_iLayerID = m_pLayer->currentText().toInt();
    MarkFileManage::instance().reload();
    m_pModel = new MarkListModel(this);
    m_pList->setModel(m_pModel);
    connect(m_pOk, &QPushButton::clicked, this, &DMarkSelection::on_ok_clicked);
}

void DMarkSelection::on_ok_clicked()
{
    const QString name = MarkManage::selectedMarkName(m_pList, this);
    if (name.isEmpty())
        return;
    m_strMarkFilePath = MarkFileManage::instance().trvPath(name);
    m_bSelected = true;
    m_iLayerID = m_pLayer->currentText().toInt();
    close();
}
