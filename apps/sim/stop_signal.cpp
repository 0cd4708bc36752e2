/*
 * Turns SIGINT and SIGTERM into a stop flag plus a pipe byte: Start blocks the signals and starts
 * SignalThread, which takes them with sigwait and calls Raise. Raise sets the flag once and writes
 * one byte, so the poll in SleepFor wakes at once, and the pipe stays readable for every later
 * wait. Finish sets m_finishing, wakes the waiting thread with SIGUSR1 and joins it.
 */
#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "output.h"

namespace dralosim {
namespace {

// SIGUSR1 only tells the signal thread to end; it stays blocked like the others.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

CStopSignal::CStopSignal() {
  // A failed pipe leaves both ends at -1, which makes Start refuse; O_NONBLOCK keeps the write in
  // Raise from ever blocking.
  if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) m_pipe[0] = m_pipe[1] = -1;
}

CStopSignal::~CStopSignal() {
  for (int fd : m_pipe)
    if (fd >= 0) ::close(fd);
}

bool CStopSignal::Start() {
  if (m_pipe[0] < 0) return false;
  const sigset_t set = HandledSignals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  m_thread = std::thread(&CStopSignal::SignalThread, this);
  return true;
}

void CStopSignal::Finish() {
  if (!m_thread.joinable()) return;
  // Set before the signal is sent, so SignalThread sees it on waking and returns instead of
  // waiting again.
  m_finishing = true;
  ::pthread_kill(m_thread.native_handle(), SIGUSR1);
  m_thread.join();
}

void CStopSignal::Raise() {
  // exchange lets only the first Raise write, so the pipe holds at most one byte and that byte is
  // never read.
  if (m_raised.exchange(true)) return;
  const char byte = 1;
  // The pipe is empty until now, so one byte always fits.
  [[maybe_unused]] const ssize_t n = ::write(m_pipe[1], &byte, 1);
}

bool CStopSignal::SleepFor(std::uint32_t ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (Raised()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    pollfd p{m_pipe[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

void CStopSignal::SignalThread() {
  const sigset_t set = HandledSignals();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR1) {
      if (m_finishing) return;
      continue;
    }
    if (Raised()) {
      PrintLine(stderr, "dralo-sim: second signal, exiting at once");
      ::_exit(1);
    }
    PrintLine(stderr, signal == SIGINT ? "dralo-sim: interrupted, stopping" : "dralo-sim: terminated, stopping");
    Raise();
  }
}

}  // namespace dralosim
