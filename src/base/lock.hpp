// Locks for the process-wide standard streams: one atomic each. The process has a single thread, so a
// take is one atomic exchange and no library call; should a second thread ever contend, it yields the
// processor between tries (sched_yield) until the holder gives the lock back.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace flagseal {

class Lock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  [[nodiscard]] bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The thread that holds it may take it again; it is free once every take has been given back.
class ReentrantLock {
 public:
  void lock() noexcept {
    while (!try_lock()) std::this_thread::yield();
  }
  [[nodiscard]] bool try_lock() noexcept {
    const void* self = current_thread();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    const void* none = nullptr;
    if (!owner_.compare_exchange_strong(none, self, std::memory_order_acquire)) return false;
    depth_ = 1;
    return true;
  }
  void unlock() noexcept {
    if (--depth_ == 0) owner_.store(nullptr, std::memory_order_release);
  }

 private:
  // A per-thread address tells threads apart without asking the thread library.
  static const void* current_thread() noexcept {
    thread_local const char tag = 0;
    return &tag;
  }

  std::atomic<const void*> owner_{nullptr};
  std::size_t depth_ = 0;
};

}  // namespace flagseal
