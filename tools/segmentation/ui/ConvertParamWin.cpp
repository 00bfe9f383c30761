/*
 * Collects which layers of a project to cut and how the area is divided into main fields and
 * sub-fields, then turns that into convert jobs. The constructor lists the layers and restores
 * what the project's dialog last showed; done() stores it again on closing. on_ok_clicked copies
 * the fields into options, checks them and sets confirmed, and only then does buildConvertJobs
 * deliver jobs. The second dialog edits the beam settings inside the same options record.
 */
#include "ConvertParamWin.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QListView>
#include <QSpinBox>
#include <QStandardItemModel>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "GeomSegCommon.h"
#include "PromptService.h"
#include "ZRGeomSegShapes.h"
#include "ui_ConvertAdvanceParam.h"
#include "ui_ConvertParamWin.h"

namespace {

// A field's value truncated toward zero. The fields' ranges stay inside int64; the clamp only
// guards against a range widened later.
int64_t Truncated(double value) {
    // Just below the int64 limit of about 9.22e18, so the cast stays defined. A value of -3.7
    // becomes -3.
    constexpr double kLimit = 9.2e18;
    return static_cast<int64_t>(std::clamp(std::trunc(value), -kLimit, kLimit));
}

// What a project's dialog showed when it was last closed, for the rest of the run. A project is
// its database file and base name: another program folder's database of the same name is another
// project.
struct Remembered {
    // Layer texts in row order. A layer missing from both lists is new to the project, so it goes
    // to the end and stays checked.
    QStringList order;
    QStringList unchecked;
    double height = 0, width = 0, startX = 0, startY = 0, subHeight = 0, subWidth = 0, delta = 0;
    int mainCountX = 0, mainCountY = 0, subCountX = 0, subCountY = 0;
    bool multi = false;
    ZRGeomSegConvertOptions options;
};
// Built on first use and kept until the program ends. There is no lock, so it must be used from
// one thread.
std::map<std::pair<QString, QString>, Remembered>& RememberedDialogs() {
    static std::map<std::pair<QString, QString>, Remembered> dialogs;
    return dialogs;
}

QString RememberedKey(const QString& database) {
    return QString::fromStdString(MakeProgramPath("db", database.toStdString() + ".db"));
}

// The name must be the object name given in the .ui form. Q_ASSERT checks it in debug builds only.
template <typename T>
T* Child(QObject* parent, const char* name) {
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    Q_ASSERT(w);
    return w;
}

}  // namespace

ConvertParamWin::ConvertParamWin(const QString& base, const QString& database, const DBIndexEntry& indexEntry,
                                 QWidget* parent)
    : QDialog(parent), ui(new Ui::ConvertParamWin), entry(indexEntry), baseName(base), databaseName(database) {
    // Has to come first: it creates the widgets that the lookups below find by name, and it
    // connects the on_..._clicked slots by name.
    ui->setupUi(this);
    layerView = Child<QListView>(this, "layers");
    heightSpin = Child<QDoubleSpinBox>(this, "MainFieldHeight");
    widthSpin = Child<QDoubleSpinBox>(this, "MainFieldWidth");
    startXSpin = Child<QDoubleSpinBox>(this, "MainFieldStartX");
    startYSpin = Child<QDoubleSpinBox>(this, "MainFieldStartY");
    subHeightSpin = Child<QDoubleSpinBox>(this, "SubFieldHeight");
    subWidthSpin = Child<QDoubleSpinBox>(this, "SubFieldWidth");
    deltaSpin = Child<QDoubleSpinBox>(this, "DefaultDelta");
    mainCountXSpin = Child<QSpinBox>(this, "m_iMainFieldCountX");
    mainCountYSpin = Child<QSpinBox>(this, "m_iMainFieldCountY");
    subCountXSpin = Child<QSpinBox>(this, "m_iSubFieldCountX");
    subCountYSpin = Child<QSpinBox>(this, "m_iSubFieldCountY");
    multiCheck = Child<QCheckBox>(this, "useMultiMainField");

    layerView->setSelectionMode(QAbstractItemView::MultiSelection);
    layerModel = new QStandardItemModel(this);
    layerView->setModel(layerModel);

    std::vector<LayerDesc> layers;
    entry.desc.GetLayerDescs(layers);
    for (const LayerDesc& layer : layers) {
        // The layer number is unsigned (0 to 255): layer 200 is Layer_200, whose table exists.
        const QString text = QStringLiteral("Layer_") + QString::number(static_cast<unsigned>(layer.layer));
        auto* item = new QStandardItem(text);
        item->setCheckable(true);
        item->setCheckState(Qt::Checked);
        // Filled by hand because itemChanged is connected only after the rows exist.
        checkedLayers.append(text);
        layerModel->appendRow(item);
    }

    if (entry.useWorkArea) ui->resetWorkArea->setEnabled(true);
    // The global cut step is the starting value; a remembered dialog replaces it further down.
    deltaSpin->setValue(static_cast<double>(ZRGeomSegSettings::GetCutStep()));

    connect(layerModel, &QStandardItemModel::itemChanged, this, &ConvertParamWin::onItemChanged);
    connect(multiCheck, &QCheckBox::toggled, this, &ConvertParamWin::onUseMultiMainFieldToggled);

    const auto last = RememberedDialogs().find({RememberedKey(databaseName), baseName});
    if (last == RememberedDialogs().end()) return;
    const Remembered& r = last->second;
    // The remembered order first, then the layers the project has gained.
    QList<QList<QStandardItem*>> rows;
    while (layerModel->rowCount() > 0) rows.append(layerModel->takeRow(0));
    // An unknown layer gets the position after all remembered ones.
    auto position = [&](const QList<QStandardItem*>& row) {
        const qsizetype at = r.order.indexOf(row.front()->text());
        return at < 0 ? r.order.size() : at;
    };
    // Stable, so new layers keep the project's order among themselves. With Layer_3, Layer_1
    // remembered and a project of 1, 2, 3, the rows become 3, 1, 2.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return position(a) < position(b); });
    for (const auto& row : rows) {
        if (r.unchecked.contains(row.front()->text())) row.front()->setCheckState(Qt::Unchecked);
        layerModel->appendRow(row);
    }
    // Brings back the advanced settings too, which have no widget in this dialog.
    options = r.options;
    heightSpin->setValue(r.height);
    widthSpin->setValue(r.width);
    startXSpin->setValue(r.startX);
    startYSpin->setValue(r.startY);
    subHeightSpin->setValue(r.subHeight);
    subWidthSpin->setValue(r.subWidth);
    deltaSpin->setValue(r.delta);
    mainCountXSpin->setValue(r.mainCountX);
    mainCountYSpin->setValue(r.mainCountY);
    subCountXSpin->setValue(r.subCountX);
    subCountYSpin->setValue(r.subCountY);
    multiCheck->setChecked(r.multi);
    // Called directly because setChecked emits toggled only when the state changes.
    onUseMultiMainFieldToggled(r.multi);
    // The boxes were unchecked while their rows were out of the model, which emits no itemChanged.
    // The item passed is only a trigger, since the handler scans all rows.
    if (layerModel->rowCount() > 0) onItemChanged(layerModel->item(0, 0));
}

// QDialog's accept and reject both end here, so a cancelled dialog is remembered as well. The
// confirmed flag is not part of the record.
void ConvertParamWin::done(int result) {
    Remembered r;
    for (int row = 0; row < layerModel->rowCount(); ++row) {
        const QStandardItem* it = layerModel->item(row, 0);
        r.order << it->text();
        if (it->checkState() != Qt::Checked) r.unchecked << it->text();
    }
    r.height = heightSpin->value();
    r.width = widthSpin->value();
    r.startX = startXSpin->value();
    r.startY = startYSpin->value();
    r.subHeight = subHeightSpin->value();
    r.subWidth = subWidthSpin->value();
    r.delta = deltaSpin->value();
    r.mainCountX = mainCountXSpin->value();
    r.mainCountY = mainCountYSpin->value();
    r.subCountX = subCountXSpin->value();
    r.subCountY = subCountYSpin->value();
    r.multi = multiCheck->isChecked();
    r.options = options;
    RememberedDialogs()[{RememberedKey(databaseName), baseName}] = r;
    QDialog::done(result);
}

// Frees only the form's pointer struct; the widgets are children of the dialog and go with it.
ConvertParamWin::~ConvertParamWin() { delete ui; }

void ConvertParamWin::warn(const QString& text) {
    PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("警告"), text, QMessageBox::Ok);
}

void ConvertParamWin::onItemChanged(QStandardItem* item) {
    if (!item || !item->isCheckable()) return;
    // Rebuilt from scratch in row order, which is also the order in which buildConvertJobs lists
    // the layers.
    checkedLayers.clear();
    for (int row = 0; row < layerModel->rowCount(); ++row) {
        const QStandardItem* it = layerModel->item(row, 0);
        if (it && it->checkState() == Qt::Checked) checkedLayers.append(it->text());
    }
    ui->resetMinbox->setEnabled(!checkedLayers.isEmpty());
}

// Only the inputs that count in the chosen mode stay enabled: with several main fields the
// sub-field size follows from the counts, otherwise the counts follow from the size.
void ConvertParamWin::onUseMultiMainFieldToggled(bool checked) {
    mainCountXSpin->setEnabled(checked);
    mainCountYSpin->setEnabled(checked);
    subCountXSpin->setEnabled(checked);
    subCountYSpin->setEnabled(checked);
    subHeightSpin->setEnabled(!checked);
    subWidthSpin->setEnabled(!checked);
}

// Copies the work area saved with the project entry; the button is enabled only when the entry
// uses one.
void ConvertParamWin::on_resetWorkArea_clicked() {
    heightSpin->setValue(static_cast<double>(entry.MainFieldHeight));
    widthSpin->setValue(static_cast<double>(entry.MainFieldWidth));
    startXSpin->setValue(static_cast<double>(entry.MainFieldStartX));
    startYSpin->setValue(static_cast<double>(entry.MainFieldStartY));
}

// Sets the main field to the box around the shapes of the checked layers. When no checked layer
// has shapes, the fields keep their values.
void ConvertParamWin::on_resetMinbox_clicked() {
    WorldRect box;
    bool found = false;
    const std::string database = databaseName.toStdString();
    for (const QString& text : checkedLayers) {
        // The table name is the base name, an underscore and the layer text, as in base_Layer_3.
        ZRGeomSegShapes shapes(database, baseName.toStdString() + "_" + text.toStdString());
        // An unopenable table is skipped, and so is an empty one: its extent is only the
        // default region, not shapes.
        if (shapes.GetState() != 0 || shapes.GetShapeCount() <= 0) continue;
        WorldRect layerBox;
        shapes.GetBoundingBox(layerBox);
        if (!found) {
            box = layerBox;
            found = true;
        } else {
            box.minX = std::min(box.minX, layerBox.minX);
            box.minY = std::min(box.minY, layerBox.minY);
            box.maxX = std::max(box.maxX, layerBox.maxX);
            box.maxY = std::max(box.maxY, layerBox.maxY);
        }
    }
    if (!found) return;
    // Rounded out from its corner to whole sub fields, which the cut takes: the sub-field size,
    // or with several main fields the sub-field counts (each sub field a whole number of PM).
    const bool multi = multiCheck->isChecked();
    // With several main fields the step is the count itself, so that the length divides evenly by
    // it: a width of 1002 with 4 sub-fields grows to 1004, or 251 each.
    const int64_t stepX = multi ? subCountXSpin->value() : Truncated(subWidthSpin->value());
    const int64_t stepY = multi ? subCountYSpin->value() : Truncated(subHeightSpin->value());
    // Rounds up to a multiple of the step: 2500 with step 1000 gives 3 steps, so 3000. A length of
    // 0 still gets one step, and a step of 0 or less leaves the length alone, which also avoids
    // dividing by zero.
    auto whole = [](int64_t length, int64_t step) {
        if (step <= 0) return length;
        return std::max<int64_t>(1, (length + step - 1) / step) * step;
    };
    heightSpin->setValue(static_cast<double>(whole(box.maxY - box.minY, stepY)));
    widthSpin->setValue(static_cast<double>(whole(box.maxX - box.minX, stepX)));
    startXSpin->setValue(static_cast<double>(box.minX));
    startYSpin->setValue(static_cast<double>(box.minY));
}

void ConvertParamWin::on_advance_clicked() {
    // Works directly on options. on_ok_clicked writes only field sizes, origins and counts, so
    // what is set here survives until the jobs are built.
    ConvertAdvanceParam advanced(&options, nullptr);
    PromptService::instance().execDialog(&advanced);
}

void ConvertParamWin::on_cancel_clicked() { reject(); }

void ConvertParamWin::on_ok_clicked() {
    if (checkedLayers.isEmpty()) {
        warn(QStringLiteral("未选中图层！"));
        return;
    }
    // Taken even when a later check fails.
    ZRGeomSegSettings::SetCutStep(static_cast<uint64_t>(std::max<int64_t>(1, Truncated(deltaSpin->value()))));

    // options is filled before the checks, so a refused entry leaves its values there; confirmed
    // is what tells whether they passed.
    options.mainFieldHeight = Truncated(heightSpin->value());
    options.mainFieldWidth = Truncated(widthSpin->value());
    options.fieldOriginX = Truncated(startXSpin->value());
    options.fieldOriginY = Truncated(startYSpin->value());
    options.subFieldHeight = Truncated(subHeightSpin->value());
    options.subFieldWidth = Truncated(subWidthSpin->value());
    // The count fields end at the largest 16-bit value.
    options.mainFieldCountX = static_cast<int16_t>(mainCountXSpin->value());
    options.mainFieldCountY = static_cast<int16_t>(mainCountYSpin->value());
    options.subFieldCountX = static_cast<int16_t>(subCountXSpin->value());
    options.subFieldCountY = static_cast<int16_t>(subCountYSpin->value());

    if (multiCheck->isChecked()) {
        // Comes before the divisions below, which use the counts as divisors.
        if (options.mainFieldCountX <= 0 || options.mainFieldCountY <= 0 || options.subFieldCountX <= 0 ||
            options.subFieldCountY <= 0) {
            warn(QStringLiteral("子场数量不合法！"));
            return;
        }
        // The sub-field counts span the whole area, not one main field. A height of 1200 with 12
        // sub-field rows and 3 main rows gives sub-fields of 100 and main fields of 400 with 4
        // rows each.
        const int64_t subHeight = options.mainFieldHeight / options.subFieldCountY;
        const int64_t subWidth = options.mainFieldWidth / options.subFieldCountX;
        options.subFieldHeight = subHeight;
        options.subFieldWidth = subWidth;
        // The converter divides by the sub-field size.
        if (subHeight == 0 || subWidth == 0) {
            warn(QStringLiteral("子场宽高不合法！"));
            return;
        }
        // Every main field holds whole sub-fields: a partial row or column would be cut and
        // exported with indexes beyond the counts the layer declares.
        const bool wholeSubFields =
            options.mainFieldHeight % options.subFieldCountY == 0 && options.mainFieldWidth % options.subFieldCountX == 0 &&
            options.subFieldCountY % options.mainFieldCountY == 0 && options.subFieldCountX % options.mainFieldCountX == 0;
        if (!wholeSubFields) {
            warn(QStringLiteral("主场宽高必须是子场宽高的整数倍！"));
            return;
        }
        if (!SquareSubFields()) return;
        // Set only after the last check has passed, here and at the end of the method.
        confirmed = true;
        accept();
        return;
    }

    // Must precede the remainder tests below, which would divide by zero.
    if (options.subFieldWidth == 0 || options.subFieldHeight == 0) {
        warn(QStringLiteral("子场宽高不合法！"));
        return;
    }
    if (options.mainFieldWidth % options.subFieldWidth != 0 || options.mainFieldHeight % options.subFieldHeight != 0) {
        warn(QStringLiteral("主场宽高必须是子场宽高的整数倍！"));
        return;
    }
    if (!SquareSubFields()) return;
    const int64_t countX = options.mainFieldWidth / options.subFieldWidth;
    const int64_t countY = options.mainFieldHeight / options.subFieldHeight;
    constexpr int64_t kMaxCount = std::numeric_limits<int16_t>::max();
    // The counts are stored as 16-bit values, so a larger one would change in the cast: 40000
    // sub-fields across is refused, 32767 is accepted.
    if (countX > kMaxCount || countY > kMaxCount || countX < -kMaxCount - 1 || countY < -kMaxCount - 1) {
        warn(QStringLiteral("子场数量不合法！"));
        return;
    }
    // One by one is what buildConvertJobs recognises as a single main field.
    options.mainFieldCountX = 1;
    options.mainFieldCountY = 1;
    options.subFieldCountX = static_cast<int16_t>(countX);
    options.subFieldCountY = static_cast<int16_t>(countY);
    confirmed = true;
    accept();
}

// Both modes call this once the sub-field size is final. It shows the warning itself, so the
// caller only has to return and keep the dialog open.
bool ConvertParamWin::SquareSubFields() {
    // The export records one sub-field size, which readers take for both sides.
    if (options.subFieldWidth == options.subFieldHeight) return true;
    warn(QStringLiteral("子场宽高必须相等！"));
    return false;
}

// Appends to jobs without clearing it, and leaves it untouched when the dialog was not confirmed.
bool ConvertParamWin::buildConvertJobs(std::vector<ConvertJob>& jobs) const {
    if (!confirmed) return false;
    const std::string database = databaseName.toStdString();
    const std::string base = baseName.toStdString();
    const ZRGeomSegConvertOptions& area = options;
    // Also true in multi mode when both main counts are 1; each layer then gets one job over the
    // whole area.
    const bool single = area.mainFieldCountX == 1 && area.mainFieldCountY == 1;
    for (const QString& text : checkedLayers) {
        const std::string item = text.toStdString();
        if (single) {
            jobs.push_back(ConvertJob::Make(database, base, item, area, false, 0, 0));
            continue;
        }
        // Divides without remainder: on_ok_clicked made sure that the sub-field count divides the
        // height and the main count divides the sub-field count.
        const int64_t h = area.mainFieldHeight / area.mainFieldCountY;
        const int64_t w = area.mainFieldWidth / area.mainFieldCountX;
        // Goes column by column, rows inside. For a 1000 by 1000 area at origin 0, 0 with 2 by 2
        // main fields, c 1 and r 0 start at 500, 0.
        for (int32_t c = 0; c < area.mainFieldCountX; ++c) {
            for (int32_t r = 0; r < area.mainFieldCountY; ++r) {
                // Only size and origin change per field; the copy keeps the counts of the whole
                // area.
                ZRGeomSegConvertOptions field = area;
                field.mainFieldHeight = h;
                field.mainFieldWidth = w;
                field.fieldOriginX = area.fieldOriginX + c * w;
                field.fieldOriginY = area.fieldOriginY + r * h;
                // The row goes in before the column, the reverse of the loop order.
                jobs.push_back(ConvertJob::Make(database, base, item, field, true, r, c));
            }
        }
    }
    return true;
}

// Keeps the pointer to the caller's record, which must outlive the dialog. The widgets hold
// copies, so the record changes only in on_ok_clicked.
ConvertAdvanceParam::ConvertAdvanceParam(ZRGeomSegConvertOptions* record, QWidget* parent)
    : QDialog(parent), target(record), ui(new Ui::ConvertAdvanceParam) {
    ui->setupUi(this);
    reverseTone = Child<QCheckBox>(this, "m_bReverseTone");
    shotModulation = Child<QCheckBox>(this, "m_bShotModulation");
    outline = Child<QCheckBox>(this, "m_bOutline");
    dataCompression = Child<QCheckBox>(this, "m_bDataCompression");
    maxBeamArea = Child<QDoubleSpinBox>(this, "m_dbMaxBeamArea");
    maxBeamSize = Child<QDoubleSpinBox>(this, "m_dbMaxBeamSize");
    trapezoidBeamSize = Child<QDoubleSpinBox>(this, "m_dbTrapezoidBeamSize");
    stepPerNano = Child<QDoubleSpinBox>(this, "m_fStepPerNano");
    ratio = Child<QDoubleSpinBox>(this, "m_fRatio");

    reverseTone->setChecked(target->reverseTone);
    shotModulation->setChecked(target->shotModulation);
    outline->setChecked(target->outline);
    dataCompression->setChecked(target->dataCompression);
    // QDoubleSpinBox clamps to its range.
    maxBeamArea->setValue(target->maxBeamArea);
    maxBeamSize->setValue(target->maxBeamSize);
    trapezoidBeamSize->setValue(target->trapezoidBeamSize);
    stepPerNano->setValue(target->stepPerNano);
    ratio->setValue(target->ratio);
}

ConvertAdvanceParam::~ConvertAdvanceParam() { delete ui; }

void ConvertAdvanceParam::on_ok_clicked() {
    // All values are written back, edited or not, so a number that the spin box clamped on opening
    // replaces the original here.
    target->reverseTone = reverseTone->isChecked();
    target->shotModulation = shotModulation->isChecked();
    target->outline = outline->isChecked();
    target->dataCompression = dataCompression->isChecked();
    target->maxBeamArea = maxBeamArea->value();
    target->maxBeamSize = maxBeamSize->value();
    target->trapezoidBeamSize = trapezoidBeamSize->value();
    target->stepPerNano = static_cast<float>(stepPerNano->value());
    target->ratio = static_cast<float>(ratio->value());
    accept();
}

void ConvertAdvanceParam::on_cancel_clicked() { reject(); }
