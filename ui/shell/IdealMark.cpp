#include "IdealMark.h"

#include "PromptService.h"

#include <QMessageBox>

#include <cmath>
#include <cstdint>
#include <optional>

namespace {

// Side of the field image in image units.
constexpr double kImageScale = 511.0;
// Least distance of a mark from every border of the field, nanometres.
constexpr double kBorderMargin = 1000.0;
// Field sizes beyond this many nanometres are not a field (and would not truncate exactly).
constexpr double kLargestFieldNm = 9.0e15;

// The field side in whole nanometres, or nothing when the size cannot make a field (0,
// negative, not finite, or less than a nanometre).
std::optional<int64_t> FieldSideNm(double writeFieldSizeUm) {
    const double nm = writeFieldSizeUm * 1000.0;
    if (!std::isfinite(nm) || nm >= kLargestFieldNm) return std::nullopt;
    const int64_t side = static_cast<int64_t>(nm);
    if (side <= 0) return std::nullopt;
    return side;
}

void WarnOutOfField(int index) {
    // Modal and on top of every other window, so it is seen while the overlay runs.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("警告"),
                    QStringLiteral("Mark ") + QString::number(index) + QStringLiteral(" 超出了子场范围"),
                    QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    PromptService::instance().execDialog(&box);
}

}  // namespace

bool CoverIdealMarkLayoutParam::setFromIdealMark(int markIndex, const IdealMark& mark, double writeFieldSizeUm) {
    name = QStringLiteral("Mark") + QString::number(markIndex);

    const std::optional<int64_t> side = FieldSideNm(writeFieldSizeUm);
    const bool finiteMark = std::isfinite(mark.U) && std::isfinite(mark.V) && std::isfinite(mark.width) &&
                            std::isfinite(mark.height);
    if (!side || !finiteMark) {
        WarnOutOfField(markIndex);
        return false;
    }
    const double S = static_cast<double>(*side);
    // The half side is taken in whole nanometres, as the field side is.
    const double half = static_cast<double>(*side / 2);
    const double x = half + mark.U;  // from the field's left border
    const double y = half - mark.V;  // from the field's top border
    if (!(x >= kBorderMargin && y >= kBorderMargin && x + kBorderMargin <= S && y + kBorderMargin <= S)) {
        WarnOutOfField(markIndex);
        return false;
    }

    // Half the mask side: 1.5 times the mark, cut back where it would leave the field.
    double m = mark.width * 1.5 * 0.5;
    if (x - m < 0) m = std::fabs(x);
    if (x + m > S) m = std::fabs(S - x);
    if (y - m < 0) m = std::fabs(y);
    if (y + m > S) m = std::fabs(S - y);

    width = height = 2.0 * m / S * kImageScale;
    left = (x - m) / S * kImageScale;
    top = (y - m) / S * kImageScale;
    U = mark.U;
    V = mark.V;
    markWidth = mark.width;
    markHeight = mark.height;
    index = markIndex;
    return true;
}

void CoverIdealMarkLayoutParam::assignGeometry(const CoverIdealMarkLayoutParam& other) {
    left = other.left;
    top = other.top;
    width = other.width;
    height = other.height;
    U = other.U;
    V = other.V;
    markWidth = other.markWidth;
    markHeight = other.markHeight;
    index = other.index;
}
