#pragma once
// Table-access object of t_config, the keyed settings store: one text value per
// (domain, module, key). Addresses are compared exactly (case-sensitive). Texts are stored byte
// for byte. Failures return false or an empty text and reach the kernel log through
// CDBManager's trace.

#include "exposure_db/ConfigTable.h"

#include <string>

namespace Travine {

class CConfigDao {
public:
    static constexpr const char* kTableName = "t_config";
    static constexpr const char* kUniqueKeyName = "unique_key";
    static constexpr const char* kIndexName = "index_domain_module";

    // Created on the first call; its construction runs the create-table with the constraint and
    // the index (an existing table keeps its rows).
    static CConfigDao* GetInstance();

    // The value stored at the address; empty when there is none or the read fails.
    std::string GetValue(std::string domain, std::string module, std::string key);
    // Stores the value at the address with one atomic statement: adds the row, or changes value
    // and updateTime of the existing one (id and createTime stay). Concurrent writers of one new
    // address all succeed and leave one row.
    bool SetValue(std::string domain, std::string module, std::string key, std::string value);
    // Adds one row; fails ("unique_key") when the address exists.
    bool InsertValue(std::string domain, std::string module, std::string key, std::string value);
    // Changes value and updateTime of the row at the address; no such row is still success.
    bool UpdateValue(std::string domain, std::string module, std::string key, std::string value);

    CConfigDao(const CConfigDao&) = delete;
    CConfigDao& operator=(const CConfigDao&) = delete;

private:
    CConfigDao();
};

}  // namespace Travine
