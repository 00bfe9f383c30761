#pragma once
// ExposureMainWindow: an empty form (one dock widget) kept with the exposure forms; nothing
// opens it.
#include <QWidget>

#include <memory>

namespace Ui {
class ExposureMainWindow;
}

class ExposureMainWindow : public QWidget {
    Q_OBJECT
public:
    explicit ExposureMainWindow(QWidget* parent = nullptr);
    ~ExposureMainWindow() override;

private:
    std::unique_ptr<Ui::ExposureMainWindow> m_ui;
};
