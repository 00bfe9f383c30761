// Conversion steps 9 to 16: reverse tone, small circles, final table, trapezoid cutting, doses
// and extra texts, sub-field numbers.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>

#include "GeometryBlob.h"
#include "GeometryText.h"
#include "OrderedPipeline.h"
#include "PathClipping.h"
#include "PackedSpatialIndex.h"
#include "TrapezoidCut.h"
#include "ZRDBFinalPieces.h"
#include "ZRDBLib.h"
#include "ZRDBStepSql.h"

using namespace ZRDBStepSql;

// ---------------------------------------------------------------------------------------------
// Steps 9 to 11: reverse tone

int32_t ZRDBLib::CreateTableReverseField(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return CreateTableReverseField(T, ctx);
}

int32_t ZRDBLib::CreateTableReverseField(const std::string& T, ZRConvertContext&) {
    return Exec("create table " + Tbl("reversefieldshapes_", SanitizeName(T)) +
                " (id INTEGER PRIMARY KEY AUTOINCREMENT,geometry BLOB,orgID INTEGER,groupID INTEGER);") == SQLITE_OK
               ? 0
               : ZRErrReverseTable;
}

namespace {
// Pages of small circles: org id, outline text, centre and radii. The shapes are walked in id
// order from where the page before ended (CROSS JOIN keeps SQLite to that order): left to choose,
// it walked the independent rows' index from there instead and sorted every remaining small
// circle for each page, which made the pages cost the square of the layer's circles.
template <typename Row>
int32_t ForSmallCircles(ZRDBLib& lib, const std::string& t, Row onRow) {
    for (int64_t last = -1;;) {
        ZRRowList rows;
        int32_t rc = lib.QueryRows("select org.id, ST_AsText(geometry), org.centerX, org.centerY, org.radius1, org.radius2"
                                   "  from " + Tbl("org_", t) + " org cross join " + Tbl("independent_", t) +
                                       " i on org.id = i.id and i.issmallcircle = 1 and org.type in ('Circle', 'Ring') "
                                       "where org.id > " + std::to_string(last) + " order by org.id limit " +
                                       std::to_string(lib.pageSize) + ";",
                                   6, rows);
        if (rc != 0) return rc;
        for (const ZRRow& row : rows) {
            ParseInt64(row[0], last);
            rc = onRow(row);
            if (rc != 0) return rc;
        }
        if (static_cast<int32_t>(rows.size()) < lib.pageSize) return 0;
    }
}
}  // namespace

int32_t ZRDBLib::MergeSmallCircleToSubField(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return MergeSmallCircleToSubField(T, ctx);
}

int32_t ZRDBLib::MergeSmallCircleToSubField(const std::string& T, ZRConvertContext&) {
    const std::string t = SanitizeName(T);
    return ForSmallCircles(*this, t, [&](const ZRRow& row) -> int32_t {
        return ExecBound(*this, "insert into " + Tbl("subfieldshapes_", t) +
                                    " (orgID, groupID, geometry) VALUES (?, NULL, GeomFromText(?, 3857));",
                         {IdOrNull(row[0]), ZRSqlValue::Of(row[1])}) == SQLITE_OK
                   ? 0
                   : ZRErrCutInsert;
    });
}

int32_t ZRDBLib::ReverseSubFieldShapes(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return ReverseSubFieldShapes(T, ctx);
}

int32_t ZRDBLib::ReverseSubFieldShapes(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const ZRGeomSegConvertOptions& o = ctx.options;
    if (o.subFieldSizeX <= 0 || o.subFieldSizeY <= 0) return ZRErrReverseTable;
    const std::string sub = Tbl("subfieldshapes_", t), rev = Tbl("reversefieldshapes_", t);
    const std::string index = "temp." + Tbl("subindex_", t);
    ZRExtent extent;
    GetSubFieldExtent(t, extent, ctx);
    // Areal pieces by bounding box, so each sub field looks only at its own pieces.
    Exec("DROP TABLE IF EXISTS " + index + ";");
    if (Exec("CREATE VIRTUAL TABLE " + index + " USING rtree(id, minx, maxx, miny, maxy);") != SQLITE_OK ||
        Exec("INSERT INTO " + index + " SELECT id, ST_MinX(geometry), ST_MaxX(geometry), ST_MinY(geometry), "
             "ST_MaxY(geometry) FROM " + sub + " WHERE ST_Dimension(geometry) = 2;") != SQLITE_OK)
        return ZRErrReverseTable;
    int64_t i0 = FloorDiv(extent.minX - o.mainFieldOriginX, o.subFieldSizeX);
    int64_t i1 = FloorDiv(extent.maxX - o.mainFieldOriginX, o.subFieldSizeX);
    if ((extent.maxX - o.mainFieldOriginX) % o.subFieldSizeX == 0 && extent.maxX > extent.minX) --i1;
    int64_t j0 = FloorDiv(extent.minY - o.mainFieldOriginY, o.subFieldSizeY);
    int64_t j1 = FloorDiv(extent.maxY - o.mainFieldOriginY, o.subFieldSizeY);
    if ((extent.maxY - o.mainFieldOriginY) % o.subFieldSizeY == 0 && extent.maxY > extent.minY) --j1;
    int32_t result = 0;
    for (int64_t i = i0; i <= i1 && result == 0; ++i)
        for (int64_t j = j0; j <= j1 && result == 0; ++j) {
            ZRExtent rect{o.mainFieldOriginX + i * o.subFieldSizeX, o.mainFieldOriginY + j * o.subFieldSizeY,
                          o.mainFieldOriginX + (i + 1) * o.subFieldSizeX, o.mainFieldOriginY + (j + 1) * o.subFieldSizeY};
            // Real literals: SpatiaLite reads integer arguments of BuildMbr as 32-bit ints.
            auto real = [](int64_t v) { return std::to_string(v) + ".0"; };
            const std::string box = "BuildMbr(" + real(rect.minX) + "," + real(rect.minY) + "," + real(rect.maxX) + "," +
                                    real(rect.maxY) + ")";
            ZRRowList rows;
            // n: pieces meeting the cell; d: cell minus their union; covered: whether they cover it.
            int32_t rc = QueryRows(
                "SELECT count(g), ST_AsText(ST_Difference(" + box + ", ST_UnaryUnion(ST_Collect(g)))), "
                "ST_Covers(ST_UnaryUnion(ST_Collect(g)), " + box + ") FROM (SELECT ST_CollectionExtract(ST_Intersection(" + box +
                    ", s.geometry), 3) AS g FROM " + sub + " s JOIN " + index + " r ON r.id = s.id WHERE r.maxx >= " +
                    std::to_string(rect.minX) + " AND r.minx <= " + std::to_string(rect.maxX) + " AND r.maxy >= " +
                    std::to_string(rect.minY) + " AND r.miny <= " + std::to_string(rect.maxY) +
                    " AND ST_Intersects(s.geometry, " + box + ") = 1);",
                3, rows);
            if (rc != 0) {
                result = rc;
                break;
            }
            ZRTextList remaining;
            if (rows.empty() || rows[0][0] == "0") {
                remaining.push_back(RectToPolygonText(rect));
            } else if (rows[0][1].empty()) {
                if (rows[0][2] != "1") {
                    ZRLOG(3, "ReverseSubFieldShapes: difference failed in sub field " + std::to_string(i) + "," +
                                 std::to_string(j));
                    result = ZRErrReverseTable;
                    break;
                }
                continue;  // covered completely
            } else if (GetWktGeometryType(rows[0][1]) == WktGeometryType::Polygon) {
                remaining.push_back(rows[0][1]);
            } else {
                MultipolygonToPolygons(rows[0][1], remaining);
            }
            for (const std::string& w : remaining) {
                if (GetWktGeometryType(w) != WktGeometryType::Polygon) continue;
                if (ExecBound(*this, "insert into " + rev + " (orgID, groupID, geometry) VALUES (1, NULL, GeomFromText(?, 3857));",
                              {ZRSqlValue::Of(w)}) != SQLITE_OK) {
                    result = ZRErrCutInsert;
                    break;
                }
            }
        }
    Exec("DROP TABLE IF EXISTS " + index + ";");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Step 12

int32_t ZRDBLib::CreateFinalTable(const std::string& T) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    return CreateOwnShapeTable(SanitizeName(T));
}

// ---------------------------------------------------------------------------------------------
// Step 13: trapezoid cutting

int32_t ZRDBLib::TrapezoidalCutting(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return TrapezoidalCutting(T, ctx);
}

int32_t ZRDBLib::TrapezoidalCutting(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const bool reverse = ctx.options.isReverseTone;
    const std::string source = reverse ? Tbl("reversefieldshapes_", t) : Tbl("subfieldshapes_", t);
    const std::string head = std::string(reverse ? "ReverseFieldShapesCount" : "SubFieldShapesCount") +
                             ": pOrgShapes->dbName:" + dbName + " pOrgShapes->tbName:" + tableName + " newName:" + t;
    std::string countText;
    int32_t rc = QueryScalar("select count(*) from " + source + ";", countText);
    ZRLOG(1, head + " End err:" + std::to_string(rc));
    int64_t total = 0;
    if (rc == 0) ParseInt64(countText, total);
    PieceInsert insert(*this, QuoteIdent(t), true, ZRErrCutInsert);
    const uint64_t droppedBefore = ctx.droppedPieces;
    const double areaBefore = ctx.droppedArea;
    int64_t index = 0;
    // Source pieces are read a batch at a time and cut by a pool of workers, each piece on its
    // own; the rows are then written in source order, so the table does not depend on the
    // number of workers.
    const size_t batchSize = 1024;
    const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
    // The result table's triggers (spatial index, type checks, change times) build and prepare
    // statements for every row. They are set aside for the step, and the step fills the spatial
    // index itself: packed as the rows are written, when the index is empty, or else
    // with one prepared insert per piece. Afterwards the triggers are put back exactly as
    // they were.
    const std::string indexTable = "idx_" + t + "_geometry";
    const bool indexed = ZRDBUtils::TableExists(GetDb(), indexTable);
    TriggersAside triggers(*this, t);
    // Chunks of a few thousand entries: the index is written while the workers cut, and what is
    // left for the end of the step (the chunk being packed, the last one and the levels above
    // the leaves) stays small even for a small layer.
    PackedSpatialIndex packed(8192);
    bool packIndex = false;
    sqlite3_stmt* indexInsert = nullptr;
    // The pieces go in with the dose, extra text and sub-field numbers that steps 15 and 16
    // would give them, when the result table allows (else steps 15 and 16 fill them in).
    ZRFinalPieceWriter finals(*this, t, ctx);
    auto finish = [&](int32_t code) {
        // A writing thread of the finals takes the statement lock: it is waited for first.
        if (const int32_t flushed = finals.Flush(); flushed != 0 && code == 0) code = flushed;
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        sqlite3_finalize(indexInsert);
        indexInsert = nullptr;
        if (packIndex && !packed.Write(*this, indexTable) && code == 0) code = ZRErrCutInsert;
        packIndex = false;
        if (!triggers.Restore() && code == 0) code = ZRErrCutInsert;
        return code;
    };
    if (!triggers.Ok()) return finish(ZRErrCutInsert);
    if (indexed) {
        std::string entries;
        packIndex = QueryScalar("SELECT count(*) FROM " + QuoteIdent(indexTable + "_rowid") + ";", entries) == 0 &&
                    entries == "0";
        // The leaves go in while the pieces are still being cut; finish adds the levels above.
        if (packIndex) packed.WriteAlong(*this, indexTable);
    }
    if (indexed && !packIndex) {
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        if (sqlite3_prepare_v2(GetDb(),
                               ("INSERT INTO " + QuoteIdent(indexTable) +
                                " (pkid, xmin, xmax, ymin, ymax) VALUES (last_insert_rowid(), ?, ?, ?, ?);").c_str(),
                               -1, &indexInsert, nullptr) != SQLITE_OK) {
            sqlite3_finalize(indexInsert);
            indexInsert = nullptr;
        }
        if (!indexInsert) return finish(ZRErrCutInsert);
    }
    // Unless the index takes its entries row by row, the pieces with final values go in a run
    // at a time and the writer hands the packed index their row ids.
    // With fewer than two workers the pipeline cuts on this thread, inside its write batches,
    // where the members cannot be waited for: they are then loaded before the cutting.
    // With workers, the runs are written by a thread of the writer's own while this thread takes
    // back the next pieces (the pieces and their ids are the same either way).
    if (finals.Begin(source, workers >= 2) && !indexInsert)
        finals.WriteInRuns(packIndex ? &packed : nullptr, workers >= 2);
    const bool beside = finals.WritesBeside();
    // A piece and its index entry go in together: the index entry takes the piece's row id.
    auto write = [&](const ZRSqlValue& orgID, const ZRSqlValue& groupID, const TrapezoidCut& cut, const CutPiece& piece,
                     const std::string_view* extra) -> int32_t {
        const std::string_view blob = cut.Blob(piece);
        if (beside) return finals.Insert(orgID, groupID, blob, piece.type, piece.box, extra);
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        if (finals.Active() && !indexInsert) return finals.Insert(orgID, groupID, blob, piece.type, piece.box, extra);
        int32_t code = finals.Active() ? finals.Insert(orgID, groupID, blob, piece.type, piece.box, extra)
                                       : insert.RunBlob(orgID, groupID, std::string(blob), piece.type);
        if (code != 0) return code;
        if (packIndex) {
            packed.Add(sqlite3_last_insert_rowid(GetDb()), piece.box);
            return 0;
        }
        if (!indexInsert) return 0;
        for (int k = 0; k < 4; ++k) sqlite3_bind_double(indexInsert, k + 1, piece.box[k]);
        const bool ok = sqlite3_step(indexInsert) == SQLITE_DONE;
        sqlite3_reset(indexInsert);
        return ok ? 0 : ZRErrCutInsert;
    };
    // The rows are read through one open statement, polygons as their geometry blobs (column 4),
    // everything else as text (column 1).
    const std::string polygon = PlainPolygonBlobSql("geometry");
    RowCursor cursor(*this,
                     "select id, CASE WHEN " + polygon + " THEN '' ELSE ST_AsText(geometry) END, orgID, groupID, CASE WHEN " +
                         polygon + " THEN geometry END from " + source + " order by id;",
                     {}, 5);
    struct Job {
        ZRRow row;
        TrapezoidCut cut;
        int32_t code = 0;
        ZRFinalPieceWriter::RowExtras extras;
    };
    // The workers cut the rows read ahead while this thread writes the rows already cut, in row
    // order; they do not wait for a batch to be written.
    OrderedPipeline<Job> pipeline(workers, [&finals](Job& job) {
        TakeClipFailures();
        job.code = job.row[4].empty() ? job.cut.Shape(job.row[1]) : job.cut.BlobPolygon(job.row[4]);
        if (job.code == 0 && TakeClipFailures() != 0) {
            ZRLOG(3, "TrapezoidalCutting: the clipper refused the piece of row " + job.row[0]);
            job.code = ZRErrCutInsert;
        }
        if (job.code == 0)
            finals.Extras(job.row[3], job.cut.out.size(), [&job](size_t k) { return job.cut.Blob(job.cut.out[k]); },
                          job.extras);
    });
    // When the writing falls behind the cutting (a large layer, whose pieces outnumber its rows
    // by thousands), the workers stop starting rows once the pieces cut and not yet taken back
    // hold this much: cutting further ahead would only keep the layer's pieces in memory twice.
    constexpr size_t kHeldPieceBytes = size_t(128) << 20;
    pipeline.HoldBackAbove(kHeldPieceBytes, [](const Job& job) {
        return job.cut.blobs.size() + job.cut.out.size() * sizeof(CutPiece) + job.extras.text.size() +
               job.extras.ends.size() * sizeof(size_t);
    });
    // Workers waiting for the members must not wait for ever, whatever way the step ends: the
    // load is let go before the pipeline ends.
    struct LetLoad {
        ZRFinalPieceWriter& finals;
        ~LetLoad() { finals.StartLoading(); }
    } letLoad{finals};
    int32_t readCode = 0;
    // Keeps two batches read ahead of the writing.
    auto readAhead = [&] {
        pipeline.ReadRowsAhead(
            2 * batchSize, batchSize,
            [&](size_t n, ZRRowList& rows) {
                readCode = cursor.Next(n, rows);
                ZRLOG(1, std::string(reverse ? "ListMoreReverseFieldShapes" : "ListMoreSubFieldShapes") +
                             ": pOrgShapes->dbName:" + dbName + " pOrgShapes->tbName:" + tableName + " newName:" + t +
                             " End err:" + std::to_string(readCode));
                return readCode == 0;
            },
            [](ZRRow&& row) {
                Job job;
                job.row = std::move(row);
                return job;
            });
    };
    int32_t failed = 0;
    try {
        // The workers get their first rows before the merge group members are loaded beside
        // them: the load keeps the connection to itself for most of its time.
        readAhead();
        finals.StartLoading();
        for (;;) {
            size_t written = 0;
            failed = TakeBackInBatches(
                *this, pipeline, batchSize, readAhead,
                [&](Job& job, WriteBatch& batch) -> int32_t {
                    if (job.code != 0) return job.code;
                    const ZRSqlValue orgID = IdOrNull(job.row[2]), groupID = IdOrNull(job.row[3]);
                    const bool extras = !job.extras.ends.empty();
                    for (size_t p = 0; p < job.cut.out.size(); ++p) {
                        const std::string_view extra = extras ? job.extras.Piece(p) : std::string_view();
                        const int32_t code = write(orgID, groupID, job.cut, job.cut.out[p], extras ? &extra : nullptr);
                        if (code != 0) return code;
                        batch.Wrote();
                    }
                    ctx.droppedPieces += job.cut.droppedPieces;
                    ctx.droppedArea += job.cut.droppedArea;
                    ++index;
                    return 0;
                },
                written, !beside);
            if (failed != 0) break;
            // One report per source row, made once the batch is written, outside its transaction.
            if (ctx.progress && total > 0)
                for (int64_t done = index - static_cast<int64_t>(written) + 1; done <= index; ++done)
                    ctx.progress->OnProgress(13, static_cast<double>(done) / static_cast<double>(total) * 100.0 / 17.0 +
                                                     76.47058823529412);
            if (written < batchSize) break;
        }
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("TrapezoidalCutting: ") + e.what());
        failed = ZRErrCutInsert;
    }
    if (failed != 0) return finish(failed);
    // A failed read ends the step once the rows read before it are written.
    if (readCode != 0) return finish(readCode);
    if (ctx.droppedPieces != droppedBefore)
        ZRLOG(2, "TrapezoidalCutting dropped " + std::to_string(ctx.droppedPieces - droppedBefore) +
                     " pieces without area (" + std::to_string(ctx.droppedArea - areaBefore) + ")");
    const int32_t code = finish(0);
    if (code == 0) finals.Done();
    return code;
}

// ---------------------------------------------------------------------------------------------
// Steps 14 to 16

int32_t ZRDBLib::MergeSmallCircleToNewShapes(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return MergeSmallCircleToNewShapes(T, ctx);
}

int32_t ZRDBLib::MergeSmallCircleToNewShapes(const std::string& T, ZRConvertContext&) {
    const std::string t = SanitizeName(T);
    // One insert prepared for all circles; the rows go in a few thousand to a transaction.
    PreparedStatement insert(*this, "insert into " + QuoteIdent(t) +
                                        " (orgID, groupID, geometry, type, centerX, centerY, radius1, radius2) VALUES "
                                        "(?, NULL, GeomFromText(?, 3857), ?, ?, ?, ?, ?);");
    WriteBatch batch(*this);
    return ForSmallCircles(*this, t, [&](const ZRRow& row) -> int32_t {
        const bool ring = !row[5].empty();
        const int rc = insert.Run({IdOrNull(row[0]), ZRSqlValue::Of(row[1]),
                                   ZRSqlValue::Of(std::string(ring ? "Ring" : "Circle")), IdOrNull(row[2]),
                                   IdOrNull(row[3]), IdOrNull(row[4]), ring ? IdOrNull(row[5]) : ZRSqlValue{}});
        batch.Wrote();
        return rc == SQLITE_OK ? 0 : ZRErrCutInsert;
    });
}

int32_t ZRDBLib::UpdateNewShapes(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return UpdateNewShapes(T, ctx);
}

int32_t ZRDBLib::UpdateNewShapes(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const std::string r = QuoteIdent(t), org = Tbl("org_", t), groups = Tbl("mergegroups_", t);
    // The rows step 13 wrote with their values are left alone: only later rows (step 14's
    // circles) or, on a table step 13 did not write so, every row is updated.
    int64_t finalRows = -1;
    const bool skip = GetFinalRows(t, finalRows);
    const std::string later = skip ? " AND " + r + ".id > " + std::to_string(finalRows) : "";
    // The updates may touch every row: the change-time trigger would run once per row.
    TriggersAside triggers(*this, t);
    if (!triggers.Ok()) return ZRErrUpdateDose;
    // One join instead of a lookup per column; a piece whose source row is missing keeps the
    // NULL dose and extra it was written with.
    if (Exec("UPDATE " + r + " SET dose = o.dose, extra = o.extra FROM " + org + " o WHERE " + r +
             ".orgID IS NOT NULL AND " + r + ".orgID = o.id" + later + ";") != SQLITE_OK)
        return ZRErrUpdateDose;
    // A merged piece takes the largest dose of its group and the extras of the members it meets.
    const int32_t rc = UpdateMergedExtras(t, ctx, skip ? finalRows : -1);
    if (rc != 0) return rc;
    // Reverse-tone pieces of an empty main field refer to a source row that does not exist:
    // they take the dose of a new shape.
    if (ctx.options.isReverseTone && Exec("UPDATE " + r + " SET dose = 1.0 WHERE dose IS NULL" + later + ";") != SQLITE_OK)
        return ZRErrUpdateDose;
    return triggers.Restore() ? 0 : ZRErrUpdateDose;
}

int32_t ZRDBLib::UpdateSubFiledNum(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return UpdateSubFiledNum(T, ctx);
}

int32_t ZRDBLib::UpdateSubFiledNum(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T), r = QuoteIdent(t);
    const ZRGeomSegConvertOptions& o = ctx.options;
    // Step 13 added the columns and numbered its rows: only later rows are numbered.
    int64_t finalRows = -1;
    const bool skip = GetFinalRows(t, finalRows);
    ForgetFinalRows(t);
    TriggersAside triggers(*this, t);
    if (!triggers.Ok()) return ZRErrSubFieldNumbers;
    std::vector<std::string> statements;
    if (!skip) {
        statements.push_back("ALTER TABLE " + r + " add column xNum integer;");
        statements.push_back("ALTER TABLE " + r + " add column yNum integer;");
    }
    // MbrMinX/MbrMinY read the bounding box stored in the geometry blob: the envelope's corner.
    // SubFieldNumber (ZRDBFinalPieces.h) gives step 13's rows the same numbers.
    statements.push_back("update " + r + " set xNum = ( (MbrMinX(geometry) - " + std::to_string(o.mainFieldOriginX) +
                         ") / " + std::to_string(o.subFieldSizeX) + " ) | 0,  yNum = ( (MbrMinY(geometry) - " +
                         std::to_string(o.mainFieldOriginY) + ") / " + std::to_string(o.subFieldSizeY) + " ) | 0 where " +
                         (skip ? "id > " + std::to_string(finalRows) : std::string("1 = 1")) + ";");
    for (const std::string& sql : statements) {
        int rc = Exec(sql);
        if (rc != SQLITE_OK) {
            std::cout << sql << "failed err :" << rc;
            return ZRErrSubFieldNumbers;
        }
    }
    return triggers.Restore() ? 0 : ZRErrSubFieldNumbers;
}
