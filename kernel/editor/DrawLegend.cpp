/*
 * Draws the L-shaped scale bars in two variants that share FormatLegendLength and BarPixels. Each
 * starts from a length in nanometres, has it rounded in place, and only then converts the rounded
 * value to pixels, so the bars match the length the formatter hands back. The cell view takes its
 * starting length from the visible world height, the image window from the caller's function.
 */
#include "editor/DrawLegend.h"

#include "Common/Log/KernelLog.h"

#include <algorithm>
#include <cmath>

namespace Travine {

using platform::SurfaceBrush;
using platform::SurfacePen;

namespace {

constexpr uint32_t kRed = 0xffff0000;

// Turns each char into one UTF-16 unit, which is right for ASCII only; the labels are digits and
// unit letters.
std::u16string Widen(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// Bar length in pixels, kept within the pixel range of the transform.
int BarPixels(double value)
{
    // NaN would pass through the clamp below, and casting it to int is undefined, so it is caught
    // first.
    if (!std::isfinite(value))
        return 0;
    return static_cast<int>(std::clamp(value, -CCoordinateTrans::kPixelLimit, CCoordinateTrans::kPixelLimit));
}

}  // namespace

std::string CDrawLegend::FormatLegendLength(double& length)
{
    double x = std::isfinite(length) && length > 0.0 ? length : 0.0;
    const char* unit = "nm";
    double factor = 1.0;
    if (x >= 1000000.0) {
        unit = "mm";
        factor = 1000000.0;
    } else if (x >= 1000.0) {
        unit = "um";
        factor = 1000.0;
    }
    double v = x / factor;
    // The value is rounded within its unit: 37000 nm is 37 um, 37 / 5 rounds to 7, giving 35, a
    // length of 35000 and the label "35um". From 50 up the step is 50, and 500 is the cap, so
    // 730000 nm becomes "500um".
    if (v >= 500.0)
        v = 500.0;
    else if (v >= 50.0)
        v = std::round(v / 50.0) * 50.0;
    else if (v >= 5.0)
        v = std::round(v / 5.0) * 5.0;
    length = v * factor;
    // v stays below 1e9 here, so its integer part fits.
    return std::to_string(static_cast<long long>(v)) + unit;
}

bool CDrawLegend::DrawEntityOperationLegend(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                            const CCoordinateTrans* trans)
{
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr)
        return false;
    double x1, yTop, x2, yBottom;
    if (!trans->TransScToWc(dc, rect, rect.left, rect.top, x1, yTop) ||
        !trans->TransScToWc(dc, rect, rect.right, rect.bottom, x2, yBottom))
        return false;
    // World v grows upwards while pixel rows grow downwards, hence the absolute value. The negated
    // test below also rejects NaN.
    const double h = std::fabs(yBottom - yTop);
    if (!(h > 0.0) || !std::isfinite(h))
        return false;
    // Goes in as the full view height and comes back as the rounded length that the bar is
    // computed from.
    double g = h;
    const std::string label = FormatLegendLength(g);
    // For a view 600 pixels high showing 730000 nm, the length is 500000 and the bar 600 * 500000
    // / 730000, cut to 410 pixels.
    const int b = BarPixels(static_cast<double>(rect.bottom - rect.top) * g / h);
    const int x0 = rect.left + 15;
    const int y0 = rect.bottom - 30;
    const int xe = x0 + b;
    // A bar nearly as tall as the view would leave the top edge; stopping it at 16 keeps room for
    // the "v" drawn 16 pixels higher.
    const int yt = y0 - b < 0 ? 16 : y0 - b;
    const SurfacePen pen{kRed, 1.0f, 0};
    apBufferGraph->DrawLine(pen, x0, y0, xe, y0);
    apBufferGraph->DrawLine(pen, xe, y0 - 3, xe, y0 + 3);
    apBufferGraph->DrawLine(pen, x0, y0, x0, yt);
    apBufferGraph->DrawLine(pen, x0 - 3, yt, x0 + 3, yt);
    const SurfaceBrush brush = SurfaceBrush::Solid(kRed);
    apBufferGraph->DrawString(u"u", "Arial", 8.0f, brush, xe + 4, rect.bottom - 39);
    apBufferGraph->DrawString(u"v", "Arial", 8.0f, brush, rect.left + 11, yt - 16);
    apBufferGraph->DrawString(Widen(label), "Arial", 8.0f, brush, rect.left + 10, rect.bottom - 23);
    return true;
}

bool CDrawLegend::DrawWriteFieldImageLegend(DrawSurface* dc, const SurfaceRect& rect, uint32_t logicalWindowSize,
                                            const CalculateLegendSizeFunc& calculate)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (dc == nullptr) {
        log->Write(LOG_ERROR, "CDrawLegend::DrawWriteFieldImageLegend DC Is nullptr!");
        return false;
    }
    if (!calculate) {
        log->Write(LOG_ERROR, "CDrawLegend::DrawWriteFieldImageLegend CalculateLegendSizeFunc Is nullptr!");
        return false;
    }
    // Checked before the proposal is asked for, which may divide by the size.
    if (logicalWindowSize == 0) {
        log->Write(LOG_ERROR, "CDrawLegend::CalculateWriteFieldImageLegend LogicWindowSize Is 0!");
        log->Write(LOG_ERROR, "CDrawLegend::DrawWriteFieldImageLegend CalculateWriteFieldImageLegend Failed!");
        return false;
    }
    double length = calculate(dc, rect, logicalWindowSize);
    const std::string label = FormatLegendLength(length);
    const int b = BarPixels((static_cast<double>(rect.bottom) - rect.top + 1.0) * length / logicalWindowSize);
    // From here on positions count from the surface's origin, and the rectangle contributes only
    // its height.
    const int h = rect.bottom - rect.top;
    const int y0 = h - 30;
    const int xe = b + 14;
    const int yt = y0 - b + 1;
    // The caller's pen is kept so that it can be selected again after the last text.
    const SurfacePen previous = dc->SelectPen({kRed, 1.0f, 0});
    dc->MoveTo(15, y0);
    dc->LineTo(xe, y0);
    dc->MoveTo(xe, h - 33);
    dc->LineTo(xe, h - 27);
    dc->MoveTo(15, y0);
    dc->LineTo(15, yt);
    dc->MoveTo(12, yt);
    dc->LineTo(18, yt);
    dc->SetTextColor(kRed);
    dc->SetBackgroundTransparent(true);
    dc->TextOut(b + 18, h - 39, u"u");
    dc->TextOut(11, yt - 16, u"v");
    dc->TextOut(10, h - 23, Widen(label));
    dc->SelectPen(previous);
    return true;
}

}  // namespace Travine
