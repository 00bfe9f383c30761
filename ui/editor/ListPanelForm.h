#pragma once
// Form helpers shared by the layer and cell managers: a list with a caption above and a grid of
// named push buttons below, two to a row, bound to on_<name>_clicked slots by name.

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <initializer_list>
#include <utility>

namespace listpanel {

// The 10 pt caption label named "title".
inline QLabel* addTitle(QWidget* owner, QVBoxLayout* layout, const QString& text)
{
    auto* title = new QLabel(text, owner);
    title->setObjectName(QStringLiteral("title"));
    QFont font = title->font();
    font.setPointSize(10);
    title->setFont(font);
    layout->addWidget(title);
    return title;
}

// The buttons (object name, UTF-8 text) in order, then the slots bound by name.
inline void addButtons(QWidget* owner, QVBoxLayout* layout,
                       std::initializer_list<std::pair<const char*, const char*>> buttons)
{
    auto* grid = new QGridLayout;
    int i = 0;
    for (const auto& [name, text] : buttons) {
        auto* button = new QPushButton(QString::fromUtf8(text), owner);
        button->setObjectName(QString::fromLatin1(name));
        grid->addWidget(button, i / 2, i % 2);
        ++i;
    }
    layout->addLayout(grid);
    QMetaObject::connectSlotsByName(owner);
}

}  // namespace listpanel
