#pragma once
// CustomScrollArea: a scroll area that the user cannot scroll. Wheel events and the four arrow
// keys are ignored (they go on to the parent); every other key is handled as by QScrollArea.
// Whoever owns it positions the contents through its scroll bars.

#include <QScrollArea>

class CustomScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit CustomScrollArea(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
