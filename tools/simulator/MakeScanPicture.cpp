// mockrig_scan_picture OUTPUT: draws mockrig's default scan picture into OUTPUT (the build puts
// it beside the program as "scan.bmp", which the window loads at start). A 256 x 256 24-bit BMP:
// four white crosses (grey 255) in the middles of the picture's quarters, on the grey of the
// specimen's blank tiles (230), so the mosaic reads as one specimen with marks. The calibration's
// mark recognition looks for marks brighter than their ground; a scan shows whole crosses
// wherever it cuts the picture into quarters, as the sub-field scan at the stage's start
// position does (its centre lies on a tile corner).
//
// The bytes are written one by one (little-endian header, rows bottom-up, each padded to four
// bytes), so the file is the same on every machine. Exit code 0 when the file was written.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kSide = 256;
constexpr uint8_t kGround = 230;  // as the blank tiles between the pictures
constexpr uint8_t kMark = 255;
constexpr int kArm = 24;    // half the length of a bar, pixels
constexpr int kHalfBar = 3;  // half the width of a bar (a bar is 7 pixels wide)
constexpr int kCentres[4][2] = {{64, 64}, {192, 64}, {64, 192}, {192, 192}};

void PutU16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    PutU16(out, v & 0xFFFF);
    PutU16(out, v >> 16);
}

// Grey of the picture's pixel (x to the right, y downwards from the top-left corner).
uint8_t Grey(int x, int y)
{
    for (const auto& c : kCentres) {
        const int dx = x - c[0], dy = y - c[1];
        const bool horizontal = dx >= -kArm && dx <= kArm && dy >= -kHalfBar && dy <= kHalfBar;
        const bool vertical = dy >= -kArm && dy <= kArm && dx >= -kHalfBar && dx <= kHalfBar;
        if (horizontal || vertical)
            return kMark;
    }
    return kGround;
}

std::vector<uint8_t> Picture()
{
    const uint32_t stride = (kSide * 3 + 3) / 4 * 4;
    const uint32_t pixels = stride * kSide;
    std::vector<uint8_t> out;
    out.reserve(54 + pixels);
    out.push_back('B');
    out.push_back('M');
    PutU32(out, 54 + pixels);  // file size
    PutU32(out, 0);            // reserved
    PutU32(out, 54);           // offset of the pixels
    PutU32(out, 40);           // BITMAPINFOHEADER
    PutU32(out, kSide);        // width
    PutU32(out, kSide);        // height: positive, rows bottom-up
    PutU16(out, 1);            // planes
    PutU16(out, 24);           // bits per pixel
    PutU32(out, 0);            // no compression
    PutU32(out, pixels);
    PutU32(out, 2835);         // 72 dpi
    PutU32(out, 2835);
    PutU32(out, 0);
    PutU32(out, 0);
    for (int row = kSide - 1; row >= 0; --row) {
        for (int x = 0; x < kSide; ++x)
            out.insert(out.end(), 3, Grey(x, row));
        out.insert(out.end(), stride - kSide * 3, 0);
    }
    return out;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> bytes = Picture();
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
