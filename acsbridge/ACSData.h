#pragma once
// Values that cross the library boundary in reads and writes of controller variables.
//
// ACSData is a shared reference to one of five shared vectors; the alternative a caller puts in
// chooses the value type of a read or a write. Whichever side drops the last reference frees it.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

using ACSData = std::shared_ptr<std::variant<std::shared_ptr<std::vector<int8_t>>,   // not supported
                                             std::shared_ptr<std::vector<int32_t>>,  // type code 4
                                             std::shared_ptr<std::vector<float>>,    // type code 5
                                             std::shared_ptr<std::vector<int64_t>>,  // type code 8
                                             std::shared_ptr<std::vector<double>>>>; // type code 9

// Type code of each alternative in order; 0 means the alternative cannot be read or written.
// The element size sent to the controller is the code with only bits 2 and 3 kept (4 or 8).
inline constexpr int kACSTypeCodes[] = {0, 4, 5, 8, 9};

inline int ACSTypeCode(const ACSData& data)
{
    return data ? kACSTypeCodes[data->index()] : 0;
}

inline int ACSElementSize(int typeCode)
{
    return typeCode & 0x0C;
}

// An ACSData holding a copy of the values, for example MakeACSData(std::vector<double>{1.5}).
template <class T>
ACSData MakeACSData(std::vector<T> values)
{
    return std::make_shared<typename ACSData::element_type>(
        std::make_shared<std::vector<T>>(std::move(values)));
}

// An ACSData that only selects the value type T (its vector is empty), for reads.
template <class T>
ACSData MakeACSDataOfType()
{
    return MakeACSData<T>({});
}
