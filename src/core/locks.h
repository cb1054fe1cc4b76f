// The library's locks, annotated for clang's thread-safety analysis (-Wthread-safety): each lock
// is a capability, what it guards says so (GUARDED_BY), and what a function needs held says so
// (REQUIRES), so the compiler checks the lock rule of docs/architecture.md. Other compilers see
// plain mutexes.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define USB_CAM_TSA(x) __attribute__((x))
#else
#define USB_CAM_TSA(x)
#endif

#define CAPABILITY(x) USB_CAM_TSA(capability(x))
#define SCOPED_CAPABILITY USB_CAM_TSA(scoped_lockable)
#define GUARDED_BY(x) USB_CAM_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) USB_CAM_TSA(pt_guarded_by(x))
#define REQUIRES(...) USB_CAM_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) USB_CAM_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) USB_CAM_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) USB_CAM_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) USB_CAM_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) USB_CAM_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) USB_CAM_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) USB_CAM_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) USB_CAM_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) USB_CAM_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS USB_CAM_TSA(no_thread_safety_analysis)

namespace usb_cam {

// A std::mutex the analysis knows. It remembers its holder, so that code reached only with the
// lock held by a holder the analysis cannot follow (a session's SlotLock, taken by mode) says so
// with assert_held(), which a debug build checks.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() {
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() RELEASE() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (!m_.try_lock()) {
            return false;
        }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void assert_held() const ASSERT_CAPABILITY(this) {
        assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
    }

  private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexHold {
  public:
    explicit MutexHold(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexHold() RELEASE() { m_.unlock(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

  private:
    Mutex& m_;
};

// A shared/exclusive lock that lets a waiting writer in first: once a writer waits, new readers
// wait behind it, so a scan is never starved by sessions that keep starting on other threads.
// Allocates nothing.
class CAPABILITY("shared mutex") SharedMutex {
  public:
    void lock() ACQUIRE() {
        std::unique_lock<std::mutex> hold(m_);
        ++writers_waiting_;
        turn_.wait(hold, [&] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        writer_ = true;
    }
    bool try_lock() TRY_ACQUIRE(true) {
        std::lock_guard<std::mutex> hold(m_);
        if (writer_ || readers_ != 0) {
            return false;
        }
        writer_ = true;
        return true;
    }
    void unlock() RELEASE() {
        {
            std::lock_guard<std::mutex> hold(m_);
            writer_ = false;
        }
        turn_.notify_all();
    }
    void lock_shared() ACQUIRE_SHARED() {
        std::unique_lock<std::mutex> hold(m_);
        turn_.wait(hold, [&] { return !writer_ && writers_waiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() RELEASE_SHARED() {
        bool last = false;
        {
            std::lock_guard<std::mutex> hold(m_);
            last = --readers_ == 0;
        }
        if (last) {
            turn_.notify_all();
        }
    }

  private:
    std::mutex m_;
    std::condition_variable turn_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY ExclusiveHold {
  public:
    explicit ExclusiveHold(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~ExclusiveHold() RELEASE() { m_.unlock(); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  private:
    SharedMutex& m_;
};

}  // namespace usb_cam
