// The device's listener thread: accepts clients one after the other, appends each to the
// connection list and starts it.
#include <atomic>
#include <cstdio>

#include "device/dralo.h"
#include "log/log_writer.h"
#include "protocol/connection.h"

namespace dralo {

namespace {
// Failed accepts of all devices together; the console line shows the total this one made.
std::atomic<int> g_acceptFailures{0};

constexpr int kAcceptBackoffMs = 100;  // after a transient accept failure
}  // namespace

void CDralo::ListenerThread() {
  char simFileName[128];
  std::snprintf(simFileName, sizeof simFileName, "Simulator.%d.log", m_address.port);
  ConsoleWrite("Establishing the listener...\n");

  ListenFailure failure;
  int errorCode = 0;
  CSocket listener = OpenListeningSocket(m_ip.c_str(),
                                         static_cast<std::uint16_t>(m_address.port & 0xFFFF),
                                         &failure, &errorCode);
  if (!listener.Valid() || !listener.SetNonBlocking()) {
    char line[96];
    if (failure == ListenFailure::kBind) {
      std::snprintf(line, sizeof line, "%d bind() failed\n", errorCode);
      ConsoleWrite(line);
    }
    std::snprintf(line, sizeof line, "\n%d establish listener\n", errorCode);
    ConsoleWrite(line);
    return;
  }
  CSocketEvents events(listener, m_listenerWakeup, /*listening=*/true);

  ServerInfoReport report;
  {
    MutexLock lock(&m_mutex);
    report = FillReport();
  }
  Deliver(report);

  char waitingLine[160];
  std::snprintf(waitingLine, sizeof waitingLine, "%s:%d Waiting for connections...", m_ip.c_str(),
                m_address.port);
  while (!Stopping()) {
    WriteLog(simFileName, waitingLine);

    AcceptResult accepted;
    bool fatal = false;
    for (;;) {
      SocketEvents ev = events.Wait(-1);
      if (Stopping()) return;
      if (ev.result < 0 && !events.Valid()) {
        fatal = true;
        break;
      }
      if (!ev.readable) continue;
      accepted = Accept(listener);
      if (accepted.socket.Valid()) break;
      if (accepted.wouldBlock) {
        continue;  // the client went away again before we took it; nothing failed
      }
      int total = g_acceptFailures.fetch_add(1) + 1;
      char line[128];
      std::snprintf(line, sizeof line, "%d - accept() on port %d failed, total %d\r\n",
                    accepted.error, m_address.port, total);
      ConsoleWrite(line);
      if (!accepted.transient) {
        fatal = true;
        break;
      }
      // Out of descriptors or memory for a moment, or a reset client: try again shortly.
      if (WaitForStop(kAcceptBackoffMs)) return;
    }
    if (fatal) {
      ServerInfoReport failed;
      {
        MutexLock lock(&m_mutex);
        failed = FillReport();
      }
      Deliver(failed);
      return;
    }

    auto connection = std::make_shared<CDraloConnection>(this);
    AddConnection(connection);

    char acceptLine[128];
    std::snprintf(acceptLine, sizeof acceptLine, "Accepted connection from %s on port %d",
                  accepted.peerIp, m_address.port);
    char filename[64];
    std::snprintf(filename, sizeof filename, "Simulator.%s.%d.log", accepted.peerIp,
                  m_address.port);
    connection->SetLogFileName(filename);
    connection->Log(acceptLine);
    WriteLog(simFileName, acceptLine);
    connection->Start(std::move(accepted.socket));
  }
}

}  // namespace dralo
