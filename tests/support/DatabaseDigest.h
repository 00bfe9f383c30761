#pragma once
// The content of an SQLite database file as text, for comparing what two builds write: one line
// per schema object (its type, name, table and a hash of its statement) and one per table with its row count
// and an FNV-1a hash of its rows, every column as SQL quotes it, in row id order. An R*Tree is
// taken by its entries (pkid order), not by the node tables that hold them in whatever tree
// shape its inserts gave; the columns named like change times (last_insert, last_update,
// last_delete, timestamp) are left out. Read with a plain connection (no extension functions).

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace travine::test {

inline std::string DatabaseDigest(const std::string& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "unreadable " + file + "\n";
    }
    auto rows = [db](const std::string& sql, int columns) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            out.push_back({"<" + std::string(sqlite3_errmsg(db)) + ">"});
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < columns; ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    };
    auto quoted = [](const std::string& name) {
        std::string q = "\"";
        for (char c : name)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    std::string text;
    const auto objects = rows("SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name;", 4);
    std::vector<std::string> rtrees;
    auto fnv = [](const std::string& bytes) {
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : bytes)
            hash = (hash ^ c) * 1099511628211ull;
        char hex[24];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        return std::string(hex);
    };
    for (const auto& o : objects) {
        text += o[0] + " " + o[1] + " on " + o[2] + " sql " + fnv(o[3]) + "\n";
        if (o[0] == "table" && o[3].find("USING rtree") != std::string::npos)
            rtrees.push_back(o[1]);
    }
    auto isNodeTable = [&](const std::string& name) {
        for (const std::string& r : rtrees)
            for (const char* suffix : {"_node", "_parent", "_rowid"})
                if (name == r + suffix)
                    return true;
        return false;
    };
    for (const auto& o : objects) {
        if (o[0] != "table" || isNodeTable(o[1]))
            continue;
        const bool rtree = o[3].find("USING rtree") != std::string::npos;
        if (!rtree && o[3].rfind("CREATE VIRTUAL TABLE", 0) == 0)
            continue;  // another module's table: nothing stored of its own
        std::string list;
        for (const auto& column : rows("PRAGMA table_info(" + quoted(o[1]) + ");", 2)) {
            const std::string& name = column[1];
            if (name == "last_insert" || name == "last_update" || name == "last_delete" || name == "timestamp")
                continue;
            list += (list.empty() ? "quote(" : " || ',' || quote(") + quoted(name) + ")";
        }
        if (list.empty())
            continue;
        const auto data = rows("SELECT " + list + " FROM " + quoted(o[1]) + (rtree ? " ORDER BY 1" : " ORDER BY rowid") + ";", 1);
        uint64_t hash = 1469598103934665603ull;
        for (const auto& row : data) {
            for (unsigned char c : row[0])
                hash = (hash ^ c) * 1099511628211ull;
            hash = (hash ^ '\n') * 1099511628211ull;
        }
        char line[64];
        std::snprintf(line, sizeof line, " rows %zu hash %016llx\n", data.size(), static_cast<unsigned long long>(hash));
        text += "content " + o[1] + line;
    }
    sqlite3_close(db);
    return text;
}

}  // namespace travine::test
