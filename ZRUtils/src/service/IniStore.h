#pragma once
// An ordered INI store: sections and keys in file order.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zerra::Utils {

class IniStore {
public:
    // Parses text. 0 on success, else the 1-based number of the first malformed line (a
    // header without ']', a line without '=', an empty key); nothing is kept on failure.
    int parse(std::string_view text);

    // The value text, or nothing when the key is absent.
    std::optional<std::string> get(const std::string& key, const std::string& section) const;
    std::vector<std::string> keys(const std::string& section) const;
    std::vector<std::string> sections() const;

private:
    struct Section {
        std::vector<std::string> order;
        std::map<std::string, std::string> values;
    };
    std::vector<std::string> m_order;
    std::map<std::string, Section> m_sections;
};

}  // namespace Zerra::Utils
