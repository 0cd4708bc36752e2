// Internal to the library. TCP sockets over IPv4 with the few operations the simulator needs.
// Every socket error is translated here into one portable result: -1 (and LastSocketError() for
// the numeric code that the console lines print).
#pragma once

#include <cstdint>

namespace dralo {

using NativeSocket = std::intptr_t;  // int on POSIX, SOCKET on Windows
constexpr NativeSocket kInvalidSocket = -1;

// The error code of the last failed socket call on this thread (errno or WSAGetLastError()).
int LastSocketError();

// Starts the socket layer once per process (WSAStartup 2.2 on Windows; nothing on POSIX).
bool SocketLayerStartup();

// Owns one socket handle and closes it exactly once, in Close or at the latest in the destructor.
class CSocket {
 public:
  CSocket() = default;
  explicit CSocket(NativeSocket s) : m_socket(s) {}
  ~CSocket() { Close(); }
  CSocket(CSocket&& other) noexcept : m_socket(other.m_socket) { other.m_socket = kInvalidSocket; }
  CSocket& operator=(CSocket&& other) noexcept {
    if (this != &other) {
      Close();
      m_socket = other.m_socket;
      other.m_socket = kInvalidSocket;
    }
    return *this;
  }
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  bool Valid() const { return m_socket != kInvalidSocket; }
  NativeSocket Native() const { return m_socket; }

  void Close();
  // Shuts both directions down: the peer sees the close at once and a thread blocked on the
  // socket wakes up, while the handle itself stays valid until Close.
  void Shutdown();

  bool SetNonBlocking();
  void SetTimeouts(int milliseconds);  // SO_RCVTIMEO and SO_SNDTIMEO; failures are ignored

  // Both never block on a non-blocking socket and never raise SIGPIPE.
  // Recv: bytes read (>0), 0 when the peer has closed (or len is 0), -1 on error or no data.
  int Recv(void* buffer, int len);
  // Send: bytes taken (>0), or -1 on error or when the socket takes nothing now.
  int Send(const void* data, int len);

  // 1 ready, 0 time-out, -1 error. POSIX uses poll(), never select(), so any descriptor number
  // works; on Windows select() limits how many sockets, not their values.
  int WaitReadable(int timeoutMs);
  int WaitWritable(int timeoutMs);

  // Bytes that can be read at once, or -1.
  int BytesAvailable();

 private:
  NativeSocket m_socket = kInvalidSocket;
};

enum class ListenFailure { kNone, kBadAddress, kSocket, kBind };

// Parses `ip` as a dotted IPv4 address (255.255.255.255 does not count as one), creates a TCP
// socket, binds it to ip:port and listens with the largest backlog the system allows. A port
// held by a live listener fails to bind (SO_EXCLUSIVEADDRUSE on Windows, never port sharing);
// on POSIX a port whose old connections are in TIME_WAIT binds again (SO_REUSEADDR). On failure the
// result is invalid, *failure says which step failed and *errorCode holds LastSocketError().
CSocket OpenListeningSocket(const char* ip, std::uint16_t port, ListenFailure* failure,
                            int* errorCode);

struct AcceptResult {
  CSocket socket;      // valid on success
  char peerIp[16];     // dotted text of the client's address on success
  int error = 0;       // LastSocketError() on failure
  bool transient = false;  // the failure does not mean that the listening socket is gone
  bool wouldBlock = false; // nothing to accept right now (the client left again): no failure
};
AcceptResult Accept(CSocket& listener);

// A wake-up signal that a socket wait can be interrupted with, from any thread. Once signalled it
// stays signalled.
class CWakeup {
 public:
  enum class Kind {
    kStandalone,      // a signal of its own
    // For a wait on a socket that is always shut down together with Signal(): where shutting a
    // socket down already wakes its waiters (POSIX), no descriptor is spent on the signal.
    kSocketShutdown,
  };
  explicit CWakeup(Kind kind = Kind::kStandalone);
  ~CWakeup();
  CWakeup(const CWakeup&) = delete;
  CWakeup& operator=(const CWakeup&) = delete;

  bool Valid() const;
  void Signal();

 private:
  friend class CSocketEvents;
  Kind m_kind;
  std::intptr_t m_handles[2] = {-1, -1};  // eventfd/pipe ends, or a WSAEVENT
};

struct SocketEvents {
  int result = 0;           // 1 something happened, 0 time-out, -1 the wait failed
  bool woken = false;       // the wake-up was signalled
  bool readable = false;    // data (or, on a listening socket, a client) is waiting
  bool peerClosed = false;  // the peer has closed its side
};

// Waits for network events on one socket or for a wake-up. On Windows it associates an event
// with the socket for its whole life (which makes the socket non-blocking).
class CSocketEvents {
 public:
  CSocketEvents(CSocket& socket, CWakeup& wakeup, bool listening);
  ~CSocketEvents();
  CSocketEvents(const CSocketEvents&) = delete;
  CSocketEvents& operator=(const CSocketEvents&) = delete;

  bool Valid() const { return m_valid; }
  // timeoutMs below 0 waits without limit.
  SocketEvents Wait(int timeoutMs);

 private:
  CSocket& m_socket;
  CWakeup& m_wakeup;
  bool m_listening;
  bool m_valid = false;
  [[maybe_unused]] std::intptr_t m_event = 0;  // WSAEVENT on Windows
};

}  // namespace dralo
