/*
 * Re-emits each slot call as a signal from one function-static object.
 */
#include "DataMgr.h"

#include "ShellSingleton.h"

DataMgr* DataMgr::instance() {
    return GuardedInstance<DataMgr>([] {
        static DataMgr s_bridge;
        return &s_bridge;
    });
}

void DataMgr::recvWriteField() { emit syncWriteField(); }
