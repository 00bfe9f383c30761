/*
 * Builds a strip of three window buttons and turns clicks, presses and window events into
 * operations on the top-level window that topWindow() finds. The constructor runs setupUi() first
 * because it then renames and re-icons the buttons created there. Button clicks and double clicks
 * meet in onClicked(), which tells them apart by sender(). Title, icon and resize events arrive
 * through eventFilter() once the bar has been installed as a filter; a resize goes on to
 * updateMaximize().
 */
#include "TitleBar.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QWindow>

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setupUi();
    setFixedHeight(30);
    m_pIconLabel = new QLabel(this);
    m_pIconLabel->setScaledContents(true);
    m_pTitleLabel = new QLabel(this);
    m_pTitleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_pTitleLabel->setObjectName(QStringLiteral("whiteLabel"));

    minBtn->setObjectName(QStringLiteral("minimizeButton"));
    maxBtn->setObjectName(QStringLiteral("maximizeButton"));
    closeBtn->setObjectName(QStringLiteral("closeButton"));
    minBtn->setIcon(QIcon(QStringLiteral(":/icon/res/icon/min.png")));
    maxBtn->setIcon(QIcon(QStringLiteral(":/icon/res/icon/max.png")));
    closeBtn->setIcon(QIcon(QStringLiteral(":/icon/res/icon/close.png")));
    minBtn->setToolTip(QStringLiteral("Minimize"));
    maxBtn->setToolTip(QStringLiteral("Maximize"));
    closeBtn->setToolTip(QStringLiteral("Close"));
    for (QPushButton* b : {minBtn, maxBtn, closeBtn}) connect(b, &QPushButton::clicked, this, &TitleBar::onClicked);
}

void TitleBar::setupUi() {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("TitleBar"));
    resize(1922, 30);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The strip inherits this direction, so its layout fills from the right: close takes the right
    // edge, maximise and minimise follow to its left, and the spacer added last uses the remaining
    // width.
    setLayoutDirection(Qt::RightToLeft);
    setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 0);"));
    horizontalWidget = new QWidget(this);
    horizontalWidget->setObjectName(QStringLiteral("horizontalWidget"));
    horizontalWidget->setGeometry(0, 0, 1921, 30);
    horizontalWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    horizontalLayout = new QHBoxLayout(horizontalWidget);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    auto button = [&](const char* name, const QIcon& icon) {
        auto* b = new QPushButton(horizontalWidget);
        b->setObjectName(QString::fromLatin1(name));
        b->setIcon(icon);
        b->setIconSize(QSize(26, 26));
        horizontalLayout->addWidget(b);
        return b;
    };
    closeBtn = button("closeBtn", QIcon(QStringLiteral(":/icon/res/icon/delete.jpg")));
    maxBtn = button("maxBtn", QIcon(QStringLiteral(":/icon/res/icon/zoomout.cur")));
    minBtn = button("minBtn", QIcon::hasThemeIcon(QStringLiteral("res"))
                                  ? QIcon::fromTheme(QStringLiteral("res"))
                                  : QIcon(QStringLiteral(":/icon/res/icon/zoomin.cur")));
    horizontalLayout->addItem(new QSpacerItem(40, 28, QSizePolicy::Expanding, QSizePolicy::Minimum));
    setWindowTitle(QStringLiteral("TitleBar"));
    QMetaObject::connectSlotsByName(this);
}

QWidget* TitleBar::topWindow() const {
    QWidget* w = window();
    // window() returns the bar itself when it has no parent window; that case gives null, so the
    // bar never minimises or closes itself.
    return w && w->isWindow() && w != this ? w : nullptr;
}

void TitleBar::onClicked() {
    QWidget* w = topWindow();
    if (!w) return;
    QObject* from = sender();
    if (from == minBtn)
        w->showMinimized();
    else if (from == maxBtn)
        w->isMaximized() ? w->showNormal() : w->showMaximized();
    else if (from == closeBtn)
        w->close();
}

// Emitting the button's signal makes maxBtn the sender() that onClicked() compares; a direct call
// would match no button.
void TitleBar::mouseDoubleClickEvent(QMouseEvent*) { emit maxBtn->clicked(false); }

void TitleBar::mousePressEvent(QMouseEvent* e) {
    QWidget* w = topWindow();
    // windowHandle() is null until the native window exists. startSystemMove() hands the whole
    // drag to the window system, so no move events are handled here.
    if (w && w->windowHandle() && e->button() == Qt::LeftButton) w->windowHandle()->startSystemMove();
    e->ignore();
}

bool TitleBar::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
    case QEvent::Resize:
        updateMaximize();
        // Returning true ends delivery, so the watched window's own resizeEvent() does not run for
        // this event.
        return true;
    case QEvent::WindowTitleChange:
        if (auto* w = qobject_cast<QWidget*>(watched)) {
            m_pTitleLabel->setText(w->windowTitle());
            return true;
        }
        break;
    case QEvent::WindowIconChange:
        if (auto* w = qobject_cast<QWidget*>(watched)) {
            m_pIconLabel->setPixmap(w->windowIcon().pixmap(m_pIconLabel->size()));
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, e);
}

void TitleBar::updateMaximize() {
    QWidget* w = topWindow();
    if (!w) return;
    if (w->isMaximized()) {
        maxBtn->setToolTip(tr("Restore"));
        maxBtn->setProperty("maximizeProperty", QStringLiteral("restore"));
    } else {
        maxBtn->setToolTip(tr("Maximize"));
        maxBtn->setProperty("maximizeProperty", QStringLiteral("maximize"));
    }
    // Qt does not re-evaluate style-sheet rules when a dynamic property changes; setting the style
    // again polishes the button, so rules on maximizeProperty take effect.
    maxBtn->setStyle(QApplication::style());
    resize(w->width(), 40);
    // No layout of the bar manages the strip, so its width must be set by hand after each window
    // resize.
    horizontalWidget->resize(w->width() - 5, 40);
}
