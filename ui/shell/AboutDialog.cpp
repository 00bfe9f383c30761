/*
 * Shows a window-modal box of fixed size whose widgets are placed by coordinates, apart from three
 * text lines stacked in a layout. The constructor runs setupUi first, because the steps after it
 * use the widgets created there and replace its provisional window title and version text.
 */
#include "AboutDialog.h"

#include "TravineVersion.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setupUi();
    connect(OkBtm, &QPushButton::clicked, this, [this] { done(1); });
    setWindowTitle(tr("关于Travine"));
    // Each arg call fills the lowest numbered place still open, so the calls must stay in this
    // order: 1, 2, 0 and 1 would give 1.2.0.1.
    label_version->setText(tr("软件版本: %1.%2.%3.%4")
                               .arg(TravineVersion::kMajor)
                               .arg(TravineVersion::kMinor)
                               .arg(TravineVersion::kPatch)
                               .arg(TravineVersion::kBuild));
    // Scales to the 60 by 60 size that setupUi gave the label; with the aspect ratio ignored, an
    // image that is not square would be distorted.
    label_logo->setPixmap(QPixmap(QStringLiteral(":/icon/res/icon/TraVine.ico"))
                              .scaled(label_logo->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void AboutDialog::setupUi() {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("AboutDialog"));
    setWindowModality(Qt::WindowModal);
    resize(450, 200);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Equal minimum and maximum sizes are what stop the user from resizing the box, which the
    // coordinates below rely on.
    setMinimumSize(450, 200);
    setMaximumSize(450, 200);
    setSizeIncrement(450, 200);
    setBaseSize(450, 200);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("background-color: rgb(183, 183, 183);"));

    label_logo = new QLabel(this);
    label_logo->setObjectName(QStringLiteral("label_logo"));
    label_logo->setGeometry(50, 50, 60, 60);
    label_logo->setStyleSheet(QString());

    QFont font;
    font.setPointSize(12);
    const QString white = QStringLiteral("color: rgb(255, 255, 255);");
    OkBtm = new QPushButton(this);
    OkBtm->setObjectName(QStringLiteral("OkBtm"));
    OkBtm->setGeometry(170, 150, 91, 31);
    OkBtm->setFont(font);
    OkBtm->setStyleSheet(white);
    OkBtm->setText(tr("确定"));

    layoutWidget = new QWidget(this);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    // The text block ends at y 30 + 91 = 121, above the button at 150, and starts at x 140, right
    // of the logo's edge at 110.
    layoutWidget->setGeometry(140, 30, 210, 91);
    verticalLayout = new QVBoxLayout(layoutWidget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    auto label = [&](const char* name, const QString& text) {
        auto* l = new QLabel(layoutWidget);
        l->setObjectName(QString::fromLatin1(name));
        l->setFont(font);
        l->setStyleSheet(white);
        l->setText(text);
        verticalLayout->addWidget(l);
        return l;
    };
    label_name = label("label_name", tr("软件名称: Travine"));
    label_version = label("label_version", tr("软件版本: 1.2.0.1"));
    label_copyrigjt = label("label_copyrigjt", tr("电子束曝光系统控制软件"));
    QDialog::setWindowTitle(QStringLiteral("Dialog"));
}
