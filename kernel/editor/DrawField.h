#pragma once
// The field grid of a cell view: a blue frame along the cell's extents and dashed black lines
// one write field apart inside it. The write-field size comes from the scan-field adjustment,
// a higher library, through a source installed here; without one it is 100 micrometres.

#include "editor/EntityDrawFactory.h"

#include <memory>

namespace Travine {

// Answers the write-field size of the current scan-field parameter set, in micrometres.
class IWriteFieldSizeSource {
public:
    virtual ~IWriteFieldSizeSource() = default;
    virtual double GetWriteFieldSize() const = 0;
};

// Installs the source (null removes it). Thread-safe; the source is held until replaced.
void SetWriteFieldSizeSource(std::shared_ptr<IWriteFieldSizeSource> source);
// The current write-field size in micrometres (100 without a source).
double GetCurrentWriteFieldSize();

class CDrawField {
public:
    // Division lines closer than this many pixels are left out (the frame stays).
    static constexpr double kMinLineSpacing = 2.0;

    // Frame and division lines for the cell's extents (measured on a copy without history).
    // A missing cell is logged; a field size of 0 or less draws the frame only.
    static void Draw(DrawSurface* dc, const SurfaceRect& rect, uint32_t cellHandle, DrawSurface* apBufferGraph,
                     const CCoordinateTrans* trans, CEntityDataMgr* dataMgr);
};

}  // namespace Travine
