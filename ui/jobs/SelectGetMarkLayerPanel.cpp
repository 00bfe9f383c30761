/*
 * Lets the operator tick layers of the active drawing and hands their ids to the ideal mark
 * extraction. The constructor builds the form in code and fills the list once, so a drawing
 * activated later does not change it. OK collects the ticked ids with layerIds, and the result of
 * the extraction decides whether the panel closes or stays.
 */
#include "jobs/SelectGetMarkLayerPanel.h"

#include "jobs/SelectTranformLayerPanel.h"
#include "shell/OperateManager.h"
#include "PromptService.h"

#include <QGridLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>

SelectGetMarkLayerPanel::SelectGetMarkLayerPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("SelectGetMarkLayerPanel"));
    m_listWidget = new QListWidget(this);
    m_listWidget->setObjectName(QStringLiteral("listWidget"));
    m_pushButtonOK = new QPushButton(QStringLiteral("确定(&O)"), this);
    m_pushButtonOK->setObjectName(QStringLiteral("pushButtonOK"));
    m_pushButtonCancel = new QPushButton(QStringLiteral("取消(&C)"), this);
    m_pushButtonCancel->setObjectName(QStringLiteral("pushButtonCancel"));
    auto* grid = new QGridLayout(this);
    grid->addWidget(m_listWidget, 0, 0, 1, 3);
    grid->addWidget(m_pushButtonOK, 1, 0);
    grid->addItem(new QSpacerItem(20, 10, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 1);
    grid->addWidget(m_pushButtonCancel, 1, 2);
    setFixedSize(209, 255);
    setWindowTitle(QStringLiteral("选定作为扫描识别标记的Layer"));

    connect(m_pushButtonOK, &QPushButton::clicked, this, &SelectGetMarkLayerPanel::on_pushButtonOK_clicked);
    connect(m_pushButtonCancel, &QPushButton::clicked, this, &SelectGetMarkLayerPanel::on_pushButtonCancel_clicked);

    const auto [objectId, cellHandle] = OperateManager::instance()->activeDrawCell();
    // Id 61 is listed and 60 is not. With both cell numbers negative readEDFLayerList returns
    // nothing and the list stays empty.
    fillLayerList(m_listWidget, readEDFLayerList(objectId, cellHandle), [](int id) { return id > 60; },
                  [](int) { return true; });
}

void SelectGetMarkLayerPanel::on_pushButtonOK_clicked()
{
    // With includePartial false, only fully checked items count. An empty selection is passed on
    // as an empty list rather than stopped here.
    if (OperateManager::instance()->extractIdealMarks(layerIds(m_listWidget, false))) {
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                          QStringLiteral("获取标记成功"), QMessageBox::Ok);
        close();
    } else {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("没有获取到对应标记"));
    }
}

void SelectGetMarkLayerPanel::on_pushButtonCancel_clicked() { close(); }
