/*
 * Lets the operator type a rectangle and confirms it only when it fits the image. The setters fill
 * the text fields, the edit getters parse them again on each call, and the OK handler tests the
 * parsed values before it accepts, so the fields are the only store of the numbers.
 */
#include "jobs/DAddRect.h"

#include "ui_DAddRect.h"

#include "PromptService.h"

#include <QIntValidator>

namespace {

constexpr uint64_t kImageSide = 512;

// An empty field or "-5" fails to parse and gives 0, which passes as a position but is refused as
// a width or height.
uint32_t UnsignedText(const QLineEdit* edit) {
    bool ok = false;
    const uint32_t value = edit->text().toUInt(&ok, 10);
    return ok ? value : 0;
}

}  // namespace

DAddRect::DAddRect(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::DAddRect>()) {
    ui->setupUi(this);
    // These validators span the whole int range, minus sign included, so the limits are left to
    // ValuesValid. Each belongs to its field.
    for (QLineEdit* edit : {ui->width, ui->height, ui->x, ui->y}) edit->setValidator(new QIntValidator(edit));
}

DAddRect::~DAddRect() = default;

void DAddRect::setPosition(int x, int y) {
    ui->x->setText(QString::number(x));
    ui->y->setText(QString::number(y));
    ui->width->setText(QStringLiteral("50"));
    ui->height->setText(QStringLiteral("50"));
}

void DAddRect::setSize(int width, int height) {
    ui->width->setText(QString::number(width));
    ui->height->setText(QString::number(height));
}

uint32_t DAddRect::editX() const { return UnsignedText(ui->x); }
uint32_t DAddRect::editY() const { return UnsignedText(ui->y); }
uint32_t DAddRect::editWidth() const { return UnsignedText(ui->width); }
uint32_t DAddRect::editHeight() const { return UnsignedText(ui->height); }

// With x 500 a width of 12 ends at 512 and passes, while 13 fails. An x of 512 never passes, since
// the width is at least 1.
bool DAddRect::ValuesValid(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return x <= kImageSide && y <= kImageSide && width >= 1 && uint64_t{x} + width <= kImageSide && height >= 1 &&
           uint64_t{y} + height <= kImageSide;
}

void DAddRect::on_ok_clicked() {
    if (!ValuesValid(editX(), editY(), editWidth(), editHeight())) {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("参数不正确"));
        return;
    }
    m_bConfirmed = true;
    accept();
}

void DAddRect::on_cancel_clicked() { reject(); }
