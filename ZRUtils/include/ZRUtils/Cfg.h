#pragma once
// Read access to one INI configuration file, process-wide.
//
// File syntax: "[section]" headers and "key = value" lines beneath them; keys before the first
// header belong to the section "". Lines whose first non-blank character is ';' or '#' are
// comments; there are no inline comments and no continuation lines. Keys and values are
// trimmed; a key seen twice in a section keeps its first position and its last value.
// Keys and sections are listed in file order.
//
// Typed reads: a number is read only when the whole value text is one number in C notation
// (locale-independent: "1.5", never "1,5"); "12abc" gives the default. Booleans: "1", "true",
// "yes", "on" are true and "0", "false", "no", "off" false, in any letter case; anything else
// gives the default. A key whose value is empty counts as absent.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZRUtils/Export.h"

namespace Zerra::Utils {

class IniStore;

class ZRUTILS_EXPORT CCfg {
public:
    CCfg();
    ~CCfg();
    CCfg(const CCfg&) = delete;
    CCfg& operator=(const CCfg&) = delete;

    // The singleton, created on first use with no file loaded.
    static CCfg* instance();
    // Destroys the singleton; must not race with its users.
    static void exitInstance();

    // Result of load for a path that names no regular file (a FIFO, a directory, a device).
    static constexpr int kNotRegularFile = -2;

    // Replaces everything held by the file at path. 0 on success; -1 when the file cannot be
    // read (or is larger than 16 MiB); kNotRegularFile, without waiting, when path is no
    // regular file; otherwise the number of the first malformed line. On failure nothing is
    // held and every read returns its default. Logs nothing.
    int load(const char* path);

    // Key first, then section. The default when nothing is loaded, the key is absent or its
    // value is empty.
    std::string getCfgValue(const std::string& key, const std::string& section, const std::string& def) const;
    template <class T>
    T getCfg(const std::string& key, const std::string& section, T def) const;

    // The section's keys / all section names, in file order; empty when nothing is loaded.
    std::vector<std::string> getKeys(const std::string& section) const;
    std::vector<std::string> getSections() const;

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<IniStore> m_parser;

    static std::atomic<CCfg*> s_pInstance;
    static std::mutex s_mutex;
};

extern template ZRUTILS_EXPORT int CCfg::getCfg<int>(const std::string&, const std::string&, int) const;
extern template ZRUTILS_EXPORT float CCfg::getCfg<float>(const std::string&, const std::string&, float) const;
extern template ZRUTILS_EXPORT bool CCfg::getCfg<bool>(const std::string&, const std::string&, bool) const;

// Conversions used by the typed reads, for callers that hold a value text of their own.
// Each returns false (and leaves *out alone) when the text is not a whole value.
ZRUTILS_EXPORT bool ParseCfgInt(const std::string& text, int* out);
ZRUTILS_EXPORT bool ParseCfgFloat(const std::string& text, float* out);
ZRUTILS_EXPORT bool ParseCfgBool(const std::string& text, bool* out);

}  // namespace Zerra::Utils
