#pragma once
// PGSend: the send window of the pattern-generator link. Up to the maximum number of counted
// frames (exposure family 0x6200 with SubCmd 0xA010..0xA022 but 0xA019) may be unanswered;
// once the maximum is reached, nothing more leaves until the reply that answers the last
// unanswered counted frame has arrived. An uncounted frame sent while counted frames are
// unanswered also closes the window until then. Frames and replies with SubCmd 0xA019
// ("sub-field dwell"), 0xA053 ("pg stop scan") and 0xC027 ("lbc switch") never touch it.
// Every operation takes the window's own mutex and nothing else.

#include <cstdint>
#include <mutex>

namespace Travine {

class PGSend {
public:
    // Maximum unanswered counted frames ([SendLimit] MaxSendCount). Values below 1 act as 1.
    void SetMaxSendCount(int count);
    int GetMaxSendCount() const;

    // The send thread asks before taking the next frame off its queue.
    bool CanSend() const;
    // A frame left (low 16 bits of its Cmd and SubCmd).
    void AddSendCount(uint16_t cmd, uint16_t subCmd);
    // A reply arrived (its Cmd, SubCmd and P0). A counted reply is a 0x6301 reply with SubCmd
    // 0xA010..0xA022, except a shape reply (0xA011..0xA018) carrying the not-final 0xB006.
    void AddRecvCount(uint16_t cmd, uint16_t subCmd, uint32_t result);

    int GetSendCount() const;
    // Back to the state of construction (window open, nothing counted); the maximum stays.
    void Reset();

private:
    mutable std::mutex m_mutex;
    bool m_bCanSend = true;
    int m_iMaxSendCount = 10;
    int m_iSendCount = 0;
    int m_iRecvCount = 0;
};

}  // namespace Travine
