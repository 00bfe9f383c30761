#pragma once
// EDFExportPanel: the user's export of a drawing to EDF, opened over the main window; the
// operation manager closes it when the conversion has ended (sigCloseExportEDFPanel).

#include <QWidget>

class EDFExportPanel : public QWidget {
    Q_OBJECT
public:
    explicit EDFExportPanel(QWidget* parent = nullptr);
};
