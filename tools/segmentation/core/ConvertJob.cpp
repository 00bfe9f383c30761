/*
 * Works out which tables a cut reads and writes. Make derives the layer number from the item text,
 * then builds the source and result names from it; IsResultTableOf recognises such result names
 * later, and operator< puts jobs in order.
 */
#include "ConvertJob.h"

#include <cctype>
#include <charconv>
#include <tuple>

#include "db/ZRDBUtils.h"

int64_t ConvertJob::LayerNumberOfItem(const std::string& item) {
    const size_t first = item.find('_');
    // "Layer_3" has one "_" and leaves "3"; "Layer" and "a_Layer_3" give -1.
    if (first == std::string::npos || item.find('_', first + 1) != std::string::npos) return -1;
    const std::string number = item.substr(first + 1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // A numeric start is enough: "3x" gives 3, while "x" and a number too large for int64_t give
    // 0.
    return ec == std::errc() && p != number.data() ? v : 0;
}

std::string ConvertJob::SourceTableName(const std::string& baseName, const std::string& item) {
    return baseName + "_" + item;
}

std::string ConvertJob::ResultTableName(const std::string& baseName, int64_t layer, bool several, int32_t row,
                                        int32_t col) {
    if (!several) return "Cut_" + baseName + "LLayer" + std::to_string(layer);
    return baseName + "L" + std::to_string(layer) + "R" + std::to_string(row) + "C" + std::to_string(col);
}

bool ConvertJob::IsResultTableOf(const std::string& table, const std::string& baseName, int64_t layer) {
    if (table == SanitizeName(ResultTableName(baseName, layer, false, 0, 0))) return true;
    // The closing "R" ends the layer number, so layer 1 of chip, with prefix "chipL1R", does not
    // claim chipL12R0C0.
    const std::string prefix = SanitizeName(baseName + "L" + std::to_string(layer)) + "R";
    if (table.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    auto digits = [&] {
        const size_t from = at;
        while (at < table.size() && std::isdigit(static_cast<unsigned char>(table[at]))) ++at;
        return at > from;
    };
    // At least one digit must stand on both sides of "C", and nothing may follow: chipL1R0C2
    // passes, chipL1R0C2x does not.
    return digits() && at < table.size() && table[at++] == 'C' && digits() && at == table.size();
}

ConvertJob ConvertJob::Make(const std::string& databaseName, const std::string& baseName, const std::string& item,
                            const ZRGeomSegConvertOptions& options, bool several, int32_t row, int32_t col) {
    ConvertJob job;
    job.databaseName = databaseName;
    job.baseName = baseName;
    job.options = options;
    // Replaces the layerId of the passed options; the result name below reads it, so this comes
    // first.
    job.options.layerId = LayerNumberOfItem(item);
    job.mainRow = row;
    job.mainCol = col;
    job.sourceTable = SourceTableName(baseName, item);
    job.resultTable = ResultTableName(baseName, job.options.layerId, several, row, col);
    return job;
}

bool operator<(const ConvertJob& a, const ConvertJob& b) {
    return std::tie(a.baseName, a.options.layerId, a.mainRow, a.mainCol) <
           std::tie(b.baseName, b.options.layerId, b.mainRow, b.mainCol);
}
