#pragma once
// IPGNetworkEvent: the listener interface of the pattern-generator link, and
// CPGNetworkEventCache: the table that routes replies to listeners by (Cmd, SubCmd).
//
// Listeners are called on the link's dispatch thread (the link-lost notification included),
// with the table's mutex held: once UnregisterNetworkEvent has returned, the listener is never
// called again, so an object unregisters before it is destroyed and may then be destroyed at
// once. The mutex is recursive, so a listener may register, unregister or set a custom
// parameter from inside its callback; it may also send through the link (sending only queues).
// A listener must not block for long, and must not wait for another thread that is itself
// calling into this table.

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Travine {

class IPGNetworkEvent {
public:
    virtual ~IPGNetworkEvent() = default;
    // Line data of a line scan (SubCmd 0xA051 or 0xC016): the key's custom parameter and the
    // samples.
    virtual void LineScan(int customParam, const std::vector<uint16_t>& samples)
    {
        (void)customParam, (void)samples;
    }
    // One image line of an image scan (SubCmd 0xA052 or 0xC017): custom parameter, line number
    // (low 16 bits of P0) and the samples.
    virtual void WhileScan(int customParam, uint16_t line, const std::vector<uint16_t>& samples)
    {
        (void)customParam, (void)line, (void)samples;
    }
    // Any other reply: Cmd, SubCmd, a value (P1 for SubCmd 0xA021/0xA022 and for Cmd 0x6306,
    // the key's custom parameter otherwise) and P0 as result. (1, 1, 0, 0) reports a lost link.
    virtual void CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result)
    {
        (void)cmd, (void)subCmd, (void)value, (void)result;
    }
};

using PGNetworkEventKey = std::pair<uint16_t, uint16_t>;  // (Cmd, SubCmd)

class CPGNetworkEventCache {
public:
    // For each pair: the key's listener becomes this one (replacing an earlier one) and its
    // custom parameter 0. One hold of the mutex for the whole list. A null listener is ignored.
    void RegisterNetworkEvent(IPGNetworkEvent* listener, const std::vector<PGNetworkEventKey>& keys);
    // Removes every key whose listener is this one, and the listener from the link-lost
    // watchers. After the call returns no delivery to it is running or will start.
    void UnregisterNetworkEvent(IPGNetworkEvent* listener);
    // Adds a listener that hears of a lost link (CommonResponse (1, 1, 0, 0)) besides the
    // link-lost key's own listener, which a key holds only one of. Added once however often
    // called; a null listener is ignored.
    void WatchLinkLost(IPGNetworkEvent* listener);
    // Stores the key's custom parameter; false (and an error line) for an unknown key.
    bool SetNetworkEventCustomParam(const PGNetworkEventKey& key, int value);
    // The key's custom parameter, nothing for an unknown key.
    std::optional<int> GetNetworkEventCustomParam(const PGNetworkEventKey& key) const;

    // Calls fn(listener, customParam) under the mutex when the key has a listener; false when
    // it has none (fn is then not called).
    template <typename Fn>
    bool Deliver(const PGNetworkEventKey& key, Fn&& fn)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end() || !it->second.listener)
            return false;
        fn(it->second.listener, it->second.customParam);
        return true;
    }

    // Calls fn(listener) for every link-lost watcher under the mutex; a watcher that a callback
    // unregisters is not called after that.
    template <typename Fn>
    void DeliverToLinkWatchers(Fn&& fn)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const std::vector<IPGNetworkEvent*> watchers = m_linkWatchers;
        for (IPGNetworkEvent* watcher : watchers)
            if (std::find(m_linkWatchers.begin(), m_linkWatchers.end(), watcher) != m_linkWatchers.end())
                fn(watcher);
    }

    void Clear();

private:
    struct Entry {
        IPGNetworkEvent* listener = nullptr;
        int customParam = 0;
    };
    mutable std::recursive_mutex m_mutex;
    std::map<PGNetworkEventKey, Entry> m_entries;
    std::vector<IPGNetworkEvent*> m_linkWatchers;
};

}  // namespace Travine
