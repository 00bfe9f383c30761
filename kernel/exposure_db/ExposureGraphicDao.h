#pragma once
// Table-access object of t_exposure_graphic (see ExposureLayerDao for the common contract).
// The table carries an index on (subId, id), so reading one sub field's shapes does not scan
// the table.

#include "exposure_db/ExposureGraphicTable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Travine {

class ExposureGraphicDao {
public:
    static constexpr const char* kTableName = "t_exposure_graphic";
    static constexpr const char* kSubFieldIndexName = "index_exposure_graphic_subId_id";

    static ExposureGraphicDao* GetInstance();
    // The same operations on the staged copy of the table (kTableName + kStagedSuffix) that a
    // conversion fills before it puts the staged tables in place (ExposureTableSet.h). Its
    // table is not made on the first call.
    static ExposureGraphicDao* GetStaged();

    // Creates the table and its (subId, id) index when missing.
    bool CreateTable();
    bool DropTable();
    // Stamps the row and inserts it in a transaction of its own; the new id is in the row's
    // cell afterwards.
    bool Insert(ExposureGraphicTable& row);
    // Stamps and inserts rows[0..count) in one transaction with one prepared statement: all of
    // them or, on failure, none. Each row's cell holds its new id afterwards; ids follow the
    // order of the rows.
    bool InsertBatch(ExposureGraphicTable* rows, size_t count);
    bool InsertBatch(std::vector<ExposureGraphicTable>& rows) { return InsertBatch(rows.data(), rows.size()); }
    // Inserts count rows of the named columns (the others 0, ids by the database in the order of
    // the rows), fill(k, values) giving row k's values in the order of names (for k = 0, 1, ...
    // in turn), many rows to a statement: in the caller's transaction or, all or none, in one of
    // its own; the columns of same hold the same value in every row. Nothing is stamped and no
    // cell written: for rows in bulk that nobody holds as whole rows.
    bool InsertColumns(const std::vector<std::string>& names, size_t count,
                       const std::function<void(size_t, int64_t*)>& fill,
                       const std::vector<std::pair<std::string, int64_t>>& same = {});
    // The sub field's shapes in order of insertion (the order of sending).
    std::vector<ExposureGraphicTable> SelectBySubField(uint64_t subId);
    // One page of the same rows: at most limit of them whose id is above afterId, in id order.
    // Start with afterId 0 and pass the last row's id on; an empty page ends the walk (or a
    // failed read). A limit of 0 or less reads nothing.
    std::vector<ExposureGraphicTable> SelectBySubFieldPage(uint64_t subId, uint64_t afterId, int64_t limit);
    // The layer's shapes in order of insertion.
    std::vector<ExposureGraphicTable> SelectByLayer(uint64_t layerId);
    // Number of the layer's shapes; 0 on failure.
    int64_t CountByLayer(uint64_t layerId);

    ExposureGraphicDao(const ExposureGraphicDao&) = delete;
    ExposureGraphicDao& operator=(const ExposureGraphicDao&) = delete;

private:
    explicit ExposureGraphicDao(const char* table);
    const char* m_table;
};

}  // namespace Travine
