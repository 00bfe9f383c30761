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

    // Starts the managers; returns a TravineInitCode. A step that fails or throws ends the
    // start-up with its code; nothing started before it is undone.
    uint16_t Init();
    // Connects, shakes hands with and starts the pattern-generator link, then sends the
    // beam-blanker delays. True when the link is ready or switched off ([ServerInfo]
    // OpenNetworkModel).
    bool InitNetworkModel();
    // Releases every manager (each step runs whether or not its manager was started), removes
    // the installed services and closes the link.
    void UnInit();

    // Test-only: the step of the given code fails (or throws) without running its manager;
    // InitStepFault::None clears it. One fault at a time; production code never calls it.
    static void SetInitStepFaultForTesting(uint16_t code, InitStepFault fault);
};

}  // namespace Travine
