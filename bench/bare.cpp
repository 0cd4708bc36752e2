/*
 * Baseline server built on plain sockets and threads. Start gives each device a loopback listener,
 * an eventfd and an acceptor thread, and each accepted socket gets its own thread running
 * ClientLoop. ClientLoop sends the shared greeting frames, then answers each request-sized run of
 * received bytes with the prebuilt reply. FanOut and the acceptors share each device's mutex over
 * its client list. Stop wakes and joins the acceptors before it shuts down and joins the clients.
 */
#include "bare.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

struct Greeting {
  std::vector<std::uint8_t> status;
  std::vector<std::uint8_t> expansion;
  std::vector<std::uint8_t> reply;
};

// Built on the first call; a function-local static makes that one build thread-safe, and every
// later call returns the same frames.
const Greeting& Frames() {
  static const Greeting g = [] {
    Greeting x;
    BuildStatusPair(0, &x.status, &x.expansion);
    x.reply = UsageReplyFrame();
    return x;
  }();
  return g;
}

// One frame the way the library's send path does it: a writability test, then one send.
void SendFrame(int fd, const std::vector<std::uint8_t>& frame) {
  // A frame is dropped, not queued, when the socket is not writable within the wait or when send
  // would block; a partial send is not retried.
  if (PollOne(fd, POLLOUT, kWritableWaitMs) != 1) return;
  ssize_t ignored = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

int OpenListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose; BoundPort then reads back the port actually bound.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

}  // namespace

bool CBareServer::Start(int basePort, int devices) {
  Frames();  // built before any thread needs them
  m_stop.store(false);
  for (int d = 0; d < devices; ++d) {
    auto device = std::make_unique<Device>();
    device->listenFd = OpenListener(basePort == 0 ? 0 : basePort + d);
    device->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (device->listenFd < 0 || device->wakeFd < 0) {
      if (device->listenFd >= 0) close(device->listenFd);
      if (device->wakeFd >= 0) close(device->wakeFd);
      // Stop also tears down the devices already started in earlier iterations.
      Stop();
      return false;
    }
    device->port = BoundPort(device->listenFd);
    Device* raw = device.get();
    m_devices.push_back(std::move(device));
    // The device is stored before its thread starts, so Stop still closes it if the start fails;
    // raw stays valid because m_devices owns the Device.
    if (!raw->acceptor.Start([this, raw] { AcceptLoop(raw); })) {
      Stop();
      return false;
    }
  }
  return true;
}

void CBareServer::Stop() {
  // The flag is set before the eventfd write, so a woken acceptor sees it. Each acceptor is joined
  // before any client is touched, so no client is added during teardown.
  m_stop.store(true);
  for (auto& d : m_devices) {
    std::uint64_t one = 1;
    ssize_t ignored = write(d->wakeFd, &one, sizeof one);
    (void)ignored;
    d->acceptor.Join();
  }
  for (auto& d : m_devices) {
    std::lock_guard<std::mutex> lock(d->mutex);
    for (auto& c : d->clients) shutdown(c->fd, SHUT_RDWR);  // ends the client's recv
    for (auto& c : d->clients) {
      c->thread.Join();
      close(c->fd);
    }
    d->clients.clear();
    close(d->listenFd);
    close(d->wakeFd);
  }
  m_devices.clear();
}

int CBareServer::Connections() { return m_live.load(); }

std::int64_t CBareServer::FanOut() {
  std::int64_t t0 = NowNs();
  // Flips bit 0 so each call sends a state that differs from the previous one.
  m_outputs ^= 1u;
  std::vector<std::uint8_t> status;
  std::vector<std::uint8_t> expansion;
  BuildStatusPair(m_outputs, &status, &expansion);
  for (auto& d : m_devices) {
    std::lock_guard<std::mutex> lock(d->mutex);
    for (auto& c : d->clients) {
      SendFrame(c->fd, status);
      SendFrame(c->fd, expansion);
    }
  }
  return (NowNs() - t0) / 1000;
}

void CBareServer::AcceptLoop(Device* device) {
  pollfd pfds[2] = {{device->listenFd, POLLIN, 0}, {device->wakeFd, POLLIN, 0}};
  // Stop wakes the wait through the event; the long time-out only bounds it, and is long
  // enough that an idle acceptor costs nothing measurable.
  const std::int64_t giveUp = NowNs() + 3600LL * 1000000000;
  while (!m_stop.load() && NowNs() < giveUp) {
    int rc = poll(pfds, 2, 60000);
    // A time-out, a poll error or a stop request goes back to the loop test without accepting.
    if (rc <= 0 || m_stop.load()) continue;
    // The listener is non-blocking, so accept4 fails once the queue is empty; at most 1024
    // connections are taken per wake-up. The accepted socket is blocking, so the client's recv
    // waits.
    for (int burst = 0; burst < 1024; ++burst) {
      int fd = accept4(device->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      auto client = std::make_unique<Client>();
      client->fd = fd;
      // The count is raised before the thread starts so the thread's decrement can never run
      // first; the failure path undoes it.
      m_live.fetch_add(1);
      if (!client->thread.Start([this, fd] {
            ClientLoop(fd);
            m_live.fetch_sub(1);
          })) {
        m_live.fetch_sub(1);
        close(fd);
        continue;
      }
      std::lock_guard<std::mutex> lock(device->mutex);
      device->clients.push_back(std::move(client));
    }
  }
}

void CBareServer::ClientLoop(int fd) {
  const Greeting& g = Frames();
  SendFrame(fd, g.status);
  SendFrame(fd, g.expansion);
  std::uint8_t buffer[512];
  std::size_t pending = 0;
  // Ends when the client closes or Stop shuts the socket down; bounded by that and by a cap.
  for (long reads = 0; reads < (1L << 40); ++reads) {
    ssize_t r = recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    // Bytes are counted, not parsed: with 8-byte requests, a 20-byte read sends two replies and
    // keeps 4 toward the next one.
    pending += static_cast<std::size_t>(r);
    for (; pending >= static_cast<std::size_t>(kUsageRequestBytes);
         pending -= static_cast<std::size_t>(kUsageRequestBytes)) {
      SendFrame(fd, g.reply);
    }
  }
}

}  // namespace bench
