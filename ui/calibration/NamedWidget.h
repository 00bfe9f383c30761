#pragma once
// NamedWidget: a child widget of a text-bearing kind (label, button, check or radio box, group
// box) with its text and object name, as the calibration forms build their controls.

#include <QLatin1String>
#include <QString>
#include <QWidget>

template <typename W>
W* NamedWidget(QWidget* parent, const char* name, const QString& text = QString()) {
    auto* widget = new W(text, parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}
