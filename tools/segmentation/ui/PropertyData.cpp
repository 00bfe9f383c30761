/*
 * Registers both records by name, for queued signals and variants.
 */
#include "PropertyData.h"

void RegisterPropertyTypes() {
    qRegisterMetaType<BasePropertyData>("BasePropertyData");
    qRegisterMetaType<Layer>("Layer");
}
