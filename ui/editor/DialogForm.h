#pragma once
// Form helpers of the editor's cell dialogs (cell reference, BMP import, work area, matrix
// copy): named child widgets, labels, the button row bound to on_<name>_clicked slots by name,
// and their parentless message boxes.

#include "PromptService.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace dialogform {

// A child of parent of type T with that object name.
template <typename T>
T* named(QWidget* parent, const char* name)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A label with a UTF-8 text.
inline QLabel* label(QWidget* parent, const char* text, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setAlignment(align);
    return l;
}

// The push buttons (object name, UTF-8 text) right-aligned in one row; call bindSlots once the
// whole form exists.
inline QHBoxLayout* buttonRow(QWidget* owner, std::initializer_list<std::pair<const char*, const char*>> buttons)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (const auto& [name, text] : buttons) {
        auto* button = named<QPushButton>(owner, name);
        button->setText(QString::fromUtf8(text));
        row->addWidget(button);
    }
    return row;
}

inline void bindSlots(QWidget* owner) { QMetaObject::connectSlotsByName(owner); }

// The edit's text as a finite number (QString::toDouble, blanks around it allowed); nothing for
// text that is no number, infinities and NaN.
inline std::optional<double> finiteNumber(const QLineEdit* edit)
{
    bool ok = false;
    const double value = edit->text().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

inline QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A message box without parent with one OK button.
inline void box(QMessageBox::Icon icon, const char* title, const QString& text)
{
    PromptService::instance().message(nullptr, icon, QString::fromUtf8(title), text);
}

}  // namespace dialogform
