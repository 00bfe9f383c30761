/*
 * Forwards the SEM panel's requests to the one SEM control object and keeps no combination or
 * listener of its own. Indexes and sizes are passed on unchecked, so accepting or refusing them is
 * decided there.
 */
#include "interface/SEMInterface.h"

namespace Travine {
namespace {

CSEMControl* Sem()
{
    return CSEMControl::GetInstance();
}

}  // namespace

CTravineSEMInterface* CTravineSEMInterface::GetInstance()
{
    static CTravineSEMInterface instance;
    return &instance;
}

bool CTravineSEMInterface::UpdateSEMAlignment()
{
    return Sem()->LoadSEMSetting();
}

SEMParam* CTravineSEMInterface::ReadSEMParam(SEMParam* out)
{
    // A null out skips the copy and is returned as null, so a caller can test the result.
    if (out)
        *out = Sem()->GetSEMInfo();
    return out;
}

int CTravineSEMInterface::SetSEMParam(int32_t index)
{
    // The refusal arrives as false and leaves as 0, as in DeleteScaleSizeGroup.
    return Sem()->SetCurrentCombination(index) ? 1 : 0;
}

bool CTravineSEMInterface::AddScaleSizeGroup(int32_t mainSize, int32_t subSize, int32_t magnification)
{
    return Sem()->AddCombination(mainSize, subSize, magnification);
}

bool CTravineSEMInterface::EditScaleSizeGroup(int32_t mainSize, int32_t subSize, int32_t magnification)
{
    return Sem()->EditCurrentCombination(mainSize, subSize, magnification);
}

int CTravineSEMInterface::DeleteScaleSizeGroup(int32_t index)
{
    return Sem()->DeleteCombination(index) ? 1 : 0;
}

void CTravineSEMInterface::SetTravineSEMUIEvent(std::shared_ptr<ITravineSEMUIEvent> listener)
{
    Sem()->SetSEMUIEvent(std::move(listener));
}

}  // namespace Travine
