#pragma once
// One row of t_config: one setting addressed by (domain, module, key); the value is text (JSON
// in every row the system writes). An address has at most one row ("unique_key").

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>
#include <string>

namespace Travine {

struct CConfigTable : Orm::RowBase {
    int64_t id = 0;  // assigned by the database
    std::string domain;
    std::string module;
    std::string key;
    std::string value;
    int64_t createTime = 0;  // ms since 1970 (UTC) when the row was added
    int64_t updateTime = 0;  // ms since 1970 (UTC) of the last write

    static const Orm::Binding<CConfigTable>& GetBinding();
};

}  // namespace Travine
