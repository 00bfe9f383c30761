/*
 * Turns INI text into sections and keys, with vectors for file order and maps for lookup. parse
 * fills local containers and moves them into the members at the end, so a malformed line leaves
 * the earlier contents in place. There is no lock here; CCfg calls it under its own mutex.
 */
#include "IniStore.h"

namespace Zerra::Utils {

namespace {

// The result points into the argument's text and lives no longer than it. Stripping '\r' lets CRLF
// files parse like LF ones.
std::string_view Trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

int IniStore::parse(std::string_view text) {
    std::vector<std::string> order;
    std::map<std::string, Section> sections;
    // A UTF-8 byte order mark would otherwise hide the '[' or ';' that starts the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // Keys ahead of the first header go into the section with the empty name.
    std::string current;
    auto ensure = [&](const std::string& name) -> Section& {
        auto it = sections.find(name);
        if (it == sections.end()) {
            order.push_back(name);
            it = sections.emplace(name, Section{}).first;
        }
        return it->second;
    };
    int lineNo = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Moving past size() ends the loop after a last line without newline: for "a=1", pos
        // becomes 4 and 4 <= 3 fails.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        std::string_view line = Trim(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" fails here too, so size() - 2 below cannot wrap around.
            if (line.back() != ']') {
                return lineNo;
            }
            current = std::string(Trim(line.substr(1, line.size() - 2)));
            ensure(current);
            continue;
        }
        // Only the first '=' splits: "url=a=b" gives key "url" and value "a=b".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return lineNo;
        }
        std::string key(Trim(line.substr(0, eq)));
        if (key.empty()) {
            return lineNo;
        }
        Section& sec = ensure(current);
        // A repeated key takes the later value but keeps its first place in the order.
        auto [it, inserted] = sec.values.insert_or_assign(key, std::string(Trim(line.substr(eq + 1))));
        if (inserted) {
            sec.order.push_back(key);
        }
    }
    m_order = std::move(order);
    m_sections = std::move(sections);
    return 0;
}

std::optional<std::string> IniStore::get(const std::string& key, const std::string& section) const {
    auto s = m_sections.find(section);
    if (s == m_sections.end()) {
        return std::nullopt;
    }
    auto k = s->second.values.find(key);
    if (k == s->second.values.end()) {
        return std::nullopt;
    }
    return k->second;
}

std::vector<std::string> IniStore::keys(const std::string& section) const {
    auto s = m_sections.find(section);
    return s == m_sections.end() ? std::vector<std::string>{} : s->second.order;
}

std::vector<std::string> IniStore::sections() const {
    return m_order;
}

}  // namespace Zerra::Utils
