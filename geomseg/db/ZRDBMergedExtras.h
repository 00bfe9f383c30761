#pragma once
// The dose and extra text of the pieces of merged shapes (written by step 13 or set by step 15):
// a merged piece takes the largest dose of its merge group and, as a JSON object, the extra text
// of every member of the group that shares area with the piece, once per pair the member stands
// in, members in id order. Internal to the segmentation database.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ZRDBLib.h"

class ZRMergedExtras {
public:
    ZRMergedExtras();
    ~ZRMergedExtras();
    ZRMergedExtras(const ZRMergedExtras&) = delete;
    ZRMergedExtras& operator=(const ZRMergedExtras&) = delete;

    // Reads the members of every merge group of the sanitised layer t ("mergegroups_" t joined
    // with "org_" t) and each group's largest dose; checkOnly: only prepares the queries. 0, or
    // ZRErrUpdateDose when a query fails.
    int32_t Load(ZRDBLib& lib, const std::string& t, bool checkOnly = false);
    bool HasGroups() const { return !m_groups.empty(); }
    // Whether the group has members; pieces of other groups, and of negative group numbers, are
    // not merged pieces.
    bool HasGroup(int64_t group) const { return group >= 0 && m_groups.count(group) != 0; }
    // The group's largest dose as stored (NULL when none of its members has a dose).
    const ZRSqlValue& Dose(int64_t group) const;
    // The extra text of a piece of the group, the piece given as one of SpatiaLite's geometry
    // blobs. Reads only what Load built, so pieces may be worked out on several threads at once.
    std::string Extra(int64_t group, const std::string& blob) const {
        std::string out;
        AppendExtra(group, blob, out);
        return out;
    }
    // The same text appended to out.
    void AppendExtra(int64_t group, std::string_view blob, std::string& out) const;

private:
    struct Member;
    class MemberIndex;
    struct MemberRings;
    std::vector<Member> m_members;
    std::vector<MemberRings> m_rings;
    std::unique_ptr<MemberIndex> m_index;
    std::unordered_set<int64_t> m_groups;
    std::unordered_map<int64_t, ZRSqlValue> m_doses;
};

// The value of a result column as stored, kept with its storage class, so that writing it back
// stores the same value a copy inside SQL would.
ZRSqlValue ColumnValue(sqlite3_stmt* stmt, int column);
