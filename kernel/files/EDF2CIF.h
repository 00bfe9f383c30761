#pragma once
// CEDF2CIF turns one EDF exposure file into a CIF text file beside it (same name, extension
// .cif): one symbol (DS 1 2 40, units of 0.5 nm) with one command per EDF shape record, in
// file order. The CIF file appears only when the whole EDF file was converted. One object per
// export; messages go to the kernel log at error level.

#include "files/EdfFormat.h"
#include "files/ReadEDF.h"
#include "savefile/OutputFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

class CEDF2CIF {
public:
    // Converts the EDF file at path (extension .edf in any case). True when every TX was
    // converted and the CIF file was written.
    bool EDF2CIF(const std::string& path);
    // Why the last EDF2CIF could not write the CIF file, for the user ("磁盘空间不足"); empty
    // when it succeeded or the disk was not the cause.
    const std::string& GetSaveFailure() const { return m_strSaveFailure; }

    double GetScale() const { return m_dScale; }

private:
    bool IDModuleDeal();
    // The records of the TX of entry index up to its end (CReadEDF::ReadRecord checks them).
    bool TXElementDeal(size_t index);

    // One output line per record, from its words (after the flag; for a path or a polygon the
    // point count first). Only the ring can fail (no outline).
    bool RectangleDeal(const uint16_t* w);
    bool TrapezoidXDeal(const uint16_t* w);
    bool TrapezoidYDeal(const uint16_t* w);
    bool PathDeal(const uint16_t* w);
    bool DotDeal(const uint16_t* w);
    bool TorusDeal(const uint16_t* w);
    bool CircleDeal(const uint16_t* w);
    bool ThreePointDeal(const uint16_t* w);
    bool LineDeal(const uint16_t* w);
    bool PolygonDeal(const uint16_t* w);

    int64_t Length(uint16_t word) const;
    int32_t X(uint16_t word) const;
    int32_t Y(uint16_t word) const;
    void Emit(char letter);
    void Item(int64_t value);
    void Point(int32_t x, int32_t y);
    void EndLine();
    void FlushText(bool force);

    double m_dScale = 1.0;         // output units (0.5 nm) per DAC step
    uint32_t m_uiDotSize = 200;    // dot diameter and line width, output units
    EdfIdModule m_idModule;
    std::vector<uint32_t> m_table;  // the TX offsets
    EdfTxFixed m_txFixed;
    int32_t m_iXOffset = 0;        // doubled TX origin
    int32_t m_iYOffset = 0;

    CReadEDF m_reader;
    std::string m_strPath;
    std::string m_text;            // output waiting to be written
    COutputFile* m_pOut = nullptr;
    std::string m_strSaveFailure;
};

}  // namespace Travine
