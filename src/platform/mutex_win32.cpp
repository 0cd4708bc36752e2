#include "platform/mutex.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace dralo {

// SRW locks and condition variables are pointer-sized, need no destruction and cannot fail to
// initialise, so the storage simply holds them.
static_assert(sizeof(SRWLOCK) <= 64 && sizeof(CONDITION_VARIABLE) <= 64,
              "native lock does not fit its storage");
static_assert(alignof(SRWLOCK) <= 8 && alignof(CONDITION_VARIABLE) <= 8,
              "native lock needs a stricter alignment than its storage");

namespace {
SRWLOCK* Native(unsigned char* storage) { return reinterpret_cast<SRWLOCK*>(storage); }
CONDITION_VARIABLE* NativeCond(unsigned char* storage) {
  return reinterpret_cast<CONDITION_VARIABLE*>(storage);
}
}  // namespace

CMutex::CMutex() { InitializeSRWLock(Native(m_storage)); }
CMutex::~CMutex() = default;
void CMutex::Lock() { AcquireSRWLockExclusive(Native(m_storage)); }
void CMutex::Unlock() { ReleaseSRWLockExclusive(Native(m_storage)); }

CCondVar::CCondVar() { InitializeConditionVariable(NativeCond(m_storage)); }
CCondVar::~CCondVar() = default;

void CCondVar::Wait(CMutex* mu) {
  SleepConditionVariableSRW(NativeCond(m_storage), Native(mu->m_storage), INFINITE, 0);
}

bool CCondVar::WaitFor(CMutex* mu, int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  // The wait is measured on the system's tick count, so a wall-clock step cannot stretch it.
  if (SleepConditionVariableSRW(NativeCond(m_storage), Native(mu->m_storage),
                                static_cast<DWORD>(timeoutMs), 0)) {
    return true;
  }
  return GetLastError() != ERROR_TIMEOUT;
}

void CCondVar::NotifyAll() { WakeAllConditionVariable(NativeCond(m_storage)); }

}  // namespace dralo
