#include "imaging/WriteFieldImageDraw.h"

#include "Common/Log/KernelLog.h"

#include <DrawSurface.h>

#include <algorithm>

namespace Travine {

namespace {

using platform::SurfaceBrush;

constexpr uint32_t kLightGrey = 0xFFC0C0C0;
constexpr uint32_t kBlack = 0xFF000000;

}  // namespace

CWriteFieldImageDraw::CWriteFieldImageDraw() = default;
CWriteFieldImageDraw::~CWriteFieldImageDraw() = default;

bool CWriteFieldImageDraw::Init(int n)
{
    if (n < 2) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::Init Size Refused! Size:%d", n);
        return false;
    }
    if (m_iSize == n && IsReady())
        return true;
    auto scan = std::make_unique<DrawSurface>(n, n);
    auto image = std::make_unique<DrawSurface>(n, n);
    if (!scan->IsValid() || !image->IsValid()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::Init CreateCompatibleDC Failed! Size:%d", n);
        return false;
    }
    scan->Clear(kBlack);
    image->Clear(kLightGrey);
    m_scan = std::move(scan);
    m_image = std::move(image);
    m_iSize = n;
    return true;
}

bool CWriteFieldImageDraw::EraseBackground(DrawSurface* surface, int left, int top, int right, int bottom)
{
    if (!surface) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::EraseBackground DC Is nullptr!");
        return false;
    }
    surface->FillRectangle(SurfaceBrush::Solid(kLightGrey), left, top, right - left, bottom - top);
    return true;
}

void CWriteFieldImageDraw::ClearWriteFieldImage()
{
    if (m_image)
        m_image->Clear(kBlack);
}

bool CWriteFieldImageDraw::DrawScanLine(const std::vector<STRUCT_SCAN_LINE>& lines, bool invert)
{
    if (!m_scan) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawScanLine m_hScanDC Is nullptr!");
        return false;
    }
    const int n = m_iSize;
    const int rows = std::min<int>(int(lines.size()), n);
    for (int r = 0; r < rows; ++r) {
        const std::vector<uint16_t>& values = lines[size_t(r)].Values;
        const int count = std::min<int>(int(values.size()), n);
        for (int i = 0; i < count; ++i) {
            const uint32_t g = uint32_t(invert ? 255 - values[size_t(i)] : values[size_t(i)]) & 0xFFu;
            m_scan->SetPixel(i, n - r - 1, 0xFF000000u | (g << 16) | (g << 8) | g);
        }
    }
    return true;
}

void CWriteFieldImageDraw::DrawCollectionDisplayArray(DrawSurface* destination, const DrawSurface* source)
{
    if (!destination) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCollectionDisplayArray DstDC Is nullptr!");
        return;
    }
    if (!source) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCollectionDisplayArray SrcDC Is nullptr!");
        return;
    }
    const QImage& picture = source->Image();
    destination->DrawImage(picture, 0, 0, picture.width(), picture.height());
}

void CWriteFieldImageDraw::ComposeImagePicture()
{
    DrawCollectionDisplayArray(m_image.get(), m_scan.get());
}

bool CWriteFieldImageDraw::NoScanDrawWriteFieldImage(DrawSurface* target)
{
    if (!target) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::NoScanDrawWriteFieldImage DC Is nullptr!");
        return false;
    }
    DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

void CWriteFieldImageDraw::SetZoom(double x, double y, double width, double height)
{
    m_bZoom = true;
    m_dbZoomX = x, m_dbZoomY = y, m_dbZoomWidth = width, m_dbZoomHeight = height;
}

void CWriteFieldImageDraw::ResetZoom()
{
    m_bZoom = false;
    m_dbZoomX = m_dbZoomY = m_dbZoomWidth = m_dbZoomHeight = 0.0;
}

}  // namespace Travine
