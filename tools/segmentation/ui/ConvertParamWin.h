#pragma once
// The cut parameter dialog of the database manager and its advanced-option dialog. The user
// picks the layers to cut, the region and its split into main and sub-fields and the writing
// precision; after the dialog has closed, buildConvertJobs turns that into the job list of the
// cutting batch. Both dialogs ask the user only through PromptService.
//
// The dialog of a project opens as it was last closed for that project, until the tool ends:
// its values, advanced options, layer order and which layers were checked (layers the project
// has gained since are added last, checked). The first opening shows the defaults with every
// layer checked.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <vector>

#include "ConvertJob.h"
#include "DBIndexManager.h"
#include "ZRGeomSegConvertOptions.h"

class QCheckBox;
class QDoubleSpinBox;
class QListView;
class QSpinBox;
class QStandardItem;
class QStandardItemModel;

namespace Ui {
class ConvertParamWin;
class ConvertAdvanceParam;
}  // namespace Ui

class ConvertParamWin : public QDialog {
    Q_OBJECT
public:
    ConvertParamWin(const QString& baseName, const QString& databaseName, const DBIndexEntry& entry,
                    QWidget* parent = nullptr);
    ~ConvertParamWin() override;

    // False when the dialog was not closed by a successful "确认切割"; otherwise appends one job
    // per checked layer (and main field) and returns true.
    bool buildConvertJobs(std::vector<ConvertJob>& jobs) const;

    const ZRGeomSegConvertOptions& currentOptions() const { return options; }
    const QStringList& checkedLayerTexts() const { return checkedLayers; }
    bool isConfirmed() const { return confirmed; }
    // Remembers what the dialog shows for its project, then closes it.
    void done(int result) override;

private slots:
    void on_advance_clicked();
    void on_resetWorkArea_clicked();
    void on_resetMinbox_clicked();
    void on_cancel_clicked();
    void on_ok_clicked();
    void onItemChanged(QStandardItem* item);
    void onUseMultiMainFieldToggled(bool checked);

private:
    void warn(const QString& text);
    // Sub-fields of equal width and height; otherwise says so ("子场宽高必须相等！").
    bool SquareSubFields();

    ZRGeomSegConvertOptions options;
    QStringList checkedLayers;
    bool confirmed = false;
    Ui::ConvertParamWin* ui = nullptr;
    QListView* layerView = nullptr;
    QStandardItemModel* layerModel = nullptr;
    DBIndexEntry entry;
    QDoubleSpinBox* heightSpin = nullptr;
    QDoubleSpinBox* widthSpin = nullptr;
    QDoubleSpinBox* startXSpin = nullptr;
    QDoubleSpinBox* startYSpin = nullptr;
    QDoubleSpinBox* subHeightSpin = nullptr;
    QDoubleSpinBox* subWidthSpin = nullptr;
    QDoubleSpinBox* deltaSpin = nullptr;
    QSpinBox* mainCountXSpin = nullptr;
    QSpinBox* mainCountYSpin = nullptr;
    QSpinBox* subCountXSpin = nullptr;
    QSpinBox* subCountYSpin = nullptr;
    QCheckBox* multiCheck = nullptr;
    QString baseName;
    QString databaseName;
};

// The converter options the cut dialog does not show directly; only the reverse tone can be
// changed, the rest is shown for reference and written back as shown.
class ConvertAdvanceParam : public QDialog {
    Q_OBJECT
public:
    explicit ConvertAdvanceParam(ZRGeomSegConvertOptions* target, QWidget* parent = nullptr);
    ~ConvertAdvanceParam() override;

private slots:
    void on_ok_clicked();
    void on_cancel_clicked();

private:
    ZRGeomSegConvertOptions* target;  // not owned
    Ui::ConvertAdvanceParam* ui = nullptr;
    QCheckBox* reverseTone = nullptr;
    QCheckBox* shotModulation = nullptr;
    QCheckBox* outline = nullptr;
    QCheckBox* dataCompression = nullptr;
    QDoubleSpinBox* maxBeamArea = nullptr;
    QDoubleSpinBox* maxBeamSize = nullptr;
    QDoubleSpinBox* trapezoidBeamSize = nullptr;
    QDoubleSpinBox* stepPerNano = nullptr;
    QDoubleSpinBox* ratio = nullptr;
};
