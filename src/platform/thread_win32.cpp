#include "platform/thread.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <process.h>
#include <windows.h>

#include <memory>
#include <new>

namespace dralo {

namespace {
// _beginthreadex rather than CreateThread, so the C runtime sets up (and frees) its per-thread
// data for threads that write logs and format text.
unsigned __stdcall ThreadEntry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // A thread of the library ends here rather than taking the host process down.
  }
  return 0;
}

HANDLE ToHandle(unsigned long long handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}
}  // namespace

bool CThread::Start(std::function<void()> body, std::size_t stackBytes) {
  if (m_started) return false;
  auto* heapBody = new (std::nothrow) std::function<void()>(std::move(body));
  if (heapBody == nullptr) return false;
  // The size reserves address space only; pages are committed as the stack grows. 0 would
  // mean the executable's default (1 MiB), which a host with many clients cannot afford.
  if (stackBytes > 0xFFFFFFFFu) stackBytes = 0xFFFFFFFFu;
  std::uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), ThreadEntry,
                                         heapBody, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    delete heapBody;
    return false;
  }
  m_handle = static_cast<unsigned long long>(handle);
  m_started = true;
  return true;
}

void CThread::Join() {
  if (!m_started) return;
  HANDLE thread = ToHandle(m_handle);
  // A thread cannot wait for its own end; it lets go of the handle and runs out by itself.
  if (GetThreadId(thread) != GetCurrentThreadId()) WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  m_started = false;
  m_handle = 0;
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  Sleep(static_cast<DWORD>(ms));
}

}  // namespace dralo
