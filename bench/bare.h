// The baselines' server: the same work as the library's devices done with nothing but sockets
// and threads. Per device a listening socket and an accepting thread; per client a thread that
// sends the two greeting frames and then waits in a blocking recv, answering each 8-byte request
// with a 142-byte reply. No protocol parsing, no locks around sends, no logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "harness.h"

namespace bench {

class CBareServer {
 public:
  CBareServer() = default;
  ~CBareServer() { Stop(); }
  CBareServer(const CBareServer&) = delete;
  CBareServer& operator=(const CBareServer&) = delete;

  // Listens on basePort .. basePort + devices - 1 (basePort 0: one device, port picked by the
  // kernel). False when a port cannot be bound or a thread not started.
  bool Start(int basePort, int devices);
  void Stop();
  int Port(int device) const { return m_devices[static_cast<std::size_t>(device)]->port; }
  int Connections();  // clients whose thread has not ended yet
  // One change on every device: a status pair to each of its clients, each frame sent after a
  // writability test of at most 15 ms, like the library's fan-out. Microseconds it took.
  std::int64_t FanOut();

 private:
  struct Client {
    int fd = -1;
    CSmallThread thread;
  };
  struct Device {
    int port = 0;
    int listenFd = -1;
    int wakeFd = -1;
    CSmallThread acceptor;
    std::mutex mutex;
    std::vector<std::unique_ptr<Client>> clients;
  };
  void AcceptLoop(Device* device);
  static void ClientLoop(int fd);

  std::vector<std::unique_ptr<Device>> m_devices;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_live{0};
  std::uint32_t m_outputs = 0;
};

}  // namespace bench
