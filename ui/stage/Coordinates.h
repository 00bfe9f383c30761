#pragma once
// Coordinates: the stage coordinate display. Two groups, grating scale and interferometer, show
// the measured X/Y, the current U/V and the targets of each measuring system, with an icon per
// group telling which axes move; the group of the position feedback in use is the highlighted
// one. The log panel's stage signals drive it, and it reads the values from the stage facade;
// a one-second timer reads them again, so a controller that went silent (and so sends no
// coordinate event) is shown as such.

#include <QWidget>

#include <memory>

namespace Ui {
class Coordinates;
}

class Coordinates : public QWidget {
    Q_OBJECT
public:
    // Sets the parent's window title to "坐标系显示" and shows the values of the moment with the
    // stopped icons.
    explicit Coordinates(QWidget* parent = nullptr);
    ~Coordinates() override;

    // Reads the stage state block and the feedback flag again and refreshes labels and colours;
    // while the stage link is down, or the controller does not answer, the values are greyed
    // (they are the last ones read) and their tool tip says why.
    void updateCoordinateView();
    // Shows the "nothing moves" icon in both groups.
    void showStoppedState();

    Ui::Coordinates* form() const { return m_ui.get(); }

public slots:
    void slotStageControlMoveStateEvent(bool abXMoving, bool abYMoving);
    void slotStageControlUpdateCoordinateInfoEvent();

private:
    std::unique_ptr<Ui::Coordinates> m_ui;
};
