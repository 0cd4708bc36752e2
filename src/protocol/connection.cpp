#include "protocol/connection.h"

#include <cstdio>
#include <string>

#include "device/dralo.h"
#include "log/hex_dump.h"
#include "log/log_writer.h"
#include "platform/system.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/pacing.h"

namespace dralo {

CDraloConnection::CDraloConnection(CDralo* device) : m_device(device) {
  m_recvBuf[kRecvBufferSize] = 0;
}

CDraloConnection::~CDraloConnection() = default;

int CDraloConnection::SetLogFileName(const char* name) {
  m_logFileName = name != nullptr ? name : "";
  m_hasLogFileName = name != nullptr;
  if (m_hasLogFileName) WriteLog(m_logFileName.c_str(), std::string(kBannerLength, '*').c_str());
  return 0;
}

void CDraloConnection::Log(const char* text) {
  if (m_hasLogFileName) WriteLog(m_logFileName.c_str(), text);
}

int CDraloConnection::Start(CSocket socket) {
  bool started;
  m_device->WorkerStarted();  // the device lock comes before this connection's lock, never after
  {
    MonitorLock lock(&m_monitor);
    m_socket = std::move(socket);
    m_socket.SetTimeouts(kSocketTimeoutMs);
    // Reads and sends happen only after a readiness test, so nothing may ever block.
    m_socket.SetNonBlocking();
    m_worker = std::make_unique<ConnectionWorker>();
    m_worker->connection = this;
    // The record exists before the thread runs, so Close always finds a running worker's
    // record; the thread takes its handle back under this lock when it ends.
    started = m_worker->thread.Start(
        [self = shared_from_this()]() mutable { ConnectionWorkerThread(std::move(self)); });
  }
  if (!started) {
    m_device->RetireWorker(CThread());
    Close();
    {
      MonitorLock lock(&m_monitor);
      m_socket.Close();
    }
    m_device->RemoveConnection(this);
    return 0;
  }
  if (m_device->WaitForStop(GreetingDelayMs())) return 0;
  // Both messages refuse a connection that was closed meanwhile.
  m_device->SendStatusPair(this, /*status=*/true, /*expansion=*/true);
  return 0;
}

int CDraloConnection::Close() {
  MonitorLock lock(&m_monitor);
  m_closed.store(true);
  if (m_worker) m_worker->stop.store(true);
  // Shut down rather than closed here: the worker may be waiting on the handle at this moment,
  // and a closed handle number can be reused at once by another accept. The worker closes it.
  if (m_socket.Valid() && !m_socketShut) {
    m_socket.Shutdown();
    m_socketShut = true;
  }
  m_wakeup.Signal();
  return 0;
}

void CDraloConnection::SetFrameSink(FrameSink sink) {
  MonitorLock lock(&m_monitor);
  m_frameSink = std::move(sink);
}

int CDraloConnection::SendStatus() { return m_device->SendStatusPair(this, true, false); }

int CDraloConnection::SendExpansionStatus() { return m_device->SendStatusPair(this, false, true); }

int CDraloConnection::SendUsageMeters() { return m_device->SendUsageMeters(this); }

int CDraloConnection::SendLoginResult(int result) {
  std::uint8_t payload[kBuildBufferSize];
  return SendFrame(payload, BuildLoginResult(result, payload));
}

int CDraloConnection::SendFrame(const std::uint8_t* payload, int length) {
  if (length < 0 || length > kBuildBufferSize) return -1;
  std::uint8_t frame[kBuildBufferSize + kFrameHeaderSize];
  int n = FrameMessage(payload, length, frame);
  return SendBytes(frame, n, /*refuseWhenClosed=*/false, /*dump=*/true);
}

int CDraloConnection::SendStatusFrame(const std::uint8_t* frame, int length, bool dump) {
  return SendBytes(frame, length, /*refuseWhenClosed=*/true, dump);
}

int CDraloConnection::SendBytes(const std::uint8_t* frame, int length, bool refuseWhenClosed,
                                bool dump) {
  if (refuseWhenClosed && m_closed.load()) return -1;
  MonitorLock lock(&m_monitor);
  if (refuseWhenClosed && m_closed.load()) return -1;
  if (m_frameSink) {
    m_frameSink(frame, length);
  } else {
    // One bound for the whole frame, so a client that stops reading holds the sender up by
    // at most kWritableWaitMs per frame.
    std::int64_t deadline = MonotonicMs() + kWritableWaitMs;
    int ready = m_socket.WaitWritable(kWritableWaitMs);
    if (ready != 1) {
      char line[48];
      std::snprintf(line, sizeof line, "write select: %d\r\n", ready);
      ConsoleWrite(line);
      return -1;
    }
    int sent = 0;
    while (sent < length) {
      int r = m_socket.Send(frame + sent, length - sent);
      if (r > 0) {
        sent += r;
        continue;
      }
      if (sent == 0) return -1;  // nothing went out: the frame is simply lost
      // Part of the frame is on the wire: the rest must follow within the same bound, or the
      // client's stream is torn and the connection is no use any more.
      int left = static_cast<int>(deadline - MonotonicMs());
      if (left <= 0 || m_socket.WaitWritable(left) != 1) {
        m_closed.store(true);
        if (m_worker) m_worker->stop.store(true);
        if (!m_socketShut) {
          m_socket.Shutdown();
          m_socketShut = true;
        }
        m_wakeup.Signal();
        return -1;
      }
    }
  }
  if (dump && m_hasLogFileName) {
    HexDump(m_logFileName.c_str(), frame, 0, static_cast<std::uint32_t>(length), '<');
  }
  return 0;
}

void CDraloConnection::ConnectionWorkerThread(std::shared_ptr<CDraloConnection> self) {
  CDraloConnection* c = self.get();
  CDralo* device = c->m_device;
  c->WorkerLoop();
  c->Close();
  CThread thread;
  {
    MonitorLock lock(&c->m_monitor);
    c->m_socket.Close();
    thread = std::move(c->m_worker->thread);
  }
  device->RemoveConnection(c);
  self.reset();  // the connection is released here unless a fan-out still holds it
  device->RetireWorker(std::move(thread));
}

// The socket handle changes only under the lock, on this thread (Start happened before the
// thread existed), so the worker uses it without the lock.
void CDraloConnection::WorkerLoop() NO_THREAD_SAFETY_ANALYSIS {
  CSocketEvents events(m_socket, m_wakeup, /*listening=*/false);
  if (!events.Valid()) {
    Log("Socket Error\n");
    return;
  }
  ConnectionWorker& worker = *m_worker;
  while (!worker.stop.load() && !m_closed.load()) {
    SocketEvents ev = events.Wait(kEventWaitMs);
    if (worker.stop.load()) break;
    if (ev.result == 0) continue;
    if (ev.result > 0) {
      if (ev.woken && !ev.readable && !ev.peerClosed) continue;
      if (ev.readable) ConsoleWrite("Read Event\n");
      if (ev.peerClosed) {
        // Data that came with the close is still handled: it may be the client's last command.
        while (!m_closed.load() && m_socket.BytesAvailable() > 0) {
          if (Receive() <= 0) break;
        }
        Log("Close Event\n");
        Close();
        break;
      }
    }
    int ready = m_socket.WaitReadable(kReadableCheckMs);
    if (ready != 1) {
      char line[48];
      std::snprintf(line, sizeof line, "read select: Error: %d\n", ready);
      ConsoleWrite(line);
    }
    if (ready < 0) {
      if (worker.stop.load()) break;
      Log("Socket Error\n");
      Close();
      break;
    }
    if (ready > 0) Receive();
  }
}

}  // namespace dralo
