// Internal to the library. CMonitor: the lock of one connection. It serialises Close and every
// frame sent on the connection's socket, so frames never interleave and the socket is never
// used after it has been closed.
#pragma once

#include "platform/mutex.h"

namespace dralo {

class CAPABILITY("mutex") CMonitor {
 public:
  CMonitor() = default;
  virtual ~CMonitor() = default;
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  void Lock() ACQUIRE() { m_mutex.Lock(); }
  void Unlock() RELEASE() { m_mutex.Unlock(); }

 private:
  CMutex m_mutex;
};

class SCOPED_CAPABILITY MonitorLock {
 public:
  explicit MonitorLock(CMonitor* monitor) ACQUIRE(monitor) : m_monitor(monitor) {
    m_monitor->Lock();
  }
  ~MonitorLock() RELEASE() { m_monitor->Unlock(); }
  MonitorLock(const MonitorLock&) = delete;
  MonitorLock& operator=(const MonitorLock&) = delete;

 private:
  CMonitor* const m_monitor;
};

}  // namespace dralo
