#pragma once
// AddScaleSizePanel: the dialog that takes one SEM combination (magnification and the main and
// sub field sizes in micrometres, three decimals, at least 0.001). Its opener sets the title,
// modality and delete-on-close; "确定" hands the three values on through sigSaveScaleSize and
// closes, "取消" only closes.

#include <QWidget>

#include <memory>

namespace Ui {
class AddScaleSizePanel;
}

class AddScaleSizePanel : public QWidget {
    Q_OBJECT
public:
    explicit AddScaleSizePanel(QWidget* parent = nullptr);
    ~AddScaleSizePanel() override;

    // Fills the three fields (sizes in micrometres).
    void setScaleSize(int scale, double mainSize, double subSize);

signals:
    void sigSaveScaleSize(int scale, double mainSize, double subSize);

private slots:
    void on_okBtn_clicked();
    void on_cancelBtn_clicked();

private:
    std::unique_ptr<Ui::AddScaleSizePanel> ui;
};
