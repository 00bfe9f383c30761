#pragma once
// The binding of a row class to its table: the columns in order (name, member, SQL type,
// constraint), table constraints and indexes. It describes; OrmDatabase.h reads and writes.

#include "exposure_db/orm/OrmRow.h"
#include "exposure_db/orm/OrmValue.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Travine::Orm {

enum class ColumnType { Integer, Real, Text };

template <class Row>
class Binding {
public:
    // Every member type a column may have. Integers become INTEGER columns and are written and
    // read as 64-bit integers, double becomes REAL, text becomes TEXT.
    using Member = std::variant<int64_t Row::*, uint64_t Row::*, int32_t Row::*, uint32_t Row::*,
                                uint8_t Row::*, double Row::*, std::string Row::*>;

    struct Field {
        std::string name;
        Member member;
        ColumnType type;
        std::string constraint;  // SQL after the type, e.g. "NOT NULL", "DEFAULT 0"
        bool autoIncrementKey;
    };

    struct Index {
        std::string name;  // the full index name in the schema
        std::vector<std::string> columns;
    };

    // Appends a column. constraint is SQL text of the code's own (never outside input).
    template <class M>
    Binding& Column(std::string name, M Row::*member, std::string constraint = {})
    {
        m_fields.push_back(Field{std::move(name), Member(member), TypeOf<M>(), std::move(constraint), false});
        return *this;
    }

    // Appends the INTEGER PRIMARY KEY AUTOINCREMENT column that an insert of a row with its
    // auto-increment flag set leaves to the database.
    template <class M>
    Binding& AutoIncrementKey(std::string name, M Row::*member)
    {
        static_assert(std::is_integral_v<M>, "an auto-increment key is an integer");
        m_autoIncrementIndex = static_cast<int>(m_fields.size());
        m_fields.push_back(Field{std::move(name), Member(member), ColumnType::Integer, "PRIMARY KEY AUTOINCREMENT", true});
        return *this;
    }

    // A named UNIQUE table constraint over the columns, in this order.
    Binding& Unique(std::string constraintName, std::vector<std::string> columns)
    {
        m_uniques.push_back(Index{std::move(constraintName), std::move(columns)});
        return *this;
    }

    // A non-unique index, created with the table.
    Binding& AddIndex(std::string indexName, std::vector<std::string> columns)
    {
        m_indexes.push_back(Index{std::move(indexName), std::move(columns)});
        return *this;
    }

    const std::vector<Field>& Fields() const { return m_fields; }
    const std::vector<Index>& Indexes() const { return m_indexes; }
    // Position of the auto-increment key among the fields, -1 when there is none.
    int AutoIncrementIndex() const { return m_autoIncrementIndex; }

    // Position of the named column, -1 when the binding has none of that name.
    int FieldIndex(const std::string& name) const
    {
        for (size_t i = 0; i < m_fields.size(); ++i) {
            if (m_fields[i].name == name)
                return static_cast<int>(i);
        }
        return -1;
    }

    std::string CreateTableSql(const std::string& table) const
    {
        std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteName(table) + "(";
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const Field& f = m_fields[i];
            if (i)
                sql += ", ";
            sql += QuoteName(f.name);
            sql += f.type == ColumnType::Integer ? " INTEGER" : f.type == ColumnType::Real ? " REAL" : " TEXT";
            if (!f.constraint.empty())
                sql += " " + f.constraint;
        }
        for (const Index& u : m_uniques)
            sql += ", CONSTRAINT " + QuoteName(u.name) + " UNIQUE(" + NameList(u.columns) + ")";
        sql += ")";
        return sql;
    }

    std::vector<std::string> CreateIndexSql(const std::string& table) const
    {
        std::vector<std::string> out;
        for (const Index& ix : m_indexes)
            out.push_back("CREATE INDEX IF NOT EXISTS " + QuoteName(ix.name) + " ON " + QuoteName(table) + "(" +
                          NameList(ix.columns) + ")");
        return out;
    }

    // "a", "b", ... for the named columns, or for every field when names is empty.
    std::string ColumnList(const std::vector<std::string>& names = {}) const
    {
        if (!names.empty())
            return NameList(names);
        std::string out;
        for (size_t i = 0; i < m_fields.size(); ++i) {
            if (i)
                out += ", ";
            out += QuoteName(m_fields[i].name);
        }
        return out;
    }

    static std::string NameList(const std::vector<std::string>& names)
    {
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i)
                out += ", ";
            out += QuoteName(names[i]);
        }
        return out;
    }

private:
    template <class M>
    static constexpr ColumnType TypeOf()
    {
        if constexpr (std::is_same_v<M, std::string>)
            return ColumnType::Text;
        else if constexpr (std::is_floating_point_v<M>)
            return ColumnType::Real;
        else
            return ColumnType::Integer;
    }

    std::vector<Field> m_fields;
    std::vector<Index> m_uniques;
    std::vector<Index> m_indexes;
    int m_autoIncrementIndex = -1;
};

}  // namespace Travine::Orm
