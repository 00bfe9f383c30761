#pragma once
// CTravineSEMInterface: the SEM panel's door to the SEM control (magnification and field-size
// combinations, the current one, and the alignment values they give the scan-field adjustment
// and the exposure parameters). Stateless; every operation forwards to CSEMControl, which
// keeps the combinations in the exposure database and tells its listener of every change.

#include "exposure/SEMControl.h"

#include <cstdint>
#include <memory>

namespace Travine {

class CTravineSEMInterface {
public:
    static CTravineSEMInterface* GetInstance();

    // Reloads the combinations and sends the alignment values (main, then sub); false when the
    // reload failed.
    bool UpdateSEMAlignment();
    SEMParam* ReadSEMParam(SEMParam* out);
    // Makes the combination at the index current: 1 done, 0 refused.
    int SetSEMParam(int32_t index);
    // Sizes in nanometres. False for a value of 0 or a combination that exists already.
    bool AddScaleSizeGroup(int32_t mainSize, int32_t subSize, int32_t magnification);
    // Rewrites the current combination; false for a value of 0 or another group's combination.
    bool EditScaleSizeGroup(int32_t mainSize, int32_t subSize, int32_t magnification);
    // 1 deleted, 0 refused (an index outside the list, the last remaining group).
    int DeleteScaleSizeGroup(int32_t index);
    void SetTravineSEMUIEvent(std::shared_ptr<ITravineSEMUIEvent> listener);
};

}  // namespace Travine
