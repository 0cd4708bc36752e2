/*
 * Start moves the body to the heap and hands it to a new pthread. ThreadEntry owns and runs it.
 * Join waits for the thread and clears the flag and handle, so Start may be called again.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <memory>

namespace dralo {

namespace {
void* ThreadEntry(void* arg) {
  // Takes ownership of the body Start allocated, and frees it however the body ends.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // A thread of the library ends here rather than taking the host process down.
  }
  return nullptr;
}
}  // namespace

bool CThread::Start(std::function<void()> body, std::size_t stackBytes) {
  if (m_started) return false;
  auto* heapBody = new (std::nothrow) std::function<void()>(std::move(body));
  if (heapBody == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Requests below the platform minimum would make the stack size call fail, so they are raised to
  // it.
  if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
    stackBytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  }
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadEntry, heapBody);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never started, so ThreadEntry will not free the body.
    delete heapBody;
    return false;
  }
  static_assert(sizeof(pthread_t) <= sizeof(m_handle), "pthread_t does not fit");
  m_handle = static_cast<unsigned long long>(thread);
  m_started = true;
  return true;
}

void CThread::Join() {
  if (!m_started) return;
  pthread_join(static_cast<pthread_t>(m_handle), nullptr);
  m_started = false;
  m_handle = 0;
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept rest back into ts, so an interrupted sleep resumes for only the
  // remainder; 1500 ms starts as {1 s, 500000000 ns}.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace dralo
