#include "MainStatusBar.h"

#include <QLabel>

MainStatusBar::MainStatusBar(QWidget* parent) : QStatusBar(parent) {
    setupUi();
    noticeLab->clear();
    posLab->clear();
    contentLab->clear();
}

void MainStatusBar::setupUi() {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("MainStatusBar"));
    resize(1280, 22);
    setMinimumSize(1280, 20);
    setStyleSheet(QString());
    auto label = [this](const char* name, const QRect& geometry, const QString& text) {
        auto* l = new QLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(geometry);
        l->setText(text);
        return l;
    };
    noticeLab = label("noticeLab", QRect(10, 0, 1001, 21), tr("就绪"));
    posLab = label("posLab", QRect(1020, 0, 201, 21), QStringLiteral("(100,200)"));
    contentLab = label("contentLab", QRect(1230, 0, 981, 21), QStringLiteral("width=100,height=200"));
    unitLab = label("unitLab", QRect(1820, 0, 54, 21), tr("微米"));
    setWindowTitle(QStringLiteral("MainStatusBar"));
}

void MainStatusBar::setNotice(QString text) { noticeLab->setText(text); }

void MainStatusBar::setCursorPos(QString text) { posLab->setText(text); }

void MainStatusBar::setNoticeAndTip(QString notice, QString tip) {
    noticeLab->setText(notice);
    contentLab->setText(tip);
}
