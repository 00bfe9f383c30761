#include "editor/ImportBMPWidget.h"

#include "editor/DialogForm.h"
#include "foundation/FileHelpers.h"
#include "interface/EntityOperationInterface.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cmath>
#include <optional>
#include <utility>

using Travine::CTravineEntityOperationInterface;
using dialogform::finiteNumber;
using dialogform::label;
using dialogform::named;

namespace {

// The U and V texts of a click text "[u, v]": the span after the first "[" (the whole text
// without one) up to the first "]", cut at its first ","; nothing without "]" or for an empty
// span. Blanks are trimmed at both ends of each part.
std::optional<std::pair<std::string, std::string>> ClickPosition(const std::string& text)
{
    const size_t open = text.find('[');
    const size_t begin = open == std::string::npos ? 0 : open + 1;
    const size_t end = text.find(']', begin);
    if (end == std::string::npos || end == begin)
        return std::nullopt;
    const std::string span = text.substr(begin, end - begin);
    auto trim = [](std::string s) {
        const size_t first = s.find_first_not_of(' ');
        if (first == std::string::npos)
            return std::string();
        return s.substr(first, s.find_last_not_of(' ') - first + 1);
    };
    const size_t comma = span.find(',');
    if (comma == std::string::npos)
        return std::make_pair(trim(span), trim(span));
    return std::make_pair(trim(span.substr(0, comma)), trim(span.substr(comma + 1)));
}

QLineEdit* Edit(QWidget* parent, const char* name, bool readOnly = false)
{
    auto* edit = named<QLineEdit>(parent, name);
    edit->setReadOnly(readOnly);
    return edit;
}

QLabel* Caption(QWidget* parent, const char* name, const char* text)
{
    QLabel* l = label(parent, text);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

}  // namespace

ImportBMPWidget::ImportBMPWidget(uint32_t objectId, uint32_t cellHandle, std::string clickText, QWidget* parent)
    : QWidget(parent), m_uObjectID(objectId), m_uCellHandle(cellHandle),
      m_strPressText(QString::fromStdString(clickText))
{
    setupUi();
    setFixedSize(469, 358);

    if (const auto position = ClickPosition(clickText)) {
        lineEditPosU->setText(QString::fromStdString(position->first));
        lineEditPosV->setText(QString::fromStdString(position->second));
    }
    std::vector<Travine::STRUCT_LAYER_UI_INFO> layers;
    CTravineEntityOperationInterface::GetInstance()->GetAllLayerInfo(m_uObjectID, m_uCellHandle, layers);
    for (const auto& layer : layers)
        comboBoxLayer->addItem(QStringLiteral("Layer%1").arg(layer.LayerID), int(layer.LayerID));
    comboBoxLayer->setCurrentIndex(0);
    lineEditDosage->setText(QStringLiteral("1"));
    lineEditScale->setText(QStringLiteral("1"));
}

void ImportBMPWidget::setupUi()
{
    setObjectName(QStringLiteral("ImportBMPWidget"));
    setWindowTitle(QStringLiteral("导入位图"));
    resize(469, 358);
    auto* layout = new QVBoxLayout(this);

    auto* image = named<QGroupBox>(this, "groupBox");
    image->setTitle(QStringLiteral("位图"));
    auto* grid = new QGridLayout(image);
    lineEditFileName = Edit(image, "lineEditFileName", true);
    lineEditFileName->setFrame(true);
    lineEditWidth = Edit(image, "lineEditWidth", true);
    lineEditHeight = Edit(image, "lineEditHeight", true);
    auto* browse = named<QPushButton>(image, "pushButtonBrowse");
    browse->setText(QStringLiteral("浏览"));
    grid->addWidget(Caption(image, "label", "文件名："), 0, 0);
    grid->addWidget(lineEditFileName, 0, 1, 1, 4);
    grid->addWidget(Caption(image, "label_2", "分辨率："), 1, 0);
    grid->addWidget(lineEditWidth, 1, 1);
    grid->addWidget(Caption(image, "label_3", "乘"), 1, 2);
    grid->addWidget(lineEditHeight, 1, 3);
    grid->addWidget(Caption(image, "label_4", "像素"), 1, 4);
    grid->addWidget(browse, 2, 4);
    layout->addWidget(image);

    auto* place = named<QGroupBox>(this, "groupBox_2");
    place->setTitle(QStringLiteral("位置/尺寸"));
    grid = new QGridLayout(place);
    lineEditPosU = Edit(place, "lineEditPosU");
    lineEditPosV = Edit(place, "lineEditPosV");
    lineEditScale = Edit(place, "lineEditScale");
    grid->addWidget(Caption(place, "label_5", "位置："), 0, 0);
    grid->addWidget(lineEditPosU, 0, 1);
    grid->addWidget(Caption(place, "label_6", "U/um"), 0, 2);
    grid->addWidget(lineEditPosV, 0, 3);
    grid->addWidget(Caption(place, "label_7", "V/um"), 0, 4);
    grid->addWidget(Caption(place, "label_8", "尺寸："), 1, 0);
    grid->addWidget(lineEditScale, 1, 1);
    grid->addWidget(Caption(place, "label_9", "pix/um"), 1, 2);
    layout->addWidget(place);

    auto* attributes = named<QGroupBox>(this, "groupBox_3");
    attributes->setTitle(QStringLiteral("属性"));
    grid = new QGridLayout(attributes);
    lineEditDosage = Edit(attributes, "lineEditDosage");
    comboBoxLayer = named<QComboBox>(attributes, "comboBoxLayer");
    grid->addWidget(Caption(attributes, "label_10", "剂量："), 0, 0);
    grid->addWidget(lineEditDosage, 0, 1);
    grid->addWidget(Caption(attributes, "label_11", "层："), 1, 0);
    grid->addWidget(comboBoxLayer, 1, 1);
    layout->addWidget(attributes);

    layout->addLayout(dialogform::buttonRow(this, {{"pushButtonCancel", "取消"}, {"pushButtonOk", "确定"}}));
    dialogform::bindSlots(this);
}

void ImportBMPWidget::on_pushButtonBrowse_clicked()
{
    const QString folder =
        QDir::cleanPath(QString::fromStdString(Travine::GetAppDirectory())) + QStringLiteral("/Dest/Bmp");
    const QString path = PromptService::instance().openFileName(this, QStringLiteral("浏览BMP文件"), folder,
                                                                QStringLiteral("BMP(*.bmp)"));
    if (path.isEmpty())
        return;
    lineEditFileName->setText(path);
    QImage image;
    if (!image.load(path))
        return;
    if (image.bitPlaneCount() != 24) {
        dialogform::box(QMessageBox::Information, "提示", QStringLiteral("目前只支持24位的BMP图"));
        return;
    }
    lineEditWidth->setText(QString::number(image.width()));
    lineEditHeight->setText(QString::number(image.height()));
}

void ImportBMPWidget::on_pushButtonOk_clicked()
{
    const QString path = lineEditFileName->text();
    const auto u = finiteNumber(lineEditPosU), v = finiteNumber(lineEditPosV), scale = finiteNumber(lineEditScale),
               pixelWidth = finiteNumber(lineEditWidth), pixelHeight = finiteNumber(lineEditHeight),
               dose = finiteNumber(lineEditDosage);
    const bool numbers = u && v && dose && scale && *scale > 0 && pixelWidth && *pixelWidth > 0 && pixelHeight &&
                         *pixelHeight > 0;
    const double width = numbers ? *pixelWidth / *scale : 0.0, height = numbers ? *pixelHeight / *scale : 0.0;
    if (!numbers || !std::isfinite(width) || !std::isfinite(height) || path.isEmpty() || !QFileInfo(path).isFile()) {
        dialogform::box(QMessageBox::Information, "提示", QStringLiteral("参数不正确"));
        return;
    }
    const int layer = comboBoxLayer->count() > 0 ? comboBoxLayer->currentData().toInt() : 0;
    emit sigImportBmp(m_uObjectID, m_uCellHandle, path, *u, *v, width, height, *dose, layer, 0);
    close();
}

void ImportBMPWidget::on_pushButtonCancel_clicked() { close(); }
