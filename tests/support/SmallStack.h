#pragma once
// Runs a function on a thread of its own with a stack of the given size and waits for it: for
// walks that recurse once per level of a hierarchy, to meet the end of a stack at a depth a
// test can build quickly. False when the thread could not be started.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace travine::test {

inline bool RunOnStack(size_t bytes, const std::function<void()>& fn)
{
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0)
        return false;
    ::pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const bool started = ::pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
    ::pthread_attr_destroy(&attr);
    if (started)
        ::pthread_join(thread, nullptr);
    return started;
}

}  // namespace travine::test
