/*
 * Builds the status line from labels, those with a stretch factor as ElidedLabel, which paints a
 * shortened text while text() keeps the full one. The shortening is worked out from the present
 * width at each paint and each tool-tip request, so a resize needs no extra step.
 */
#include "MainStatusBar.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // The Ignored policy keeps a long text's size hint from widening the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 4, QLabel::minimumSizeHint().height()};
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}

bool ElidedLabel::event(QEvent* e) {
    // The tool tip shows the whole text when the label cuts it.
    if (e->type() == QEvent::ToolTip) setToolTip(shownText() == text() ? QString() : text());
    // The base class shows the tip set at this moment, so it has to run after setToolTip; an empty
    // tip shows nothing.
    return QLabel::event(e);
}

MainStatusBar::MainStatusBar(QWidget* parent) : QStatusBar(parent) {
    setupUi();
    // Removes the sample texts of setupUi; the unit label keeps its text.
    noticeLab->clear();
    posLab->clear();
    contentLab->clear();
}

void MainStatusBar::setupUi() {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("MainStatusBar"));
    setMinimumHeight(20);
    setSizeGripEnabled(false);
    setStyleSheet(QString());
    auto label = [this](const char* name, const QString& text, int stretch) {
        QLabel* l = stretch > 0 ? new ElidedLabel(this) : new QLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        l->setText(text);
        addWidget(l, stretch);
        return l;
    };
    noticeLab = label("noticeLab", tr("就绪"), 5);
    posLab = label("posLab", QStringLiteral("(100,200)"), 2);
    contentLab = label("contentLab", QStringLiteral("width=100,height=200"), 5);
    unitLab = label("unitLab", tr("微米"), 0);
    setWindowTitle(QStringLiteral("MainStatusBar"));
}

void MainStatusBar::setNotice(QString text) { noticeLab->setText(text); }

void MainStatusBar::setCursorPos(QString text) { posLab->setText(text); }

void MainStatusBar::setNoticeAndTip(QString notice, QString tip) {
    noticeLab->setText(notice);
    contentLab->setText(tip);
}
