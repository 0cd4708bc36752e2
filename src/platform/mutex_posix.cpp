/*
 * Implements the mutex and condition variable on POSIX threads by constructing each native object
 * directly inside the class's own byte storage, so nothing is allocated. A failed initialisation
 * aborts the process rather than leaving an unusable lock. WaitFor turns a relative time-out into
 * an absolute deadline on the monotonic clock, because pthread_cond_timedwait takes a deadline and
 * the condition variable is set to that clock.
 */
#include "platform/mutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace dralo {

// Native and NativeCond reinterpret the byte storage, so a larger native type would overrun it;
// this stops such a build.
static_assert(sizeof(pthread_mutex_t) <= 64 && sizeof(pthread_cond_t) <= 64,
              "native lock does not fit its storage");

namespace {
pthread_mutex_t* Native(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
pthread_cond_t* NativeCond(unsigned char* storage) {
  return reinterpret_cast<pthread_cond_t*>(storage);
}
}  // namespace

CMutex::CMutex() {
  if (pthread_mutex_init(Native(m_storage), nullptr) != 0) std::abort();
}
CMutex::~CMutex() { pthread_mutex_destroy(Native(m_storage)); }
void CMutex::Lock() { pthread_mutex_lock(Native(m_storage)); }
void CMutex::Unlock() { pthread_mutex_unlock(Native(m_storage)); }

CCondVar::CCondVar() {
  // Time-outs are measured on the monotonic clock, so a wall-clock step cannot stretch them.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_cond_init(NativeCond(m_storage), &attr) != 0) std::abort();
  pthread_condattr_destroy(&attr);
}
CCondVar::~CCondVar() { pthread_cond_destroy(NativeCond(m_storage)); }

void CCondVar::Wait(CMutex* mu) { pthread_cond_wait(NativeCond(m_storage), Native(mu->m_storage)); }

bool CCondVar::WaitFor(CMutex* mu, int timeoutMs) {
  // A negative time-out becomes a deadline of now, so the wait returns at once with a time-out.
  if (timeoutMs < 0) timeoutMs = 0;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  // Carry example: tv_nsec 700,000,000 plus 500 ms gives 1,200,000,000, so one second moves to
  // tv_sec and 200,000,000 remains.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // True on a wake-up, including a spurious one, so callers must recheck their condition.
  return pthread_cond_timedwait(NativeCond(m_storage), Native(mu->m_storage), &deadline) !=
         ETIMEDOUT;
}

void CCondVar::NotifyAll() { pthread_cond_broadcast(NativeCond(m_storage)); }

}  // namespace dralo
