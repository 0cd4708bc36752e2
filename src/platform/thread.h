// Internal to the library. Joinable threads with a chosen stack size, and sleep.
#pragma once

#include <cstddef>
#include <functional>

namespace dralo {

// Library threads are many (one per connection) and shallow, so they get small stacks.
#ifndef DRALO_THREAD_STACK_BYTES
#define DRALO_THREAD_STACK_BYTES (256 * 1024)
#endif
constexpr std::size_t kThreadStackBytes = DRALO_THREAD_STACK_BYTES;

// Owns one joinable thread. The body must not throw: Start wraps it in a catch-all anyway, so a
// stray exception ends the thread instead of the process. Join must be called (from another
// thread) before destruction of a started thread; the destructor joins as a last resort.
class CThread {
 public:
  CThread() = default;
  ~CThread() { Join(); }
  CThread(CThread&& other) noexcept : m_started(other.m_started), m_handle(other.m_handle) {
    other.m_started = false;
    other.m_handle = 0;
  }
  CThread& operator=(CThread&& other) noexcept {
    if (this != &other) {
      Join();
      m_started = other.m_started;
      m_handle = other.m_handle;
      other.m_started = false;
      other.m_handle = 0;
    }
    return *this;
  }
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Returns false (and leaves the object empty) when the thread cannot be created.
  bool Start(std::function<void()> body, std::size_t stackBytes = kThreadStackBytes);
  bool Joinable() const { return m_started; }
  void Join();

 private:
  bool m_started = false;
  unsigned long long m_handle = 0;  // pthread_t or HANDLE
};

// Sleeps at least `ms` milliseconds; 0 or less returns at once.
void SleepMs(int ms);

}  // namespace dralo
