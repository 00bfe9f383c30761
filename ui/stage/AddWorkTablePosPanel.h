#pragma once
// AddWorkTablePosPanel: the small window that enters a named stage position ("添加工件台位置")
// or edits the coordinates of an existing one ("修改工件台位置", name fixed). It only emits what
// was typed; the stage panel decides whether that adds or replaces an entry. The opener makes it
// application-modal and deletes it on close.

#include "stage/StageControlInfoCache.h"

#include <QWidget>

#include <memory>

namespace Ui {
class AddWorkTablePosPanel;
}

class AddWorkTablePosPanel : public QWidget {
    Q_OBJECT
public:
    // Add mode: empty name, X and Y 0.
    explicit AddWorkTablePosPanel(QWidget* parent = nullptr);
    // Edit mode: shows a copy of position (name disabled, stage X and Y in mm).
    AddWorkTablePosPanel(const Travine::StagePosition& position, QWidget* parent = nullptr);
    ~AddWorkTablePosPanel() override;

    Ui::AddWorkTablePosPanel* form() const { return m_ui.get(); }
    bool isEditMode() const { return m_bEdit; }

signals:
    // The typed name, u = X and v = Y (mm).
    void sigAddCustomPos(const QString& name, double u, double v);

public slots:
    // Refuses an empty name with a warning and stays open; otherwise emits and closes.
    void on_addBtn_clicked();
    void on_cancelBtn_clicked();
    // Fills X and Y with the stage position of the selected feedback.
    void on_GetPosBtn_clicked();

private:
    void setUpForm();

    std::unique_ptr<Ui::AddWorkTablePosPanel> m_ui;
    Travine::StagePosition m_position;
    bool m_bEdit = false;
};
