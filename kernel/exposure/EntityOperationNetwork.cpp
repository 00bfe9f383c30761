/*
 * Connects the editor's document registry to the pattern-generator link. Switch requests go out
 * through the scan-field adjustment and the SEM control, and their replies come back from the link
 * through CommonResponse to the registry. InstallEntityOperationServices builds the network object
 * and the write-field source and gives both to the editor. Replies flow only between
 * RegisterReplies and UnregisterReplies.
 */
#include "exposure/EntityOperationNetwork.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGFrame.h"
#include "exposure/PGNetwork.h"
#include "exposure/SEMControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include <vector>

namespace Travine {

CEntityOperationNetwork::CEntityOperationNetwork(CSystemConfig* config, CPGNetwork* link, CScanFieldAdjust* adjust,
                                                 CSEMControl* sem, CEntityOperationMgr* registry)
    : m_pConfig(config), m_pLink(link), m_pAdjust(adjust), m_pSEM(sem), m_pRegistry(registry)
{
}

CEntityOperationNetwork::~CEntityOperationNetwork()
{
    UnregisterReplies();
}

void CEntityOperationNetwork::RegisterReplies()
{
    if (!m_pLink)
        return;
    // CommonResponse forwards these four pairs without filtering, so the registry sees a reopened
    // link as well as a lost one.
    m_pLink->RegisterNetworkEvent(this, {{uint16_t(PG_LINK_LOST_CMD), uint16_t(PG_LINK_LOST_SUBCMD)},
                                         {uint16_t(PG_LINK_LOST_CMD), uint16_t(PG_LINK_REOPENED_SUBCMD)},
                                         {uint16_t(PG_REPLY_EXPOSURE), uint16_t(PG_SUB_BEAM_BLANKER_SWITCH)},
                                         {uint16_t(PG_REPLY_EXPOSURE), uint16_t(PG_SUB_SEM_EXTERN)}});
    m_bRegistered = true;
}

void CEntityOperationNetwork::UnregisterReplies()
{
    // The exchange lets only one caller see true, so the destructor does nothing more after an
    // explicit UnregisterReplies, even if two threads get here together.
    if (m_pLink && m_bRegistered.exchange(false))
        m_pLink->UnregisterNetworkEvent(this);
}

bool CEntityOperationNetwork::NetworkOn() const
{
    return m_pConfig && m_pConfig->GetBaseSetting()->OpenNetworkModel;
}

// The adjustment and the SEM control report success when the network is off and nothing
// left; the registry must only wait for a reply to a frame that was really queued.
bool CEntityOperationNetwork::SendBeamBlankerSwitch()
{
    // NetworkOn must come first: it turns the "success" of an offline send into false before the
    // adjustment is asked.
    return NetworkOn() && m_pAdjust && m_pAdjust->SendBeamBlankerSwitch();
}

bool CEntityOperationNetwork::SendSEMExternSwitch()
{
    return NetworkOn() && m_pSEM && m_pSEM->SendSEMExtern();
}

void CEntityOperationNetwork::CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result)
{
    // The cast keeps the bit pattern, so a value of -1 reaches the registry as 0xFFFFFFFF.
    if (m_pRegistry)
        m_pRegistry->CommonResponse(cmd, subCmd, static_cast<uint32_t>(value), result);
}

double CScanFieldWriteFieldSize::GetWriteFieldSize() const
{
    // m_pAdjust is used unchecked; InstallEntityOperationServices creates this object only after
    // testing the pointer for null.
    return double(m_pAdjust->GetScanFieldAdjustInfo().GetAdjustParam().WriteFieldSize);
}

std::shared_ptr<CEntityOperationNetwork> InstallEntityOperationServices(CSystemConfig* config, CPGNetwork* link,
                                                                        CScanFieldAdjust* adjust, CSEMControl* sem,
                                                                        CEntityOperationMgr* registry)
{
    // A missing config also removes both services. A missing registry does not, because it has a
    // default below.
    if (!config || !link || !adjust || !sem) {
        SetEntityOperationNetwork(nullptr);
        SetWriteFieldSizeSource(nullptr);
        return nullptr;
    }
    auto network = std::make_shared<CEntityOperationNetwork>(
        config, link, adjust, sem, registry ? registry : CEntityOperationMgr::GetInstance());
    SetEntityOperationNetwork(network);
    SetWriteFieldSizeSource(std::make_shared<CScanFieldWriteFieldSize>(adjust));
    return network;
}

}  // namespace Travine
