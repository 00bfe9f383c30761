/*
 * Measures the free stack as the distance from the current frame down to the stack's lowest
 * address, which is looked up on a thread's first call and then kept for that thread.
 */
#include "foundation/StackRoom.h"

#include <pthread.h>

#include <cstdint>

namespace Travine {

namespace {

// The lowest address of the calling thread's stack; 0 when it cannot be learned.
uintptr_t StackLow()
{
    thread_local const uintptr_t low = [] {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
            return uintptr_t(0);
        void* base = nullptr;
        size_t size = 0;
        const bool known = ::pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr && size > 0;
        ::pthread_attr_destroy(&attr);
        return known ? reinterpret_cast<uintptr_t>(base) : uintptr_t(0);
    }();
    return low;
}

}  // namespace

bool HasStackRoom(size_t reserve)
{
    const uintptr_t low = StackLow();
    if (low == 0)
        return true;
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The first test keeps the unsigned subtraction from wrapping to a huge value when the frame
    // is not above low.
    return here > low && here - low > reserve;
}

}  // namespace Travine
