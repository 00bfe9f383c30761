#pragma once
// Table-access object of t_stage_custom_position, the named stage positions. Failures return
// false or an empty result and reach the kernel log through CDBManager's trace.

#include "exposure_db/CustomPositionTable.h"

#include <optional>
#include <string>
#include <vector>

namespace Travine {

class CCustomPositionDao {
public:
    static constexpr const char* kTableName = "t_stage_custom_position";

    // Created on the first call; its construction runs the create-table (an existing table
    // keeps its rows).
    static CCustomPositionDao* GetInstance();

    // Stamps every row of the list and writes them as insert-or-replace in list order (a later
    // row of the same name wins); two or more rows run in one transaction, all or none. Names
    // that are in the table but not in the list stay. An empty list touches nothing.
    bool Save(std::vector<CCustomPositionTable>& rows);
    // Deletes the position of this exact name; no such row is still success.
    bool DeleteByName(const std::string& name);
    // Every position in the order in which it was last written; empty when the read fails.
    std::optional<std::vector<CCustomPositionTable>> SelectAll();

    CCustomPositionDao(const CCustomPositionDao&) = delete;
    CCustomPositionDao& operator=(const CCustomPositionDao&) = delete;

private:
    CCustomPositionDao();
};

}  // namespace Travine
