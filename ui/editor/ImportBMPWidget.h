#pragma once
// ImportBMPWidget: the BMP import dialog of a cell. It starts from the position text of the
// canvas's last left-button press and asks for the import through sigImportBmp.

#include "editor/CellDialog.h"

#include <QString>

class ImportBMPWidget : public CellDialog {
    Q_OBJECT
public:
    ImportBMPWidget(int documentId, int cellHandle, const QString& pressText, QWidget* parent = nullptr);

    QString pressText() const { return m_strPressText; }

signals:
    // document, cell, bitmap path, u, v, width, height, dose, layer, data type
    void sigImportBmp(int documentId, int cellHandle, const QString& path, double uPos, double vPos, double width,
                      double height, double dose, int layer, int dataType);

private:
    QString m_strPressText;
};
