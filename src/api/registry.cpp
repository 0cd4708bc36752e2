#include "api/registry.h"

#include "log/log_writer.h"
#include "protocol/login.h"

namespace dralo {

namespace {

DeviceRegistry* g_registry = nullptr;

// Frees the library's process-wide state when it is unloaded (or the process ends), but only
// when no device exists: a host that exits without StopServer still has device threads
// running, and they must not find the registry, the log locks or the account table gone.
struct LibraryTeardown {
  ~LibraryTeardown() {
    if (CDralo::LiveCount() != 0) return;
    delete g_registry;
    g_registry = nullptr;
    ReleaseAccounts();
    ReleaseLogResources();
  }
} g_teardown;

}  // namespace

DeviceRegistry& DeviceRegistry::Instance() {
  static DeviceRegistry* registry = g_registry = new DeviceRegistry();
  return *registry;
}

int DeviceRegistry::StartServer(const ServerAddress* address, int count) {
  if (address == nullptr || address->ip == nullptr) return -1;
  std::vector<DevicePtr> created;
  {
    MutexLock lock(&m_mutex);
    m_hasBase = true;
    m_basePort = address->port;
    WriteLog("Simulator.log", "Starting DRALO Simulator Server!");
    for (int i = 0; i < count; ++i) {
      ServerAddress deviceAddress{address->ip,
                                  static_cast<int>(static_cast<unsigned>(address->port) +
                                                   static_cast<unsigned>(i))};
      auto device = std::make_shared<CDralo>(deviceAddress, m_deviceCounter++);
      auto [it, inserted] = m_devices.try_emplace(deviceAddress.port, device);
      if (!inserted) {
        m_displaced.push_back(std::move(it->second));
        it->second = device;
      }
      device->Start(m_pendingCallback);
    }
  }
  return 0;
}

void DeviceRegistry::SetCallback(ServerInfoCallback callback) {
  MutexLock lock(&m_mutex);
  m_pendingCallback = callback;
}

DevicePtr DeviceRegistry::Find(int index) {
  MutexLock lock(&m_mutex);
  if (m_devices.empty() || !m_hasBase) return nullptr;
  int port = static_cast<int>(static_cast<unsigned>(m_basePort) + static_cast<unsigned>(index));
  auto it = m_devices.find(port);
  return it == m_devices.end() ? nullptr : it->second;
}

void DeviceRegistry::StopAll() {
  std::vector<DevicePtr> devices;
  {
    MutexLock lock(&m_mutex);
    for (auto& entry : m_devices) devices.push_back(std::move(entry.second));
    for (auto& d : m_displaced) devices.push_back(std::move(d));
    m_devices.clear();
    m_displaced.clear();
    m_hasBase = false;
  }
  // Outside the registry lock: the devices' threads may be calling the host, and the host may
  // be calling exports.
  for (auto& d : devices) d->Stop();
}

}  // namespace dralo
