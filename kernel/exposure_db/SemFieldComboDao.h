#pragma once
// Table-access object of t_sem_field_combo, the SEM field combinations. Unlike the other
// table-access objects it is constructed by its user for each operation; the constructor runs
// the create-table (an existing table keeps its rows). Failures return false or an empty list
// and reach the kernel log through CDBManager's trace.

#include "exposure_db/SemFieldComboTable.h"

#include <cstdint>
#include <vector>

namespace Travine {

class CSemFieldComboDao {
public:
    static constexpr const char* kTableName = "t_sem_field_combo";
    static constexpr const char* kUniqueName = "unique_sem_field_combo";

    CSemFieldComboDao();

    // True when a row holds these three numbers; when excludeId > 0 that row does not count.
    // False when the read fails.
    bool Exists(uint32_t magnification, uint32_t mainSize, uint32_t subSize, int64_t excludeId);
    // Stamps both times with one clock reading and adds the row; the database assigns the id,
    // which lands in the row's cell. Fails ("unique_sem_field_combo") for an existing
    // combination.
    bool Insert(CSemFieldComboTable& row);
    // Deletes the row with this id; no such row is still success.
    bool DeleteById(int64_t id);
    // Every row by ascending id; empty when there is none or the read fails.
    std::vector<CSemFieldComboTable> SelectAll();
    // Writes the three numbers and the mark of the row with the row's id, and stamps updateTime.
    // Fails, changing nothing, when the numbers are another row's.
    bool Update(const CSemFieldComboTable& row);
    // In one transaction clears every mark and marks the row with this id. An id without a row
    // fails and leaves the marks as they were.
    bool SetCurrent(int64_t id);
    // In one transaction deletes deleteId, clears every mark and marks markId. A markId without
    // a row fails and leaves the table as it was.
    bool DeleteAndSetCurrent(int64_t deleteId, int64_t markId);
};

}  // namespace Travine
