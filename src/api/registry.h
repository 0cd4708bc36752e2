// Internal to the library. DeviceRegistry: the process-wide map from port to device, the base
// port of the latest StartServer and the pending callback.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "DraloSimulator.h"
#include "device/dralo.h"
#include "platform/mutex.h"

namespace dralo {

using DevicePtr = std::shared_ptr<CDralo>;

class DeviceRegistry {
 public:
  static DeviceRegistry& Instance();

  // Host thread. Returns 0, or -1 for a null address or IP text.
  int StartServer(const ServerAddress* address, int count) EXCLUDES(m_mutex);
  void SetCallback(ServerInfoCallback callback) EXCLUDES(m_mutex);
  // The device on base port + index, or null. The pointer keeps the device alive (stopped or
  // not) for as long as the caller holds it.
  DevicePtr Find(int index) EXCLUDES(m_mutex);
  // Stops every device and joins every library thread.
  void StopAll() EXCLUDES(m_mutex);

 private:
  DeviceRegistry() = default;

  // Lock order: first of all; released before any device operation starts.
  CMutex m_mutex;
  std::map<int, DevicePtr> m_devices GUARDED_BY(m_mutex);
  // Devices that a later StartServer displaced from the map: they keep running until StopAll.
  std::vector<DevicePtr> m_displaced GUARDED_BY(m_mutex);
  bool m_hasBase GUARDED_BY(m_mutex) = false;
  int m_basePort GUARDED_BY(m_mutex) = 0;
  ServerInfoCallback m_pendingCallback GUARDED_BY(m_mutex) = nullptr;
  int m_deviceCounter GUARDED_BY(m_mutex) = 0;
};

}  // namespace dralo
