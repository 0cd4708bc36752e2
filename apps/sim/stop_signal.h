// The stop request of dralo-sim: raised by Ctrl-C, SIGTERM, "quit" or the end of input, and
// seen by every wait of the console (a pulse train, "wait", reading standard input).
//
// Signals never run code of ours asynchronously: SIGINT and SIGTERM are blocked in every
// thread (the library's threads inherit the mask) and taken by one thread in sigwait, which
// raises the stop from ordinary thread context. A second signal while stopping ends the
// process at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace dralosim {

class CStopSignal {
 public:
  CStopSignal();
  ~CStopSignal();
  CStopSignal(const CStopSignal&) = delete;
  CStopSignal& operator=(const CStopSignal&) = delete;

  // Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts from now on)
  // and starts the signal thread. Call before any other thread exists. Returns false on failure.
  bool Start();
  // Ends the signal thread; call from the thread that called Start.
  void Finish();

  void Raise();
  bool Raised() const { return m_raised.load(); }
  // Readable once the stop has been raised, for poll.
  int Fd() const { return m_pipe[0]; }
  // Sleeps ms milliseconds; returns false early when the stop is raised.
  bool SleepFor(std::uint32_t ms) const;

 private:
  void SignalThread();

  std::atomic<bool> m_raised{false};
  std::atomic<bool> m_finishing{false};
  int m_pipe[2] = {-1, -1};
  std::thread m_thread;
};

}  // namespace dralosim
