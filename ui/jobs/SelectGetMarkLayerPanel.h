#pragma once
// SelectGetMarkLayerPanel ("选定作为扫描识别标记的Layer"): the mark layers (ids above 60) of the
// active drawing, all checked at first. OK asks the operation manager to extract the ideal marks
// of the checked layers: on success "获取标记成功" and the dialog closes; otherwise
// "没有获取到对应标记" and the dialog stays open with the user's check marks.

#include <QWidget>

class QListWidget;
class QPushButton;

class SelectGetMarkLayerPanel : public QWidget {
    Q_OBJECT
public:
    explicit SelectGetMarkLayerPanel(QWidget* parent = nullptr);

public slots:
    void on_pushButtonOK_clicked();
    void on_pushButtonCancel_clicked();

private:
    QListWidget* m_listWidget = nullptr;
    QPushButton* m_pushButtonOK = nullptr;
    QPushButton* m_pushButtonCancel = nullptr;
};
