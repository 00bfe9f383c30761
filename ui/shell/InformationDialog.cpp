/*
 * Lays out an icon, a text and a button at fixed positions and, for a given text, stretches that
 * layout to fit. The sizing arithmetic starts from the numbers in setupUi, so init() has to run
 * before it, and a change to those numbers shifts the results. A box must be made with new,
 * because closing it deletes it.
 */
#include "InformationDialog.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <algorithm>

InformationDialog::InformationDialog(QWidget* parent) : QWidget(parent) { init(); }

InformationDialog::InformationDialog(QWidget* parent, const QString& title, const QString& text)
    : QWidget(parent) {
    init();
    setWindowTitle(title);
    label->setText(text);
    const int w = label->fontMetrics().boundingRect(text).width();
    if (w > 80) {
        // A long text (a failure's reason with a path in it) wraps at the width the screen
        // leaves, and the box grows down instead of past the screen's edge.
        const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
        const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
        // The box (the label and 107 pixels) stays 40 pixels inside the screen.
        const int most = std::max(80, screenWidth - 40 - (width() - 60));
        // For w = 200 on a wide screen the label becomes 220 wide, the box 220 + 187 - 80 = 327,
        // and the button starts at 163 - 45 = 118. With 1920 pixels available the label stops at
        // 1773 and the box at 1880.
        const int labelWidth = std::min(w, most) + 20;
        label->setWordWrap(true);
        label->setFixedWidth(labelWidth);
        const int textHeight = label->heightForWidth(labelWidth);
        const int grow = std::max(0, textHeight - label->height());
        if (grow > 0)
            label->setFixedHeight(label->height() + grow);
        setFixedSize(labelWidth + width() - 80, height() + grow);
        // width() is already the new box width here, so the box must be resized before the group
        // box and the button.
        groupBox->setFixedSize(width(), groupBox->height() + grow);
        pushButton->move(width() / 2 - pushButton->width() / 2, 70 + grow);
    }
}

void InformationDialog::setupUi() {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("InformationDialog"));
    resize(187, 110);
    pushButton = new QPushButton(this);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    pushButton->setGeometry(50, 70, 91, 31);
    pushButton->setText(tr("确定"));
    groupBox = new QGroupBox(this);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    groupBox->setGeometry(0, 0, 191, 61);
    groupBox->setTitle(QString());
    label = new QLabel(groupBox);
    label->setObjectName(QStringLiteral("label"));
    label->setGeometry(80, 10, 81, 41);
    label->setAlignment(Qt::AlignCenter);
    label->setText(tr("信息"));
    lblIcon = new QLabel(groupBox);
    lblIcon->setObjectName(QStringLiteral("lblIcon"));
    lblIcon->setGeometry(30, 10, 51, 41);
    setWindowTitle(QStringLiteral("Form"));
    // Finds on_pushButton_clicked through the object name, so the names must be set before this
    // call, and renaming the button or the slot alone breaks the link.
    QMetaObject::connectSlotsByName(this);
}

void InformationDialog::init() {
    setupUi();
    // Makes the box a window of its own; a QWidget with a parent would otherwise be drawn inside
    // it.
    setWindowFlags(Qt::Dialog);
    setAttribute(Qt::WA_DeleteOnClose);
    // After the by-name connection: the signal goes out before the box closes.
    connect(pushButton, &QPushButton::clicked, this, &QWidget::close);
    lblIcon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
}

void InformationDialog::on_pushButton_clicked() { emit sigMessageOkButtonClick(); }
