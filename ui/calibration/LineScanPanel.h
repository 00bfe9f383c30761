#pragma once
// LineScanPanel: the line-scan window ("直线扫描") over one write-field image; an image id of -1
// means no image. It holds the drawing area and the write-field image facade, but no scan data
// reaches it yet: the parameter, option, direction and image buttons do nothing, the parameter
// labels keep their starting values (N=12, T=14, F=6, P=64), and only "关闭" acts (it closes
// the window; its opener decides whether that deletes it). GUI thread only.

#include <QRect>
#include <QWidget>

class LineScanDrawWidget;
class QCheckBox;
class QRadioButton;

namespace Travine {
class CTravineWriteFieldImageInterface;
}

class LineScanPanel : public QWidget {
    Q_OBJECT
public:
    LineScanPanel(int imageId, QWidget* parent = nullptr);

    int imageId() const { return m_iImageId; }
    LineScanDrawWidget* drawWidget() const { return m_pDrawWidget; }
    // The drawing area's rectangle in the panel, as recorded when it was built.
    QRect drawRect() const { return QRect(QPoint(m_iLeft, m_iTop), QPoint(m_iRight, m_iBottom)); }

private slots:
    void on_updateImgBtn_clicked();
    void on_saveBtn_clicked();
    void on_recoverBtn_clicked();
    void on_closeBtn_clicked();
    void on_NPBtn_clicked();
    void on_NMBtn_clicked();
    void on_TPBtn_clicked();
    void on_TMBtn_clicked();
    void on_FPBtn_clicked();
    void on_FMBtn_clicked();
    void on_PPBtn_clicked();
    void on_PMBtn_clicked();
    void XToggled(bool checked);
    void YToggled(bool checked);
    void noiseChecked(int state);
    void orgChecked(int state);
    void tagChecked(int state);
    void sharpenChecked(int state);

private:
    void setupUi();

    int m_iImageId = -1;
    Travine::CTravineWriteFieldImageInterface* m_pImages = nullptr;
    QWidget* m_pPlaceholder = nullptr;
    LineScanDrawWidget* m_pDrawWidget = nullptr;
    int m_iLeft = 0;
    int m_iTop = 0;
    int m_iRight = 0;
    int m_iBottom = 0;
    QRadioButton* m_radioX = nullptr;
    QRadioButton* m_radioY = nullptr;
    QCheckBox* m_checkNoise = nullptr;
    QCheckBox* m_checkTag = nullptr;
    QCheckBox* m_checkOriginal = nullptr;
    QCheckBox* m_checkSharpen = nullptr;
};
