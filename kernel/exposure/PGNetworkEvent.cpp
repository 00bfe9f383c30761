/*
 * Holds the routing table that turns a (Cmd, SubCmd) key into a listener and its custom parameter,
 * plus a separate list of listeners to tell about a lost link. Each operation takes the one
 * recursive mutex that the header's Deliver templates keep locked during a callback, so a change
 * from another thread waits until a running callback has ended.
 */
#include "exposure/PGNetworkEvent.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FormatHexValue.h"

namespace Travine {

void CPGNetworkEventCache::RegisterNetworkEvent(IPGNetworkEvent* listener, const std::vector<PGNetworkEventKey>& keys)
{
    if (!listener)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Registering a key again also puts its custom parameter back to 0, so
    // SetNetworkEventCustomParam has to follow the registration.
    for (const PGNetworkEventKey& key : keys)
        m_entries[key] = Entry{listener, 0};
}

void CPGNetworkEventCache::UnregisterNetworkEvent(IPGNetworkEvent* listener)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::erase_if(m_entries, [listener](const auto& entry) { return entry.second.listener == listener; });
    std::erase(m_linkWatchers, listener);
}

void CPGNetworkEventCache::WatchLinkLost(IPGNetworkEvent* listener)
{
    if (!listener)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (std::find(m_linkWatchers.begin(), m_linkWatchers.end(), listener) == m_linkWatchers.end())
        m_linkWatchers.push_back(listener);
}

bool CPGNetworkEventCache::SetNetworkEventCustomParam(const PGNetworkEventKey& key, int value)
{
    {
        // The inner block ends this hold of the mutex before the error line is written, so logging
        // does not prolong it.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto it = m_entries.find(key);
        if (it != m_entries.end()) {
            it->second.customParam = value;
            return true;
        }
    }
    CKernelLog::GetInstance()->Write(LOG_ERROR,
                                     "CPGNetworkEventCache::SetNetworkEventCustomParam Not Find Key! Cmd:%s, SubCmd:%s",
                                     FormatHexValue(key.first).c_str(), FormatHexValue(key.second).c_str());
    return false;
}

std::optional<int> CPGNetworkEventCache::GetNetworkEventCustomParam(const PGNetworkEventKey& key) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second.customParam;
}

void CPGNetworkEventCache::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_entries.clear();
    m_linkWatchers.clear();
}

}  // namespace Travine
