#pragma once
// CMarkFieldFile: the mark-field file (.mfd): the current mark field with the machine settings
// it was made under, as one compact JSON object of four sections - "SEMInfo" (the current SEM
// combination), "ScanFieldAdjustInfo" (modify and adjust values), "ExposureControlInfo" (the
// exposure parameters) and "MarkFieldInfo" (MarkMode and every point of the list).
//
// Writing builds the whole text first and fails, touching no file, when a section cannot be
// written (no current SEM combination, a number that is not finite); the text goes to a
// temporary file beside the target, which is then renamed over it.
//
// Reading checks all four sections before it applies any, so a file that fails changes
// nothing. A key is taken only when present and of its type (an integer literal is no
// floating-point value); otherwise the field keeps its value. Files above MAX_FILE_BYTES and
// lists above MAX_LIST_ENTRIES are refused. The file's list replaces the whole mark field: its
// marks are built afresh and marks held before are dropped (CMarkFieldInfo::ReplaceUIMarkInfoArray).
//
// The object holds no state beyond the objects it works on; calls come from the GUI thread.

#include <cstdint>
#include <string>

namespace Travine {

class CExposureControl;
class CMarkFieldMgrImpl;
class CScanFieldAdjust;
class CSEMControl;

class CMarkFieldFile {
public:
    static constexpr uint64_t MAX_FILE_BYTES = 64ull * 1024 * 1024;
    static constexpr uint64_t MAX_LIST_ENTRIES = 100000;

    // Null stands for the process-wide object.
    explicit CMarkFieldFile(CMarkFieldMgrImpl* marks = nullptr, CSEMControl* sem = nullptr,
                            CScanFieldAdjust* adjust = nullptr, CExposureControl* exposure = nullptr);

    // *reason (when given): why the file could not be written, for the user ("磁盘空间不足");
    // empty when the text itself could not be made.
    bool WriteMarkFieldFile(const std::string& path, std::string* reason = nullptr);
    bool ReadMarkFieldFile(const std::string& path);

    // The text WriteMarkFieldFile writes; false with a log line when a section fails.
    bool BuildMarkFieldText(const std::string& path, std::string& text);

private:
    CMarkFieldMgrImpl* m_pMarks;
    CSEMControl* m_pSEM;
    CScanFieldAdjust* m_pAdjust;
    CExposureControl* m_pExposure;
};

}  // namespace Travine
