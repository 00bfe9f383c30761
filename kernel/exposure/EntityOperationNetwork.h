#pragma once
// The exposure side of the editor's documents: the pattern-generator link, the beam-blanker
// and SEM switch requests, and the write-field size of the field grid. The editor library sits
// below this one and declares what it needs as interfaces (IEntityOperationNetwork,
// IWriteFieldSizeSource); the objects here implement them over a given link, scan-field
// adjustment and SEM control, and InstallEntityOperationServices hands them to the editor.
//
// Threads: the switch requests are sent from the caller's thread (sending only queues); the
// replies and the link-lost notification reach the document registry on the link's dispatch
// thread. The write-field size is read on any thread.

#include "editor/DrawField.h"
#include "editor/EntityOperationMgr.h"
#include "exposure/PGNetworkEvent.h"

#include <atomic>
#include <memory>

namespace Travine {

class CPGNetwork;
class CScanFieldAdjust;
class CSEMControl;
class CSystemConfig;

class CEntityOperationNetwork : public IEntityOperationNetwork, private IPGNetworkEvent {
public:
    // Every object given must outlive this one; the registry receives the replies. The
    // registry keeps the switch flags in the process-wide settings, so outside tests the
    // settings given here are those too (the flags decide what a request asks for).
    CEntityOperationNetwork(CSystemConfig* config, CPGNetwork* link, CScanFieldAdjust* adjust, CSEMControl* sem,
                            CEntityOperationMgr* registry);
    // Unregisters from the link, so no reply reaches the registry afterwards.
    ~CEntityOperationNetwork() override;
    CEntityOperationNetwork(const CEntityOperationNetwork&) = delete;
    CEntityOperationNetwork& operator=(const CEntityOperationNetwork&) = delete;

    // Routes (1, 1), (0x6301, 0xA001) and (0x6301, 0xA002) to the registry's CommonResponse,
    // replacing any earlier listener of those pairs; stops doing so.
    void RegisterReplies() override;
    void UnregisterReplies() override;
    // True only when the switch frame was queued: false, with nothing sent, while
    // [ServerInfo] OpenNetworkModel is off or when the link refused the frame.
    bool SendBeamBlankerSwitch() override;
    bool SendSEMExternSwitch() override;

private:
    void CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result) override;
    bool NetworkOn() const;

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
    CScanFieldAdjust* m_pAdjust;
    CSEMControl* m_pSEM;
    CEntityOperationMgr* m_pRegistry;
    std::atomic<bool> m_bRegistered{false};
};

// The write-field size of the scan-field parameter set the adjustment currently holds.
class CScanFieldWriteFieldSize : public IWriteFieldSizeSource {
public:
    // The adjustment must outlive this object.
    explicit CScanFieldWriteFieldSize(CScanFieldAdjust* adjust) : m_pAdjust(adjust) {}
    double GetWriteFieldSize() const override;

private:
    CScanFieldAdjust* m_pAdjust;
};

// Installs both with the editor's setters (the network over the given registry, the kernel's
// CEntityOperationMgr::GetInstance when null) and returns the network; the registry's Init
// then registers for the replies. Null arguments for link, adjustment and SEM control remove
// both instead (returns null).
std::shared_ptr<CEntityOperationNetwork> InstallEntityOperationServices(CSystemConfig* config, CPGNetwork* link,
                                                                        CScanFieldAdjust* adjust, CSEMControl* sem,
                                                                        CEntityOperationMgr* registry = nullptr);

}  // namespace Travine
