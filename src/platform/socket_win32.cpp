#include "platform/socket.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <cstdio>

namespace dralo {

namespace {
SOCKET Sock(NativeSocket s) { return static_cast<SOCKET>(s); }
WSAEVENT Event(std::intptr_t e) { return reinterpret_cast<WSAEVENT>(e); }

static_assert(static_cast<NativeSocket>(INVALID_SOCKET) == kInvalidSocket,
              "the portable invalid socket must be Winsock's INVALID_SOCKET");

// select() on one socket: Windows fd_sets hold handles, not bit positions, so any handle value
// fits. A negative time-out waits without limit.
int SelectOne(NativeSocket s, bool forWrite, int timeoutMs) {
  if (s == kInvalidSocket) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Sock(s), &set);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int rc = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr,
                    timeoutMs < 0 ? nullptr : &tv);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
}

// Whether a failed accept leaves the listening socket usable (a client that reset early, a
// short lack of handles or buffers) or means it is gone.
bool AcceptErrorIsTransient(int error) {
  switch (error) {
    case WSANOTINITIALISED:
    case WSAENETDOWN:
    case WSAEFAULT:
    case WSAEINVAL:  // not listening
    case WSAENOTSOCK:
    case WSAEOPNOTSUPP:
    case WSAEBADF:
      return false;
    default:  // WSAECONNRESET, WSAEINTR, WSAEINPROGRESS, WSAEMFILE, WSAENOBUFS, WSAEWOULDBLOCK...
      return true;
  }
}

// Ends an event association. The socket may live on (and be closed later); it must not point
// at a freed event.
void ReleaseEvent(const CSocket& socket, std::intptr_t* event, bool* valid) {
  if (!*valid) return;
  if (socket.Valid()) ::WSAEventSelect(Sock(socket.Native()), nullptr, 0);
  ::WSACloseEvent(Event(*event));
  *event = 0;
  *valid = false;
}

void FormatIp(const in_addr& addr, char* out, std::size_t size) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}
}  // namespace

int LastSocketError() { return WSAGetLastError(); }

bool SocketLayerStartup() {
  WSADATA wsaData;
  return WSAStartup(MAKEWORD(2, 2), &wsaData) == 0;
}

void CSocket::Close() {
  if (m_socket == kInvalidSocket) return;
  ::closesocket(Sock(m_socket));
  m_socket = kInvalidSocket;
}

void CSocket::Shutdown() {
  if (m_socket != kInvalidSocket) ::shutdown(Sock(m_socket), SD_BOTH);
}

bool CSocket::SetNonBlocking() {
  u_long on = 1;
  return ::ioctlsocket(Sock(m_socket), FIONBIO, &on) == 0;
}

void CSocket::SetTimeouts(int milliseconds) {
  // Winsock takes a DWORD of milliseconds here, not a timeval.
  DWORD ms = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  ::setsockopt(Sock(m_socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
  ::setsockopt(Sock(m_socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
}

int CSocket::Recv(void* buffer, int len) {
  if (len <= 0) return 0;
  int rc = ::recv(Sock(m_socket), static_cast<char*>(buffer), len, 0);
  return rc == SOCKET_ERROR ? -1 : rc;  // WSAEWOULDBLOCK included
}

int CSocket::Send(const void* data, int len) {
  if (len <= 0) return -1;
  // Windows raises no signal for a broken connection; send simply fails.
  int rc = ::send(Sock(m_socket), static_cast<const char*>(data), len, 0);
  return rc == SOCKET_ERROR || rc == 0 ? -1 : rc;
}

int CSocket::WaitReadable(int timeoutMs) { return SelectOne(m_socket, false, timeoutMs); }

int CSocket::WaitWritable(int timeoutMs) { return SelectOne(m_socket, true, timeoutMs); }

int CSocket::BytesAvailable() {
  u_long n = 0;
  if (::ioctlsocket(Sock(m_socket), FIONREAD, &n) != 0) return -1;
  return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n);
}

CSocket OpenListeningSocket(const char* ip, std::uint16_t port, ListenFailure* failure,
                            int* errorCode) {
  *failure = ListenFailure::kNone;
  *errorCode = 0;
  // inet_addr's INADDR_NONE is both "not an address" and 255.255.255.255; neither is bindable.
  unsigned long addr = ip != nullptr ? ::inet_addr(ip) : INADDR_NONE;
  if (addr == INADDR_NONE) {
    *failure = ListenFailure::kBadAddress;
    *errorCode = WSAEINVAL;
    return CSocket();
  }
  // Not inheritable, so a process the host starts does not keep the port open.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // a system without the flag
  }
  if (s == INVALID_SOCKET) {
    *failure = ListenFailure::kSocket;
    *errorCode = WSAGetLastError();
    return CSocket();
  }
  CSocket sock(static_cast<NativeSocket>(s));
  // Without this, Windows lets a second socket with SO_REUSEADDR bind the same port and steal
  // its clients. A port still held by a live listener fails to bind, as it must.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in sinInterface{};
  sinInterface.sin_family = AF_INET;
  sinInterface.sin_port = htons(port);
  sinInterface.sin_addr.s_addr = addr;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sinInterface), sizeof sinInterface) ==
      SOCKET_ERROR) {
    *failure = ListenFailure::kBind;
    *errorCode = WSAGetLastError();
    return CSocket();
  }
  if (::listen(s, SOMAXCONN) == SOCKET_ERROR) {  // SOMAXCONN is 0x7FFFFFFF: the largest backlog
    *failure = ListenFailure::kSocket;
    *errorCode = WSAGetLastError();
    return CSocket();
  }
  return sock;
}

AcceptResult Accept(CSocket& listener) {
  AcceptResult result;
  result.peerIp[0] = '\0';
  sockaddr_in sinRemote{};
  int nAddrSize = sizeof sinRemote;
  SOCKET s = ::accept(Sock(listener.Native()), reinterpret_cast<sockaddr*>(&sinRemote),
                      &nAddrSize);
  if (s == INVALID_SOCKET) {
    result.error = WSAGetLastError();
    result.wouldBlock = result.error == WSAEWOULDBLOCK;
    result.transient = AcceptErrorIsTransient(result.error);
    return result;
  }
  // An accepted socket inherits the listener's event association; drop it, so the client's
  // events reach only the event its own worker selects.
  ::WSAEventSelect(s, nullptr, 0);
  result.socket = CSocket(static_cast<NativeSocket>(s));
  FormatIp(sinRemote.sin_addr, result.peerIp, sizeof result.peerIp);
  return result;
}

CWakeup::CWakeup(Kind kind) : m_kind(kind) {
  // A local shutdown raises no network event here, so every kind needs an event of its own.
  // Manual reset: once signalled it stays signalled, and every later wait returns at once.
  WSAEVENT e = ::WSACreateEvent();
  if (e != WSA_INVALID_EVENT) m_handles[0] = reinterpret_cast<std::intptr_t>(e);
}

CWakeup::~CWakeup() {
  if (Valid()) ::WSACloseEvent(Event(m_handles[0]));
}

bool CWakeup::Valid() const { return m_handles[0] != -1; }

void CWakeup::Signal() {
  if (Valid()) ::WSASetEvent(Event(m_handles[0]));
}

CSocketEvents::CSocketEvents(CSocket& socket, CWakeup& wakeup, bool listening)
    : m_socket(socket), m_wakeup(wakeup), m_listening(listening) {
  if (!socket.Valid() || !wakeup.Valid()) return;
  WSAEVENT e = ::WSACreateEvent();
  if (e == WSA_INVALID_EVENT) return;
  long mask = listening ? (FD_ACCEPT | FD_CLOSE) : (FD_READ | FD_CLOSE);
  if (::WSAEventSelect(Sock(socket.Native()), e, mask) == SOCKET_ERROR) {
    ::WSACloseEvent(e);
    return;
  }
  m_event = reinterpret_cast<std::intptr_t>(e);
  m_valid = true;
}

CSocketEvents::~CSocketEvents() { ReleaseEvent(m_socket, &m_event, &m_valid); }

SocketEvents CSocketEvents::Wait(int timeoutMs) {
  SocketEvents events;
  if (!m_valid) {
    events.result = -1;
    return events;
  }
  WSAEVENT handles[2] = {Event(m_event), Event(m_wakeup.m_handles[0])};
  DWORD timeout = timeoutMs < 0 ? WSA_INFINITE : static_cast<DWORD>(timeoutMs);
  DWORD rc = ::WSAWaitForMultipleEvents(2, handles, FALSE, timeout, FALSE);
  if (rc == WSA_WAIT_TIMEOUT) return events;
  if (rc == WSA_WAIT_FAILED) {
    // Only broken handles make the wait fail, and they stay broken: report the events as gone
    // rather than let a caller spin on a wait that returns at once.
    ReleaseEvent(m_socket, &m_event, &m_valid);
    events.result = -1;
    return events;
  }
  events.result = 1;
  // The wait names only the lowest signalled event; both are looked at, so a close that comes
  // together with a wake-up is not lost.
  events.woken = ::WaitForSingleObject(Event(m_wakeup.m_handles[0]), 0) == WAIT_OBJECT_0;
  WSANETWORKEVENTS network;
  if (::WSAEnumNetworkEvents(Sock(m_socket.Native()), Event(m_event), &network) == SOCKET_ERROR) {
    int error = WSAGetLastError();
    // The socket is gone: no later wait can report anything on it.
    if (error == WSAENOTSOCK || error == WSANOTINITIALISED) {
      ReleaseEvent(m_socket, &m_event, &m_valid);
    }
    if (!events.woken) events.result = -1;
    return events;
  }
  long happened = network.lNetworkEvents;
  if (m_listening) {
    events.readable = (happened & FD_ACCEPT) != 0;
    return events;
  }
  events.readable = (happened & FD_READ) != 0;
  if (happened & FD_CLOSE) {
    events.peerClosed = true;
    // The close is reported once, possibly before the last data has been read: whatever is
    // still queued is offered as readable, so the client's last command is not lost.
    if (m_socket.BytesAvailable() > 0) events.readable = true;
  }
  return events;
}

}  // namespace dralo
