#pragma once
// CTravineInitInterface: starts and stops the kernel as one unit. The constructor prepares the
// process (settings from System/System.ini, the kernel log, the working folders); Init brings
// the managers up in a fixed order and returns the code of the first step that failed; UnInit
// releases them in a fixed order, whatever Init returned. The managers are process-wide
// singletons; this class only calls their start and release operations and installs the
// services that the lower libraries reach through registration points (the editor's link and
// write-field size, the EDF conversion host, the coordinate correction), removing them again on
// shut-down.
//
// Everything here runs on the GUI thread. Init is called once per process, UnInit once after it.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

// Start-up codes of Init: 0 ready, otherwise the manager whose step failed.
enum TravineInitCode : uint16_t {
    TRAVINE_INIT_OK = 0,
    TRAVINE_INIT_NETWORK = 1,         // pattern-generator link
    TRAVINE_INIT_DATA_FILE = 2,       // CDataFileMgr
    TRAVINE_INIT_DATA_BASE = 3,       // CDataBaseMgr
    TRAVINE_INIT_EDF_TRANS = 4,       // CEDFTransMgr
    TRAVINE_INIT_ENTITY_OPERATION = 5,
    TRAVINE_INIT_EXPOSURE = 6,        // CExposureControl (started last)
    TRAVINE_INIT_STAGE = 7,           // CStageControlMgr
    TRAVINE_INIT_SCAN_FIELD = 8,      // CScanFieldAdjust
    TRAVINE_INIT_MARK_FIELD = 9,      // CMarkFieldMgrImpl
    TRAVINE_INIT_WRITE_FIELD_IMAGE = 10,
};

// Test-only: how the step of one start-up code misbehaves instead of running its manager.
enum class InitStepFault { None, Fail, Throw };

class CTravineInitInterface {
public:
    // Reads <program folder>/System/System.ini, opens the kernel log "Travine" at [Log]
    // LogLevel, writes "----------Log Start----------" and creates the working folders.
    CTravineInitInterface();
    CTravineInitInterface(const CTravineInitInterface&) = delete;
    CTravineInitInterface& operator=(const CTravineInitInterface&) = delete;

    // Creates each missing working folder with its parents; existing ones are kept. A folder
    // that cannot be made (a file standing in its way) is logged and skipped.
    void CreateWorkDirectory();
    // Removes from DataBase, Dest and System what writers that are gone left (savefile/Leftovers.h).
    void RemoveLeftovers();

    // Starts the managers; returns the TravineInitCode of the first step that failed (or
    // threw), 0 when none did. Every step runs whatever an earlier one met: a failed module
    // leaves the others working.
    uint16_t Init();
    // The codes of the steps of the last Init that failed, in start-up order.
    const std::vector<uint16_t>& FailedSteps() const { return m_failed; }
    // What the last Init mended and the user should know of (a damaged design-library index
    // set aside), one text each.
    const std::vector<std::string>& StartUpNotices() const { return m_notices; }
    // Whether the step of the code ran without failing in the last Init (true before any).
    static bool IsStepStarted(uint16_t code);
    // The network is on, and the pattern generator was not up: the link connects once it is.
    static bool IsPatternGeneratorWaiting();
    // Connects, shakes hands with and starts the pattern-generator link, then sends the
    // beam-blanker delays. True when the link is ready, switched off ([ServerInfo]
    // OpenNetworkModel), or left to connect by itself once the pattern generator answers
    // (no connection, no handshake); false for an address that can never connect.
    bool InitNetworkModel();
    // Releases every manager (each step runs whether or not its manager was started), removes
    // the installed services and closes the link.
    void UnInit();

    // Test-only: the step of the given code fails (or throws) without running its manager;
    // InitStepFault::None clears it. One fault at a time; production code never calls it.
    static void SetInitStepFaultForTesting(uint16_t code, InitStepFault fault);

private:
    // The design-library step: a damaged index is set aside and the library starts empty.
    bool InitDataBase();

    std::vector<uint16_t> m_failed;
    std::vector<std::string> m_notices;
};

}  // namespace Travine
