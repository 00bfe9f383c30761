#pragma once
// The design database's count record and item kind as Qt meta types, so that tree items and
// queued signals can carry them ("Travine::STRUCT_DATA_BASE_STATISTICS_INFO",
// "Travine::ENUM_DATA_BASE_STRUCT_TYPE"). RegisterDatabaseMetaTypes makes the names known to
// QMetaType::fromName; it is called by the design database window and may be called again.

#include "files/DataBaseRecords.h"

#include <QMetaType>

Q_DECLARE_METATYPE(Travine::STRUCT_DATA_BASE_STATISTICS_INFO)
Q_DECLARE_METATYPE(Travine::ENUM_DATA_BASE_STRUCT_TYPE)
Q_DECLARE_METATYPE(Travine::DataBaseMasterStructRecord)

void RegisterDatabaseMetaTypes();
