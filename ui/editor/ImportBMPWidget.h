#pragma once
// ImportBMPWidget: imports a 24-bit BMP image into a cell as shapes on one layer. The user picks
// the file (start folder Dest/Bmp under the program folder), its position (U, V in µm), its scale
// (pixels per µm), the dose and the layer; OK sends everything through sigImportBmp and closes.
// The dialog does not call the kernel's import itself: the shell queues it.
//
// The position starts from the canvas's click text "[u, v]" (µm). OK refuses ("提示" /
// "参数不正确", nothing sent, dialog open) a missing or vanished file, an image without a usable
// pixel size, a scale that is not a positive number and a position or dose that is no number.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>

class QComboBox;
class QLineEdit;

class ImportBMPWidget : public QWidget {
    Q_OBJECT
public:
    ImportBMPWidget(uint32_t objectId, uint32_t cellHandle, std::string clickText, QWidget* parent = nullptr);

    // The click text the dialog was opened with.
    QString pressText() const { return m_strPressText; }

signals:
    // uPos, vPos: the image's position (µm); width, height: its size (µm); datatype is 0.
    void sigImportBmp(ulong alEntityOperationObjectID, ulong alCellHandle, QString astrFilePath, double uPos,
                      double vPos, double width, double height, double dose, int layer, int datatype);

public slots:
    void on_pushButtonBrowse_clicked();
    void on_pushButtonOk_clicked();
    void on_pushButtonCancel_clicked();

private:
    void setupUi();

    QLineEdit* lineEditFileName = nullptr;
    QLineEdit* lineEditWidth = nullptr;
    QLineEdit* lineEditHeight = nullptr;
    QLineEdit* lineEditPosU = nullptr;
    QLineEdit* lineEditPosV = nullptr;
    QLineEdit* lineEditScale = nullptr;
    QLineEdit* lineEditDosage = nullptr;
    QComboBox* comboBoxLayer = nullptr;
    uint32_t m_uObjectID;
    uint32_t m_uCellHandle;
    QString m_strPressText;
};
