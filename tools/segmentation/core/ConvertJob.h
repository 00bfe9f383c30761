#pragma once
// One cut job: a layer table of a project (and one main field of it when the work area is
// split), the table the converter writes and the job's converter options.

#include <cstdint>
#include <string>

#include "ZRGeomSegConvertOptions.h"

struct ConvertJob {
    std::string sourceTable;
    std::string resultTable;
    ZRGeomSegConvertOptions options;
    int32_t mainRow = 0;
    int32_t mainCol = 0;
    std::string baseName;
    std::string databaseName;

    // The layer number of a layer item text "Layer_<n>": n (0 when not a number); -1 when the
    // text does not split at "_" into exactly two parts.
    static int64_t LayerNumberOfItem(const std::string& item);
    // baseName + "_" + item, e.g. chip_Layer_3.
    static std::string SourceTableName(const std::string& baseName, const std::string& item);
    // Cut_<base>LLayer<n> for one main field; <base>L<n>R<row>C<col> for several.
    static std::string ResultTableName(const std::string& baseName, int64_t layer, bool severalMainFields, int32_t row,
                                       int32_t col);
    // Whether the (sanitised) table is one ResultTableName gives for that base and layer, in
    // any count of main fields.
    static bool IsResultTableOf(const std::string& table, const std::string& baseName, int64_t layer);
    // The name a cut writes a result table under until it replaces the old one: the prefix
    // kTemporaryPrefix and the result's name. A table of this form outside a running cut is
    // what an interrupted cut left.
    static constexpr const char* kTemporaryPrefix = "Cutting_";
    static std::string TemporaryTableName(const std::string& resultTable) { return kTemporaryPrefix + resultTable; }
    // A job for one layer item (and main field), its layer number also in options.layerId.
    static ConvertJob Make(const std::string& databaseName, const std::string& baseName, const std::string& item,
                           const ZRGeomSegConvertOptions& options, bool severalMainFields, int32_t row, int32_t col);

    // Order of the export: base name (byte by byte), layer, main row, main column.
    friend bool operator<(const ConvertJob& a, const ConvertJob& b);
};
