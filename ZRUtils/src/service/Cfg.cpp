/*
 * Reads an INI file into one process-wide settings object and answers typed lookups from it.
 * Loading swaps in an empty IniStore before the file is touched, so after a failed load lookups
 * return the caller's defaults. Values stay text in the store and are converted at lookup by the
 * strict ParseCfg functions, which write their output only on success. m_mutex covers loading and
 * lookups, while s_mutex guards only the creation and deletion of the instance.
 */
#include "ZRUtils/Cfg.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <sstream>

#include "IniStore.h"

namespace Zerra::Utils {

std::atomic<CCfg*> CCfg::s_pInstance{nullptr};
std::mutex CCfg::s_mutex;

namespace {
// Checked against fstat before the buffer is allocated; a file of exactly this size is still
// accepted.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;
}

CCfg::CCfg() = default;

CCfg::~CCfg() {
    std::lock_guard lock(m_mutex);
    m_parser.reset();
}

CCfg* CCfg::instance() {
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // constructed object.
    CCfg* p = s_pInstance.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard lock(s_mutex);
    // Looked at again under the lock, because another thread may have created the object since the
    // first look.
    p = s_pInstance.load();
    if (!p) {
        p = new CCfg();
        s_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

// Pointers obtained from instance() are invalid after this. A second call deletes null, which does
// nothing, and a later instance() starts with no settings.
void CCfg::exitInstance() {
    std::lock_guard lock(s_mutex);
    delete s_pInstance.exchange(nullptr);
}

int CCfg::load(const char* path) {
    std::lock_guard lock(m_mutex);
    m_parser = std::make_unique<IniStore>();
    if (!path) {
        return -1;
    }
    // Opened without waiting, and read only when it is a regular file: opening a FIFO would wait
    // for a writer, and a device or a directory holds no settings.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    std::string text;
    struct stat st {};
    int rc = 0;
    if (::fstat(fd, &st) != 0 || st.st_size > kMaxFileBytes) {
        rc = -1;
    } else if (!S_ISREG(st.st_mode)) {
        rc = kNotRegularFile;
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // One read may deliver less than was asked for, so it repeats until the buffer is full or
        // no more bytes come.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        text.resize(got);  // a file that shrank meanwhile is taken as it now is
    }
    ::close(fd);
    if (rc != 0) {
        return rc;
    }
    // Gives 0, or the positive number of the malformed line, which callers can tell from the -1 of
    // an unreadable file.
    return m_parser->parse(text);
}

// An empty value counts as absent: "logFile=" yields def, not an empty string.
std::string CCfg::getCfgValue(const std::string& key, const std::string& section, const std::string& def) const {
    std::lock_guard lock(m_mutex);
    if (!m_parser) {
        return def;
    }
    auto v = m_parser->get(key, section);
    return (!v || v->empty()) ? def : *v;
}

// from_chars takes no leading '+', so it is skipped here. The whole text must be used: "+42" gives
// 42, but "12ms" stops at 'm' and fails, as does a number too large for int.
bool ParseCfgInt(const std::string& text, int* out) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') {
        ++b;
    }
    int v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseCfgFloat(const std::string& text, float* out) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') {
        ++b;
    }
    float v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseCfgBool(const std::string& text, bool* out) {
    std::string t = text;
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "1" || t == "true" || t == "yes" || t == "on") {
        *out = true;
        return true;
    }
    if (t == "0" || t == "false" || t == "no" || t == "off") {
        *out = false;
        return true;
    }
    return false;
}

template <class T>
T CCfg::getCfg(const std::string& key, const std::string& section, T def) const {
    std::lock_guard lock(m_mutex);
    if (!m_parser) {
        return def;
    }
    auto v = m_parser->get(key, section);
    if (!v || v->empty()) {
        return def;
    }
    // Starts as def because a failed parse leaves it alone: "abc" read as int with default 3 gives
    // 3.
    T out = def;
    if constexpr (std::is_same_v<T, int>) {
        ParseCfgInt(*v, &out);
    } else if constexpr (std::is_same_v<T, float>) {
        ParseCfgFloat(*v, &out);
    } else {
        ParseCfgBool(*v, &out);
    }
    return out;
}

// The template body is visible only in this source file, so other files can link only against the
// types instantiated here.
template int CCfg::getCfg<int>(const std::string&, const std::string&, int) const;
template float CCfg::getCfg<float>(const std::string&, const std::string&, float) const;
template bool CCfg::getCfg<bool>(const std::string&, const std::string&, bool) const;

std::vector<std::string> CCfg::getKeys(const std::string& section) const {
    std::lock_guard lock(m_mutex);
    return m_parser ? m_parser->keys(section) : std::vector<std::string>{};
}

std::vector<std::string> CCfg::getSections() const {
    std::lock_guard lock(m_mutex);
    return m_parser ? m_parser->sections() : std::vector<std::string>{};
}

}  // namespace Zerra::Utils
