#pragma once
// CSEMControl: the magnification combinations of the electron column. Each combination is a
// magnification with the main and the sub writing-field size that go with it; one of them is
// current. The list lives in the exposure database (t_sem_field_combo); this object keeps a
// copy, lets the user interface add, edit, delete and select combinations, and makes the
// current combination's field sizes the write-field sizes of the scan-field adjustment and of
// the exposure parameters. An empty table is filled once from the older settings files
// <program folder>/System/SEM_MAIN.ini and SEM_SUB.ini, or else with (20, 200000, 10000).
//
// Sizes are integer nanometres (the scan-field adjustment gets micrometres). Sizes and
// magnifications of 0 or less are refused.
//
// Calls come from the GUI thread, the mark-field loading and the start-up; the kept list is
// read and written under its own mutex, each access separately. UpdateSEMParamEvent runs on
// the caller's thread after every change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Travine {

class CExposureControl;
class CPGNetwork;
class CScanFieldAdjust;
class CSystemConfig;

// One combination as the kernel keeps it. WriteFieldSize equals SubWriteFieldSize in the kept
// list and stands in for a size of 0 (old files and mark-field files carry only it).
struct SEMItem {
    int64_t id = -1;  // the table row's id; -1 for an entry of an old settings file
    int32_t WriteFieldSize = 0;
    int32_t MainWriteFieldSize = 0;
    int32_t SubWriteFieldSize = 0;
    int32_t Magnification = 0;

    bool operator==(const SEMItem&) const = default;
};

// The copy handed to the user interface.
struct SEMParam {
    int32_t m_iCursorNumber = -1;  // index of the current combination, -1 for none
    std::vector<SEMItem> m_SEMItemArray;
};

class ITravineSEMUIEvent {
public:
    virtual ~ITravineSEMUIEvent() = default;
    // The list or the current combination changed.
    virtual void UpdateSEMParamEvent() {}
};

class CSEMControl {
public:
    // The process-wide SEM control over the process-wide settings, link, scan-field adjustment
    // and exposure control.
    static CSEMControl* GetInstance();

    // A SEM control over the given objects (tests); they must outlive it.
    CSEMControl(CSystemConfig* config, CPGNetwork* link, CScanFieldAdjust* adjust, CExposureControl* exposure);
    CSEMControl(const CSEMControl&) = delete;
    CSEMControl& operator=(const CSEMControl&) = delete;

    // Replaces the listener (null removes it).
    void SetSEMUIEvent(std::shared_ptr<ITravineSEMUIEvent> listener);

    SEMParam GetSEMInfo() const;
    // Reloads the list, then sets the main and the sub field size from the current combination.
    // False only when the reload failed.
    bool LoadSEMSetting();
    // Adds a combination (current when the table was empty). False for a size or magnification
    // of 0 or less, an existing combination or a failed insert.
    bool AddCombination(int32_t mainSize, int32_t subSize, int32_t magnification);
    // Rewrites the current combination. False for values of 0 or less, no current combination,
    // values that another combination has, or a failed update.
    bool EditCurrentCombination(int32_t mainSize, int32_t subSize, int32_t magnification);
    // Deletes a combination; the last one cannot be deleted. Deleting the current one makes the
    // next (or, for the last index, the first) current.
    bool DeleteCombination(int32_t index);
    bool SetCurrentCombination(int32_t index);
    // Makes the combination of a mark-field file current, adding it when it is new. An item
    // with a magnification or size of 0 or less (after the WriteFieldSize fallback) is ignored.
    void ApplySEMInfo(const SEMItem& item);
    // Sets the scan-field size of that field type (true main) from the current combination and
    // updates the exposure parameters. Logs and changes nothing when there is no usable size.
    void UpdateAlignmentParam(bool mainField);
    // The SEM external-scan switch frame 0x6200/0xA002 (P0 0xB003 when [SEM] SEMExtern is on,
    // else 0xB002), only while [ServerInfo] OpenNetworkModel is on. The result of the queueing;
    // true when the network is off and nothing was sent.
    bool SendSEMExtern();
    // Reads the table into the kept list, filling an empty table first. Always true.
    bool ReloadSEMSetting();
    // Reads SEM_MAIN.ini (true) or SEM_SUB.ini: the current index and the entries (id -1, the
    // three sizes all the file's size in nanometres). False when the file cannot be read or a
    // "Mag" line ends before its first number.
    bool ReadLegacySEMSetting(bool mainField, int32_t& currentIndex, std::vector<SEMItem>& items);

private:
    std::shared_ptr<ITravineSEMUIEvent> Listener() const;
    void NotifyChanged();
    void UpdateBothAlignments();
    bool MigrateLegacySEMSetting();

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
    CScanFieldAdjust* m_pAdjust;
    CExposureControl* m_pExposure;
    mutable std::mutex m_listenerMutex;
    std::shared_ptr<ITravineSEMUIEvent> m_listener;
    mutable std::mutex m_mutex;
    SEMParam m_info;
};

}  // namespace Travine
