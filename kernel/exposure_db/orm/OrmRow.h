#pragma once
// Bookkeeping that every bound row carries besides its columns.

#include <cstdint>
#include <memory>

namespace Travine::Orm {

template <class Row>
class Binding;

// isAutoIncrement: when set, an insert leaves the table's auto-increment key to the database
// (NULL is bound to it) and writes the assigned key into lastInsertedRowID.
// lastInsertedRowID: a cell holding 0 when the row is constructed. Copies of a row share the
// cell, so a copy handed to an insert reports the new key back to the original row. Moving a
// row copies it, so no row is ever left without a cell.
struct RowBase {
    RowBase() = default;
    RowBase(const RowBase&) = default;
    RowBase& operator=(const RowBase&) = default;

    bool isAutoIncrement = false;
    std::shared_ptr<int64_t> lastInsertedRowID = std::make_shared<int64_t>(0);
};

}  // namespace Travine::Orm
