// Internal to the library. A plain (non-recursive) mutex and a condition variable on the
// platform's own primitives: pthreads on POSIX, SRW locks and condition variables on Windows.
#pragma once

#include "platform/thread_annotations.h"

namespace dralo {

class CAPABILITY("mutex") CMutex {
 public:
  CMutex();
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();

 private:
  friend class CCondVar;
  alignas(8) unsigned char m_storage[64];  // pthread_mutex_t or SRWLOCK
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(CMutex* mu) ACQUIRE(mu) : m_mu(mu) { m_mu->Lock(); }
  ~MutexLock() RELEASE() { m_mu->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  CMutex* const m_mu;
};

class CCondVar {
 public:
  CCondVar();
  ~CCondVar();
  CCondVar(const CCondVar&) = delete;
  CCondVar& operator=(const CCondVar&) = delete;

  // Both are called with `mu` held and return with it held; either may wake spuriously.
  void Wait(CMutex* mu) REQUIRES(mu);
  // Waits at most timeoutMs (0 or more); returns false on time-out.
  bool WaitFor(CMutex* mu, int timeoutMs) REQUIRES(mu);
  void NotifyAll();

 private:
  alignas(8) unsigned char m_storage[64];  // pthread_cond_t or CONDITION_VARIABLE
};

}  // namespace dralo
