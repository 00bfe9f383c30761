#pragma once
// A drawing surface: a 32-bit premultiplied ARGB QImage and a QPainter open on it for the
// surface's lifetime. It serves both kinds of caller the kernel has: the plain device-context
// calls (select a pen, move-to and line-to, text colour, transparent background, text-out) and
// the richer graphics calls (pens and brushes with alpha, hatches, pies, paths, world
// transforms, strings, stretched bitmaps, PNG encoding).
//
// Drawing rules (where Qt's defaults differ, these hold):
//  - no anti-aliasing unless SetSmoothing(true); pen width 0 (or up to 1) draws one pixel;
//  - DrawLine/DrawLines keep their end pixel; LineTo leaves it out, so a figure drawn twice with
//    RasterOp::Xor restores the image bit for bit and a corner is drawn exactly once;
//  - pie angles are degrees measured clockwise on the screen from +x, positive sweep clockwise;
//  - polygons and two-ellipse paths fill with the alternate (even-odd) rule;
//  - dash styles: 0 solid, 1 dash, 2 dot, 3 dash-dot, 4 dash-dot-dot (pattern lengths in pen
//    widths: dash 3-1, dot 1-1);
//  - hatch styles 0 (horizontal) to 52 (solid diamond) are 8x8 patterns, foreground over
//    background, aligned to the surface origin whatever the world transform;
//  - text is UTF-16 in the family asked for; sizes in points at 96 dots per inch. Text needs a
//    QGuiApplication, which the caller creates; the surface never does.
//
// Failures never throw: a refused or failed call leaves the image untouched and stores a
// non-zero status in LastStatus() (each call that fails overwrites it; success leaves it).
// A surface is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <QImage>
#include <QPointF>
#include <QTransform>

class QPainter;

namespace platform {

// Status codes stored by failing calls (numbered as the graphics library the kernel was written
// against numbers them, so stored statuses compare across builds).
enum SurfaceStatus : uint32_t {
    SurfaceOk = 0,
    SurfaceGenericError = 1,
    SurfaceInvalidParameter = 2,
    SurfaceOutOfMemory = 3,
    SurfaceWrongState = 8,
    SurfaceFileNotFound = 10,
    SurfaceValueOverflow = 11,
    SurfaceAccessDenied = 12,
    SurfaceUnknownImageFormat = 13,
    SurfaceFontFamilyNotFound = 14,
};

// Largest bitmap side accepted anywhere on a surface.
inline constexpr int kMaxBitmapSide = 16384;
// Hatch styles run from 0 to kHatchStyleCount - 1.
inline constexpr int kHatchStyleCount = 53;

// A window rectangle in device pixels (left, top, right, bottom); right and bottom exclusive.
struct SurfaceRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
};

struct SurfacePen {
    uint32_t argb = 0xff000000;
    float width = 1.0f;   // pixels; 0 draws one pixel
    int dashStyle = 0;    // 0 solid, 1 dash, 2 dot, 3 dash-dot, 4 dash-dot-dot
};

struct SurfaceBrush {
    enum class Kind { Solid, Hatch };
    Kind kind = Kind::Solid;
    uint32_t foreground = 0xff000000;   // the solid colour, or the hatch's set pixels
    uint32_t background = 0x00000000;   // the hatch's clear pixels
    int hatchStyle = 0;

    static SurfaceBrush Solid(uint32_t argb) { return {Kind::Solid, argb, 0, 0}; }
    static SurfaceBrush Hatch(int style, uint32_t fore, uint32_t back) { return {Kind::Hatch, fore, back, style}; }
};

enum class RasterOp { Copy, Xor };

// The 8x8 pattern of a hatch style: row r (0 top) is byte r, bit 7 the leftmost pixel. False
// for a style outside 0 to 52 (pattern untouched).
bool GetHatchPattern(int style, uint8_t (&rows)[8]);

class DrawSurface {
public:
    // An owned transparent image of the given size. Sizes of 0 to 16384 per side; others give
    // an invalid surface (IsValid false, status set) on which every call fails.
    DrawSurface(int width, int height);
    // Draws into an image the caller owns (a window's image); it must outlive the surface and
    // be ARGB32 premultiplied (else the surface is invalid).
    explicit DrawSurface(QImage* target);
    ~DrawSurface();
    DrawSurface(const DrawSurface&) = delete;
    DrawSurface& operator=(const DrawSurface&) = delete;

    bool IsValid() const { return m_image != nullptr && m_painter != nullptr; }
    int Width() const;
    int Height() const;
    // The live image. Pixels may be read at any time; take Snapshot() to keep a copy that later
    // drawing does not change.
    const QImage& Image() const;
    QImage Snapshot() const;

    uint32_t LastStatus() const { return m_status; }
    void ClearStatus() { m_status = SurfaceOk; }

    // ---- state ----
    void SetSmoothing(bool on);                 // anti-aliasing of shapes and text
    bool IsSmoothing() const { return m_smoothing; }
    void SetHighQualityInterpolation(bool on);  // smooth (bicubic-like) image scaling
    void SetRasterOp(RasterOp op);
    // World transform (row-vector convention: x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy).
    void SetWorldTransform(const QTransform& transform);
    QTransform WorldTransform() const;
    void ResetWorldTransform();
    void TranslateTransform(double dx, double dy);
    void RotateTransform(double degrees);  // clockwise on the screen, as the y axis points down

    // ---- graphics calls ----
    void Clear(uint32_t argb);
    void DrawLine(const SurfacePen& pen, float x1, float y1, float x2, float y2);
    void DrawLines(const SurfacePen& pen, const QPointF* points, int count);
    void DrawPolygon(const SurfacePen& pen, const QPointF* points, int count);
    void FillPolygon(const SurfaceBrush& brush, const QPointF* points, int count);
    void DrawRectangle(const SurfacePen& pen, int x, int y, int width, int height);
    void FillRectangle(const SurfaceBrush& brush, int x, int y, int width, int height);
    // Many rectangles with one brush in one call (grids of dots).
    void FillRectangles(const SurfaceBrush& brush, const QRect* rects, int count);
    void DrawEllipse(const SurfacePen& pen, int x, int y, int width, int height);
    void FillEllipse(const SurfaceBrush& brush, int x, int y, int width, int height);
    void DrawPie(const SurfacePen& pen, float x, float y, float width, float height, float startDeg, float sweepDeg);
    void FillPie(const SurfaceBrush& brush, float x, float y, float width, float height, float startDeg, float sweepDeg);
    // A path of two closed ellipse figures (inner and outer boxes) filled with the alternate
    // rule, so the area between them is filled and the inner one is a hole.
    void DrawTwoEllipsePath(const SurfacePen& pen, const QRect& first, const QRect& second);
    void FillTwoEllipsePath(const SurfaceBrush& brush, const QRect& first, const QRect& second);
    // Fills the region between two closed outlines (alternate rule) or draws both outlines.
    void FillTwoPolygonPath(const SurfaceBrush& brush, const QPointF* a, int countA, const QPointF* b, int countB);
    // Text with its layout box's top-left at (x, y); a positive width and height clip it to
    // that box. Near (left) alignment. Returns false (status set) when there is no text engine.
    bool DrawString(std::u16string_view text, const std::string& family, float points, const SurfaceBrush& brush,
                    float x, float y, float width = 0.0f, float height = 0.0f);
    // Draws the image stretched into the rectangle, honouring the interpolation mode.
    void DrawImage(const QImage& image, int x, int y, int width, int height);
    // One pixel, written as given (no blending, no transform).
    void SetPixel(int x, int y, uint32_t argb);
    uint32_t Pixel(int x, int y) const;  // 0 outside the image

    // ---- device-context calls ----
    // Selects a pen for MoveTo/LineTo and returns the one selected before.
    SurfacePen SelectPen(const SurfacePen& pen);
    void MoveTo(int x, int y);
    void LineTo(int x, int y);
    void SetTextColor(uint32_t argb);
    void SetBackgroundTransparent(bool transparent);
    // Text in the surface's current font (SetFont; "Arial" 8 points at first), top-left at (x, y),
    // in the text colour; an opaque background fills the text box with white first.
    void SetFont(const std::string& family, float points);
    void TextOut(int x, int y, std::u16string_view text);

    // ---- images ----
    // Saves the image under the encoder of the MIME type ("image/png", "image/bmp"); the file is
    // written under a temporary name and renamed. False (status set) on failure.
    bool Save(const std::string& utf8Path, const std::string& mimeType) const;
    static bool HasEncoder(const std::string& mimeType);
    // A transparent premultiplied image of the size; null image for sizes beyond 16384 or below 0.
    static QImage CreateBitmap(int width, int height);
    // The image composed over an opaque background colour (what a plain device bitmap shows).
    static QImage FlattenOver(const QImage& image, uint32_t backgroundArgb);

private:
    void Fail(uint32_t status) const { m_status = status; }
    bool Ready() const;
    void ApplyPen(const SurfacePen& pen, bool keepEndPixel);
    void ApplyBrush(const SurfaceBrush& brush);
    // Checks the arguments (status set when they are bad) and the surface, then selects the pen
    // or brush; false when nothing is to be drawn.
    bool BeginPen(const SurfacePen& pen, bool argumentsOk, bool keepEndPixel);
    bool BeginBrush(const SurfaceBrush& brush, bool argumentsOk);
    bool CheckPoints(const QPointF* points, int count, int minimum) const;

    std::unique_ptr<QImage> m_owned;
    QImage* m_image = nullptr;
    std::unique_ptr<QPainter> m_painter;
    mutable uint32_t m_status = SurfaceOk;
    bool m_smoothing = false;
    SurfacePen m_selectedPen;
    QPoint m_current;
    uint32_t m_textColor = 0xff000000;
    bool m_transparentText = false;
    std::string m_fontFamily = "Arial";
    float m_fontPoints = 8.0f;
};

}  // namespace platform
