#include "InformationDialog.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

InformationDialog::InformationDialog(QWidget* parent) : QWidget(parent) { init(); }

InformationDialog::InformationDialog(QWidget* parent, const QString& title, const QString& text)
    : QWidget(parent) {
    init();
    setWindowTitle(title);
    label->setText(text);
    const int w = label->fontMetrics().boundingRect(text).width();
    if (w > 80) {
        label->setFixedWidth(w + 20);
        setFixedWidth(w + width() - 60);
        groupBox->setFixedWidth(width());
        pushButton->move(width() / 2 - pushButton->width() / 2, 70);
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
    QMetaObject::connectSlotsByName(this);
}

void InformationDialog::init() {
    setupUi();
    setWindowFlags(Qt::Dialog);
    setAttribute(Qt::WA_DeleteOnClose);
    // After the by-name connection: the signal goes out before the box closes.
    connect(pushButton, &QPushButton::clicked, this, &QWidget::close);
    lblIcon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
}

void InformationDialog::on_pushButton_clicked() { emit sigMessageOkButtonClick(); }
