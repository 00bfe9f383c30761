#pragma once
// CDIB: a BMP file in memory - the info header with its colour table, and the pixel rows,
// bottom-up and padded to 32-bit words - with its own byte reader and writer. Field-image
// files save and load their pictures through it.
//
// ReadFile checks the whole header (BmpHeader) against the stream's length before it takes
// any memory.

#include "files/BmpHeader.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

namespace Travine {

// The colour table of a file with one, as red, green, blue entries (flags 0).
struct DIBPalette {
    struct Entry {
        uint8_t Red = 0, Green = 0, Blue = 0, Flags = 0;
    };
    uint16_t Version = 0x300;
    std::vector<Entry> Entries;
};

class CDIB {
public:
    CDIB() = default;
    ~CDIB() { Reset(); }
    CDIB(const CDIB&) = delete;
    CDIB& operator=(const CDIB&) = delete;

    // A blank image: info header filled, colour table and pixels zeroed.
    bool NewFile(int32_t width, int32_t height, uint16_t bitCount);
    // Reads a whole BMP file. Refused (false, a log line, nothing allocated): anything
    // ParseBmpHeader refuses with a 40-byte info header and bottom-up rows, an edge above
    // maxEdge, and - when expectedWidth is not 0 - a size other than expectedWidth x
    // expectedHeight.
    bool ReadFile(std::istream& in, int32_t maxEdge = INT32_MAX, int32_t expectedWidth = 0, int32_t expectedHeight = 0);
    // The file header, the info header with its colour table and the pixels.
    bool WriteFile(std::ostream& out) const;

    bool ComputePaletteSize(uint16_t bitCount);
    bool ComputeImage();
    // Bytes per pixel row; 0 without a header.
    uint32_t GetLineBit() const;
    void Reset();

    int32_t Width() const;
    int32_t Height() const;
    uint16_t BitCount() const;
    int32_t PaletteSize() const { return m_iPaletteSize; }
    uint32_t ImageSize() const { return m_uiImageSize; }
    const DIBPalette& Palette() const { return m_hPalette; }
    // Row r of the file (0 the bottom row); null without pixels or for a row outside.
    uint8_t* Row(int32_t r);
    const uint8_t* Row(int32_t r) const;

private:
    std::vector<uint8_t> m_pDIBits;
    std::vector<uint8_t> m_pBMPHeader;
    uint8_t* m_pPalette = nullptr;
    DIBPalette m_hPalette;
    uint32_t m_uiImageSize = 0;
    int32_t m_iPaletteSize = 0;
};

}  // namespace Travine
