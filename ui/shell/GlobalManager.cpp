/*
 * Builds the single GlobalManager when first asked for it.
 */
#include "GlobalManager.h"

#include "ShellSingleton.h"

GlobalManager* GlobalManager::instance() {
    return GuardedInstance<GlobalManager>([] {
        // The lambda sits in a member, so the private constructor is reachable.
        static GlobalManager s_manager;
        return &s_manager;
    });
}
