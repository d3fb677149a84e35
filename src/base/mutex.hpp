// The process's locks: POSIX mutexes with std::mutex's interface (lock, try_lock, unlock), for
// std::lock_guard. std::mutex reports a failed lock by throwing std::system_error, and linking that
// brings the C++ runtime's error categories: their start-up, their destructors at exit and a second
// strerror beside the failure path's own. A lock here fails only through a fault of the program itself,
// and that ends the process as any other fatal runtime error does. Not signal-safe.
#pragma once

#include <pthread.h>

#include "failure.hpp"

namespace flagseal {

template <int Kind>
class BasicMutex {
 public:
  constexpr BasicMutex() noexcept = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() noexcept {
    if (pthread_mutex_lock(&mutex_) != 0) fatal_runtime_error("failed to take a lock");
  }
  [[nodiscard]] bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { (void)pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = Kind == PTHREAD_MUTEX_RECURSIVE ? pthread_mutex_t(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
                                                           : pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER);
};

using Mutex = BasicMutex<PTHREAD_MUTEX_NORMAL>;
// Taken again by the thread that holds it, it counts; each take needs its unlock.
using RecursiveMutex = BasicMutex<PTHREAD_MUTEX_RECURSIVE>;

}  // namespace flagseal
