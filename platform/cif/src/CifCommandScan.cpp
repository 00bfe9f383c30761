/*
 * Finds where CIF commands end in text that may arrive in pieces. Feed stops right after a
 * semicolon that closes a command and keeps its state, comment depth and running byte count in the
 * scan object, so the next call resumes where the last stopped, even inside a nested comment.
 * CifCommandEnd runs the same scan, freshly reset, over one buffer.
 */
#include "cif/CifCommandScan.h"

#include <cstring>

namespace Travine {

size_t CCifCommandScan::Feed(const char* data, size_t size, bool& ended)
{
    ended = false;
    size_t at = 0;
    while (at < size) {
        // Tested before the state, so a semicolon inside a comment ends nothing, and a comment
        // opened within a command falls back into that command at depth 0.
        if (m_iDepth > 0) {
            const char c = data[at++];
            if (c == '(')
                ++m_iDepth;
            else if (c == ')')
                --m_iDepth;
            continue;
        }
        if (m_state == State::Between) {
            const char c = data[at++];
            if (c == ';') {
                ended = true;
                break;
            }
            if (c == '(') {
                m_iDepth = 1;
                m_uiCommentAt = m_uiFed + at - 1;
            } else if (c >= '0' && c <= '9') {
                m_state = State::Extension;
                m_uiCommandAt = m_uiFed + at - 1;
            } else if ((c >= 'A' && c <= 'Z') || c == ')' || c == '-') {
                m_state = State::Command;
                m_uiCommandAt = m_uiFed + at - 1;
            }
            continue;
        }
        // Inside a command only its ';' and, unless it is an extension, a '(' matter.
        const char* semicolon = static_cast<const char*>(std::memchr(data + at, ';', size - at));
        const size_t stop = semicolon ? static_cast<size_t>(semicolon - data) : size;
        if (m_state == State::Command) {
            if (const char* open = static_cast<const char*>(std::memchr(data + at, '(', stop - at))) {
                at = static_cast<size_t>(open - data) + 1;
                m_iDepth = 1;
                m_uiCommentAt = m_uiFed + at - 1;
                continue;
            }
        }
        at = stop;
        if (semicolon) {
            ++at;
            m_state = State::Between;
            ended = true;
        }
        break;
    }
    m_uiFed += at;
    return at;
}

size_t CifCommandEnd(const char* data, size_t from, size_t size, CCifCommandScan& scan)
{
    scan.Reset();
    bool ended = false;
    const size_t taken = scan.Feed(data + from, size - from, ended);
    // Zero can only mean that no end was found, since a found end lies at least one byte past
    // from.
    return ended ? from + taken : 0;
}

}  // namespace Travine
