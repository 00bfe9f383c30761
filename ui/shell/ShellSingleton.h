#pragma once
// The shell's singleton guard: a cached pointer, then a mutex and a second check, then create()
// exactly once. create() returns the object (a function-local static, or a heap object that is
// never deleted); the guard only makes the first use from several threads safe.

#include <atomic>
#include <mutex>

template <typename T, typename Create>
T* GuardedInstance(Create create) {
    static std::atomic<T*> s_cached{nullptr};
    T* object = s_cached.load(std::memory_order_acquire);
    if (!object) {
        static std::mutex s_mutex;
        std::lock_guard<std::mutex> lock(s_mutex);
        object = s_cached.load(std::memory_order_relaxed);
        if (!object) {
            object = create();
            s_cached.store(object, std::memory_order_release);
        }
    }
    return object;
}
