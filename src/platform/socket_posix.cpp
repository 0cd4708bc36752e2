/*
 * Implements the portable socket layer on POSIX descriptors. Each blocking call is retried on
 * EINTR, and failures become -1 with errno left for LastSocketError. Waits use poll, so descriptor
 * values are unlimited. OpenListeningSocket and Accept hand out close-on-exec CSocket handles.
 * CWakeup owns an eventfd on Linux or a pipe elsewhere, whose read end CSocketEvents polls beside
 * the socket, so Signal from another thread ends the wait; the shutdown kind spends no descriptor.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dralo {

namespace {
int Fd(NativeSocket s) { return static_cast<int>(s); }

#if defined(__linux__)
// POLLRDHUP (Linux only) reports the peer's close even while unread data remains; elsewhere only a
// full hang-up is seen.
constexpr short kPeerClosedEvents = POLLRDHUP | POLLHUP;
#else
constexpr short kPeerClosedEvents = POLLHUP;
#endif

// Returns 1 ready, 0 time-out, -1 with errno set; a negative time-out waits without limit, as poll
// does.
int PollOne(int fd, short events, int timeoutMs) {
  pollfd pfd{fd, events, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // POLLNVAL means the descriptor is not open; setting EBADF gives LastSocketError a meaningful
  // code.
  if (pfd.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // An error or hang-up also makes the next call return at once, which is what the caller needs.
  return 1;
}
}  // namespace

int LastSocketError() { return errno; }

bool SocketLayerStartup() { return true; }

void CSocket::Close() {
  if (m_socket == kInvalidSocket) return;
  ::close(Fd(m_socket));
  m_socket = kInvalidSocket;
}

void CSocket::Shutdown() {
  if (m_socket != kInvalidSocket) ::shutdown(Fd(m_socket), SHUT_RDWR);
}

bool CSocket::SetNonBlocking() {
  int flags = fcntl(Fd(m_socket), F_GETFL, 0);
  return flags >= 0 && fcntl(Fd(m_socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

void CSocket::SetTimeouts(int milliseconds) {
  // Example: 1500 ms becomes {1 s, 500000 µs}; 0 means the option never times out.
  timeval tv{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  setsockopt(Fd(m_socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(Fd(m_socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int CSocket::Recv(void* buffer, int len) {
  // A length of 0 or less returns 0 without a system call.
  if (len <= 0) return 0;
  ssize_t rc;
  do {
    rc = ::recv(Fd(m_socket), buffer, static_cast<size_t>(len), 0);
  } while (rc < 0 && errno == EINTR);
  // EAGAIN on a non-blocking socket also folds into -1.
  return rc < 0 ? -1 : static_cast<int>(rc);
}

int CSocket::Send(const void* data, int len) {
  ssize_t rc;
  do {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE.
    rc = ::send(Fd(m_socket), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  // A result of 0 is reported as -1, so a caller never loops on zero progress.
  return rc <= 0 ? -1 : static_cast<int>(rc);
}

int CSocket::WaitReadable(int timeoutMs) {
  if (m_socket == kInvalidSocket) {
    errno = EBADF;
    return -1;
  }
  return PollOne(Fd(m_socket), POLLIN, timeoutMs);
}

int CSocket::WaitWritable(int timeoutMs) {
  if (m_socket == kInvalidSocket) {
    errno = EBADF;
    return -1;
  }
  return PollOne(Fd(m_socket), POLLOUT, timeoutMs);
}

int CSocket::BytesAvailable() {
  int n = 0;
  if (ioctl(Fd(m_socket), FIONREAD, &n) != 0) return -1;
  return n;
}

CSocket OpenListeningSocket(const char* ip, std::uint16_t port, ListenFailure* failure,
                            int* errorCode) {
  *failure = ListenFailure::kNone;
  *errorCode = 0;
  in_addr addr;
  if (ip == nullptr || inet_pton(AF_INET, ip, &addr) != 1 || addr.s_addr == INADDR_NONE) {
    *failure = ListenFailure::kBadAddress;
    *errorCode = EINVAL;
    return CSocket();
  }
  // SOCK_CLOEXEC keeps a child process from inheriting the port.
  CSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.Native() < 0) {
    *failure = ListenFailure::kSocket;
    *errorCode = errno;
    return CSocket();
  }
  // A restart must not fail on connections of the last run in TIME_WAIT; a live listener on the
  // port still makes bind fail, since SO_REUSEPORT is not set.
  int one = 1;
  setsockopt(Fd(sock.Native()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sinInterface{};
  sinInterface.sin_family = AF_INET;
  sinInterface.sin_port = htons(port);
  sinInterface.sin_addr = addr;
  if (::bind(Fd(sock.Native()), reinterpret_cast<sockaddr*>(&sinInterface), sizeof sinInterface) !=
      0) {
    *failure = ListenFailure::kBind;
    *errorCode = errno;
    return CSocket();
  }
  ::listen(Fd(sock.Native()), 0x7FFFFFFF);  // the kernel caps it at somaxconn
  return sock;
}

AcceptResult Accept(CSocket& listener) {
  AcceptResult result;
  result.peerIp[0] = '\0';
  sockaddr_in sinRemote{};
  socklen_t nAddrSize = sizeof sinRemote;
  int fd = ::accept4(Fd(listener.Native()), reinterpret_cast<sockaddr*>(&sinRemote), &nAddrSize,
                     SOCK_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    // EAGAIN sets both wouldBlock and transient, since the listener stays usable.
    result.wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    // Only errors meaning the descriptor is no listening socket are permanent; resource shortages
    // and aborted clients leave the listener usable.
    switch (errno) {
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
      case EFAULT:
        result.transient = false;
        break;
      default:  // ECONNABORTED, EINTR, EAGAIN, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM...
        result.transient = true;
        break;
    }
    return result;
  }
  result.socket = CSocket(fd);
  // peerIp holds 16 bytes: the longest dotted address, 15 characters, plus its terminator.
  inet_ntop(AF_INET, &sinRemote.sin_addr, result.peerIp, sizeof result.peerIp);
  return result;
}

CWakeup::CWakeup(Kind kind) : m_kind(kind) {
  // Shutting a socket down wakes every poll() on it, so such a wait needs no descriptor.
  if (kind == Kind::kSocketShutdown) return;
#if defined(__linux__)
  // One eventfd serves both ends. It is non-blocking and never read, so once written it stays
  // readable.
  m_handles[0] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
  int fds[2];
  if (pipe(fds) == 0) {
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // Only the write end is non-blocking: on a full pipe Signal's write fails instead of blocking,
    // and a full pipe is already readable.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    m_handles[0] = fds[0];
    m_handles[1] = fds[1];
  }
#endif
}

CWakeup::~CWakeup() {
  if (m_handles[0] >= 0) ::close(static_cast<int>(m_handles[0]));
  if (m_handles[1] >= 0) ::close(static_cast<int>(m_handles[1]));
}

// A failed eventfd or pipe leaves handles[0] at -1, which makes a standalone wake-up invalid.
bool CWakeup::Valid() const { return m_kind == Kind::kSocketShutdown || m_handles[0] >= 0; }

void CWakeup::Signal() {
  if (m_kind == Kind::kSocketShutdown) return;
#if defined(__linux__)
  std::uint64_t one = 1;
  // Adding 1 makes the eventfd counter nonzero, which poll reports as POLLIN.
  ssize_t ignored = ::write(static_cast<int>(m_handles[0]), &one, sizeof one);
#else
  char byte = 1;
  ssize_t ignored = ::write(static_cast<int>(m_handles[1]), &byte, 1);
#endif
  (void)ignored;
}

CSocketEvents::CSocketEvents(CSocket& socket, CWakeup& wakeup, bool listening)
    : m_socket(socket), m_wakeup(wakeup), m_listening(listening) {
  m_valid = socket.Valid() && wakeup.Valid();
}

CSocketEvents::~CSocketEvents() = default;

SocketEvents CSocketEvents::Wait(int timeoutMs) {
  SocketEvents events;
  // A listening socket asks only for POLLIN, since a client waiting to be accepted shows as
  // readable.
  pollfd pfds[2] = {
      {Fd(m_socket.Native()), static_cast<short>(POLLIN | (m_listening ? 0 : kPeerClosedEvents)), 0},
      {static_cast<int>(m_wakeup.m_handles[0]), POLLIN, 0},
  };
  // For the shutdown kind, handles[0] is -1 and only the socket is polled; shutting the socket
  // down ends the poll.
  nfds_t count = m_wakeup.m_handles[0] >= 0 ? 2 : 1;
  int rc;
  do {
    rc = poll(pfds, count, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    events.result = -1;
    return events;
  }
  if (rc == 0) return events;
  events.result = 1;
  events.woken = count == 2 && (pfds[1].revents & POLLIN) != 0;
  short revents = pfds[0].revents;
  // POLLERR counts as readable, so the caller's Recv picks up the error.
  events.readable = (revents & (POLLIN | POLLERR)) != 0;
  events.peerClosed = !m_listening && (revents & (kPeerClosedEvents | POLLERR | POLLNVAL)) != 0;
  if (m_listening && (revents & POLLNVAL)) events.result = -1;
  return events;
}

}  // namespace dralo
