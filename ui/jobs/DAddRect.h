#pragma once
// DAddRect: the modal dialog in which a mask rectangle's size and position are typed, in pixels
// of the field image (0 to 512 on both axes). Built on the caller's stack and run through the
// prompt service; the caller reads m_bConfirmed afterwards.
//
// "确认" checks the values: x and y at most 512, width and height at least 1, x + width and
// y + height at most 512 (the sums in 64 bits, so a huge size cannot wrap into range). Values
// that pass confirm and close the dialog; others warn "参数不正确" and leave it open and
// unconfirmed. A field whose text is no unsigned decimal number reads as 0.

#include <QDialog>

#include <cstdint>
#include <memory>

namespace Ui {
class DAddRect;
}

class DAddRect : public QDialog {
    Q_OBJECT
public:
    explicit DAddRect(QWidget* parent = nullptr);
    ~DAddRect() override;

    // Fills x and y; the size fields become 50.
    void setPosition(int x, int y);
    void setSize(int width, int height);

    uint32_t editX() const;
    uint32_t editY() const;
    uint32_t editWidth() const;
    uint32_t editHeight() const;

    // True when a rectangle of these values lies within the 512 by 512 image.
    static bool ValuesValid(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

    bool m_bConfirmed = false;

private slots:
    void on_ok_clicked();
    void on_cancel_clicked();

private:
    std::unique_ptr<Ui::DAddRect> ui;
};
