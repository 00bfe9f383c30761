/*
 * Converts the modules of an EDF file between host-order structs and big-endian bytes, and
 * classifies, prints and checks the shape records that follow them. Each encoder has a decoder
 * using the same byte offsets, so a change to one side must be made on the other. The record
 * helpers are keyed by the flag word and must agree on how many words a flag brings. Nothing here
 * keeps state.
 */
#include "files/EdfFormat.h"

#include <cstring>
#include <filesystem>

namespace Travine {

void EdfEncodeIdModule(const EdfIdModule& m, uint8_t out[EDF_ID_MODULE_SIZE])
{
    // The fields leave gaps (bytes 26 to 37, 52 to 67, 84 to 87, 92 to 129 and 138 to 255) that
    // would otherwise carry whatever the caller's buffer held.
    std::memset(out, 0, EDF_ID_MODULE_SIZE);
    PutU16BE(out + 0, m.Magic);
    // Copied at full width because a 24-character name has no terminator; string functions on Name
    // could run past it.
    std::memcpy(out + 2, m.Name, sizeof(m.Name));
    std::memcpy(out + 38, m.Date, sizeof(m.Date));
    PutU16BE(out + 48, m.Version);
    PutU16BE(out + 50, m.BlockCount);
    PutU32BE(out + 68, static_cast<uint32_t>(m.MainFieldSizeX));
    PutU32BE(out + 72, static_cast<uint32_t>(m.MainFieldSizeY));
    PutU32BE(out + 76, static_cast<uint32_t>(m.SubFieldSizeX));
    PutU32BE(out + 80, static_cast<uint32_t>(m.SubFieldSizeY));
    PutU16BE(out + 88, m.Reserved88);
    PutU16BE(out + 90, m.Reserved90);
    PutU16BE(out + 130, m.Fixed130);
    PutU16BE(out + 132, m.SubFieldsX);
    PutU16BE(out + 134, m.SubFieldsY);
    PutU16BE(out + 136, m.TxCount);
}

EdfIdModule EdfDecodeIdModule(const uint8_t in[EDF_ID_MODULE_SIZE])
{
    EdfIdModule m;
    // Magic and Version come back as read, without a check, so the caller has to compare them.
    m.Magic = GetU16BE(in + 0);
    std::memcpy(m.Name, in + 2, sizeof(m.Name));
    std::memcpy(m.Date, in + 38, sizeof(m.Date));
    m.Version = GetU16BE(in + 48);
    m.BlockCount = GetU16BE(in + 50);
    m.MainFieldSizeX = static_cast<int32_t>(GetU32BE(in + 68));
    m.MainFieldSizeY = static_cast<int32_t>(GetU32BE(in + 72));
    m.SubFieldSizeX = static_cast<int32_t>(GetU32BE(in + 76));
    m.SubFieldSizeY = static_cast<int32_t>(GetU32BE(in + 80));
    m.Reserved88 = GetU16BE(in + 88);
    m.Reserved90 = GetU16BE(in + 90);
    m.Fixed130 = GetU16BE(in + 130);
    m.SubFieldsX = GetU16BE(in + 132);
    m.SubFieldsY = GetU16BE(in + 134);
    m.TxCount = GetU16BE(in + 136);
    return m;
}

// The seven fields cover all 20 bytes, so no clearing is needed first.
void EdfEncodeTxFixed(const EdfTxFixed& m, uint8_t out[EDF_TX_FIXED_SIZE])
{
    PutU16BE(out + 0, m.Magic);
    PutU16BE(out + 2, m.Reserved2);
    PutU16BE(out + 4, m.Index);
    PutU32BE(out + 6, m.ShapeCount);
    PutU16BE(out + 10, m.Fixed10);
    // The cast keeps the two's complement bits, so -1000 is stored as FFFFFC18 and the decoder's
    // cast back restores it.
    PutU32BE(out + 12, static_cast<uint32_t>(m.OriginX));
    PutU32BE(out + 16, static_cast<uint32_t>(m.OriginY));
}

EdfTxFixed EdfDecodeTxFixed(const uint8_t in[EDF_TX_FIXED_SIZE])
{
    EdfTxFixed m;
    m.Magic = GetU16BE(in + 0);
    m.Reserved2 = GetU16BE(in + 2);
    m.Index = GetU16BE(in + 4);
    m.ShapeCount = GetU32BE(in + 6);
    m.Fixed10 = GetU16BE(in + 10);
    m.OriginX = static_cast<int32_t>(GetU32BE(in + 12));
    m.OriginY = static_cast<int32_t>(GetU32BE(in + 16));
    return m;
}

int EdfRecordWordCount(uint16_t flag)
{
    // A reader steps over a flag plus this many words: a rectangle takes 5 words, 10 bytes.
    switch (flag) {
    case EDF_RECTANGLE_FLAG: return 4;
    case EDF_TRAPEZOID_X_FLAG: return 6;
    case EDF_TRAPEZOID_Y_FLAG: return 6;
    case EDF_DOT_FLAG: return 2;
    case EDF_TORUS_FLAG: return 4;
    case EDF_CIRCLE_FLAG: return 4;
    case EDF_THREE_POINT_FLAG: return 6;
    case EDF_LINE_FLAG: return 5;
    case EDF_DOSE_FLAG: return 1;
    case EDF_TX_END_FLAG: return 0;
    // Path and polygon land here too although EdfFlagName knows them, so -1 alone does not mean an
    // unknown flag. Test for it before using the result as a length.
    default: return -1;
    }
}

const char* EdfFlagName(uint16_t flag)
{
    switch (flag) {
    case EDF_RECTANGLE_FLAG: return "EDF_RECTANGLE_FLAG";
    case EDF_TRAPEZOID_X_FLAG: return "EDF_TRAPEZOID_X_FLAG";
    case EDF_TRAPEZOID_Y_FLAG: return "EDF_TRAPEZOID_Y_FLAG";
    case EDF_PATH_FLAG: return "EDF_PATH_FLAG";
    case EDF_DOT_FLAG: return "EDF_DOT_FLAG";
    case EDF_TORUS_FLAG: return "EDF_TORUS_FLAG";
    case EDF_CIRCLE_FLAG: return "EDF_CIRCLE_FLAG";
    case EDF_THREE_POINT_FLAG: return "EDF_THREE_POINT_FLAG";
    case EDF_LINE_FLAG: return "EDF_LINE_FLAG";
    case EDF_POLYGON_FLAG: return "EDF_POLYGON_FLAG";
    case EDF_DOSE_FLAG: return "EDF_DOSE_FLAG";
    case EDF_TX_END_FLAG: return "EDF_TX_END_FLAG";
    default: return "";
    }
}

std::string EdfRecordToText(uint16_t flag, const uint16_t* words)
{
    static const char* const kDot[] = {"[DotX:", "DotY:"};
    static const char* const kLine[] = {"[StartX:", "StartY:", "EndX:", "EndY:", "Z:"};
    static const char* const kRect[] = {"[X1:", "Y1:", "X2:", "Y2:"};
    static const char* const kCircle[] = {"[CenterX:", "CenterY:", "Radius1:", "Radius2:"};
    static const char* const kTorus[] = {"[CenterX:", "CenterY:", "InsideRadisu:", "OutsideRadisu:"};
    static const char* const kTrapezoid[] = {"[X1:", "Y1:", "X:", "Y:", "X2:", "Y2:"};
    const char* const* labels = nullptr;
    int count = 0;
    // Each count must equal both its label table's length and EdfRecordWordCount for the flag, or
    // the loop reads past an array.
    switch (flag) {
    case EDF_DOT_FLAG: labels = kDot; count = 2; break;
    case EDF_LINE_FLAG: labels = kLine; count = 5; break;
    case EDF_RECTANGLE_FLAG: labels = kRect; count = 4; break;
    case EDF_CIRCLE_FLAG: labels = kCircle; count = 4; break;
    case EDF_TORUS_FLAG: labels = kTorus; count = 4; break;
    case EDF_TRAPEZOID_X_FLAG:
    case EDF_TRAPEZOID_Y_FLAG: labels = kTrapezoid; count = 6; break;
    default: return std::string();
    }
    std::string text;
    // The first label brings the opening bracket: rectangle words 0, 0, 65535, 100 give
    // "[X1:0,Y1:0,X2:65535,Y2:100]".
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += labels[i];
        text += std::to_string(words[i]);
    }
    text += ']';
    return text;
}

const char* EdfRecordFault(uint16_t flag, const uint16_t* words)
{
    // The flag is tested first because shorter records, such as a dot with 2 words, have no
    // words[2] or words[3].
    if (flag == EDF_CIRCLE_FLAG && words[2] != words[3])
        return "圆的两个半径不同";
    return nullptr;
}

bool HasEdfExtension(const std::string& path)
{
    // A file named just ".edf" has an empty extension under std::filesystem and is therefore not
    // matched.
    std::string ext = std::filesystem::path(path).extension().string();
    if (ext.size() != 4 || ext[0] != '.')
        return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower(ext[1]) == 'e' && lower(ext[2]) == 'd' && lower(ext[3]) == 'f';
}

std::string ReplaceFileExtension(const std::string& path, const std::string& extension)
{
    std::filesystem::path p(path);
    // Only the last extension changes: "a.b/x.1.edf" with ".cif" becomes "a.b/x.1.cif". A name
    // without one gets it appended.
    p.replace_extension(extension);
    return p.string();
}

}  // namespace Travine
