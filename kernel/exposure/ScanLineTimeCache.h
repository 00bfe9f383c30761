#pragma once
// What the pattern-generator link needs of the write-field imaging's line-time store: it
// records the arrival time of every image line before the line reaches its listener. The
// imaging registers its implementation at start-up (SetInstance); while none is registered the
// link records nothing.

#include <cstdint>
#include <memory>

namespace Travine {

class CScanLineTimeCache {
public:
    virtual ~CScanLineTimeCache() = default;

    // The registered store, or null. Thread-safe.
    static std::shared_ptr<CScanLineTimeCache> GetInstance();
    // Registers the implementation (null removes it). Thread-safe.
    static void SetInstance(std::shared_ptr<CScanLineTimeCache> instance);

    // Keeps the arrival time (milliseconds since 1970) of a line of an image scan. Called on
    // the link's dispatch thread.
    virtual void RecordLineTime(int imageId, uint16_t line, int64_t timeMs) = 0;
};

}  // namespace Travine
