#pragma once
// AddOffsetPanel: the "调整偏移量" dialog of a three-point mark. Every press of "加入偏移量" adds
// the typed offsets (micrometres, not below 0) to the mark in the kernel's active scope, U to its
// X and V taken from its Y, then emits sigAddOffSet with the mark; the dialog stays open. Its
// opener sets modality and delete-on-close.

#include <QWidget>

#include <memory>

namespace Ui {
class AddOffsetPanel;
}

class AddOffsetPanel : public QWidget {
    Q_OBJECT
public:
    explicit AddOffsetPanel(QWidget* parent = nullptr);
    ~AddOffsetPanel() override;

    // Three-point mark 1 to 3.
    void setMarkType(int markType) { m_markType = int16_t(markType); }
    int markType() const { return m_markType; }
    Ui::AddOffsetPanel* form() const { return m_ui.get(); }

signals:
    void sigAddOffSet(int markType);

public slots:
    void on_addBtn_clicked();

private:
    std::unique_ptr<Ui::AddOffsetPanel> m_ui;
    int16_t m_markType = 1;
};
