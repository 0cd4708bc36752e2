/*
 * Wraps one non-blocking IPv4 TCP socket for the command-line client. Connect resolves the host
 * and waits for the connection with poll. Send and Read then use the same descriptor, and Read
 * keeps the tail of a partly received frame in m_pending between calls. Every wait is cut into
 * polls of at most kSliceMs, so a deadline or an interrupt flag is checked several times a second.
 * Connect must succeed before Send or Read is used, since both act on m_fd as Connect left it.
 */
#include "client.h"

#include "format.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dralocli {
namespace {

constexpr int kSliceMs = 100;  // longest single poll, so an interrupt is seen promptly

// Gives the milliseconds for the next poll: the time left, clamped to 0..kSliceMs. With 250 ms
// left it returns 100; with the deadline already past it returns 0, so the poll only checks
// readiness.
int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
}

}  // namespace

CClient::~CClient() {
  if (m_fd >= 0) ::close(m_fd);
}

std::string CClient::Connect(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the devices listen on IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) return "cannot resolve host '" + host + "': " + ::gai_strerror(rc);
  sockaddr_in addr{};
  // Only the first resolved address is tried; with ai_family set to AF_INET it is a sockaddr_in,
  // so copying sizeof addr bytes fits.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));

  // Being non-blocking, connect returns at once with EINPROGRESS, and the wait below can keep to
  // the deadline.
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return std::string("cannot create a socket: ") + std::strerror(errno);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return "";
  if (errno != EINPROGRESS) return std::strerror(errno);
  // Writability marks the end of the attempt, whether it succeeded or failed. An EINTR or an empty
  // slice loops until the deadline.
  for (;;) {
    pollfd p{m_fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, MsUntil(deadline));
    if (n < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
    if (n > 0) break;
    if (Clock::now() >= deadline) return "time-out while connecting";
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writable alone does not mean connected: SO_ERROR holds the attempt's result, such as
  // ECONNREFUSED.
  if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? "" : std::strerror(err);
}

std::string CClient::Send(const Bytes& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // A full send buffer or a signal is not an error: wait at most one slice for room, then retry
    // until the deadline.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return std::string("send failed: ") + std::strerror(errno);
    if (Clock::now() >= deadline) return "time-out while sending";
    pollfd p{m_fd, POLLOUT, 0};
    ::poll(&p, 1, MsUntil(deadline));
  }
  return "";
}

ReadStatus CClient::Read(std::vector<DecodedMessage>* out, Clock::time_point deadline, const volatile int* interrupted,
                         std::string* error) {
  std::uint8_t chunk[4096];
  for (;;) {
    // Each poll lasts at most kSliceMs, so a handler setting the flag ends the read within about
    // 100 ms.
    if (interrupted != nullptr && *interrupted) return ReadStatus::kInterrupted;
    pollfd p{m_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, MsUntil(deadline));
    if (n < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return ReadStatus::kError;
    }
    if (n > 0) {
      const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A reset by the peer is reported as closed, like an orderly end of stream.
        const bool closed = got == 0 || errno == ECONNRESET;
        *error = got == 0 ? "connection closed by the device" : std::string("receive failed: ") + std::strerror(errno);
        if (!m_pending.empty())
          *error += " (" + std::to_string(m_pending.size()) + " bytes of an unfinished frame: " + HexText(m_pending) + ")";
        return closed ? ReadStatus::kClosed : ReadStatus::kError;
      }
      if (got > 0) {
        // New bytes go after the kept tail, so a frame split across reads is decoded whole; only
        // the bytes DecodeFrames consumed are erased.
        m_pending.insert(m_pending.end(), chunk, chunk + got);
        DecodeResult r = DecodeFrames(m_pending.data(), m_pending.size());
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(r.consumed));
        // Returns as soon as one receive completes any message, noise and bad-CRC reports
        // included; bytes that finish nothing keep the loop polling.
        if (!r.messages.empty()) {
          for (auto& m : r.messages) out->push_back(std::move(m));
          return ReadStatus::kMessages;
        }
      }
    }
    if (Clock::now() >= deadline) return ReadStatus::kTimeout;
  }
}

}  // namespace dralocli
