// Internal to the library. CDraloConnection: one accepted client of one device.
//
// Life: the listener constructs it, appends it to the device's list, names its log file and
// starts it on the accepted socket; its worker thread then waits for the client's data and runs
// the receive parser, which hands every complete message to HandleMessage. The connection ends
// when the client closes, the socket fails, or Close is called (Disconnect, StopServer); the
// worker then takes it out of the device's list and lets go of it.
//
// Ownership: shared. The device's list, the worker thread and any fan-out in progress each hold
// it, so it is released exactly once, by whichever lets go last, and never while in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/monitor.h"

namespace dralo {

class CDralo;
class CDraloConnection;

constexpr int kRecvBufferSize = 65535;     // bytes of the receive buffer in use
constexpr int kSocketTimeoutMs = 15000;    // SO_RCVTIMEO and SO_SNDTIMEO of accepted sockets
constexpr int kEventWaitMs = 30000;        // one wait for network events
constexpr int kReadableCheckMs = 3000;     // readability check after an event
constexpr int kWritableWaitMs = 15;        // a frame goes out within this or not at all
constexpr int kBannerLength = 70;          // asterisks that open a connection's log section

// The envelope fields of the message being received.
struct MessageHeader {
  std::uint16_t syncPos = 0;  // position of the current message's sync byte
  std::uint8_t syncByte = 0;
  std::uint16_t lengthHigh = 0;
  std::uint16_t lengthLow = 0;
  std::uint16_t crcHigh = 0;
  std::uint16_t crcLow = 0;
};

// The record of a connection's worker thread.
struct ConnectionWorker {
  CDraloConnection* connection = nullptr;
  CThread thread;                  // moved to the device when the worker retires
  std::atomic<bool> stop{false};
};

class CDraloConnection : public std::enable_shared_from_this<CDraloConnection> {
 public:
  explicit CDraloConnection(CDralo* device);
  ~CDraloConnection();
  CDraloConnection(const CDraloConnection&) = delete;
  CDraloConnection& operator=(const CDraloConnection&) = delete;

  // Listener thread, before Start: keeps the name and writes the banner line. Returns 0.
  int SetLogFileName(const char* name);
  // One line into the connection's log; nothing at all without a log file name. Any thread.
  void Log(const char* text);
  // Listener thread: takes the socket, starts the worker, pauses, sends the greeting. If the
  // worker cannot be started the connection is closed and leaves the device's list. Returns 0.
  int Start(CSocket socket);
  // Any thread: marks the connection closed, tells the worker to stop and wakes it, and shuts
  // the socket down (the worker closes the handle as it ends). Returns 0; later calls do nothing.
  int Close() EXCLUDES(m_monitor);
  bool Closed() const { return m_closed.load(); }

  // Senders; 0 when the frame went out, -1 when not. Any thread.
  int SendStatus();            // type 1; -1 at once when closed
  int SendExpansionStatus();   // type 2; -1 at once when closed
  int SendUsageMeters();       // type 8
  int SendLoginResult(int result);  // type 125
  // Frames `payload` and sends it.
  int SendFrame(const std::uint8_t* payload, int length) EXCLUDES(m_monitor);
  // Sends an already framed status message (shared by a fan-out); -1 at once when closed.
  // A caller that found the `logs` folder missing just before passes false and saves the dump's
  // work for every client of a change.
  int SendStatusFrame(const std::uint8_t* frame, int length, bool dump = true)
      EXCLUDES(m_monitor);

  // Worker thread only: one read from the socket and the parse of what is buffered. Returns the
  // read's result (bytes, 0 for the peer's close or a full buffer, -1 for nothing read).
  int Receive();
  // Worker thread only (or a test or fuzzer standing in for it): the bytes as if one read had
  // returned them. At most the buffer's free room is taken; 0 bytes act as the peer's close.
  int InjectRead(const std::uint8_t* data, int count);
  // Called by the parser for every accepted message; m_pos is just past the type byte.
  void HandleMessage(int type, MessageHeader header);

  // Tests and fuzzers: frames go to `sink` instead of a socket.
  using FrameSink = std::function<void(const std::uint8_t* frame, int length)>;
  void SetFrameSink(FrameSink sink) EXCLUDES(m_monitor);

  // Receive-side state, for tests.
  int RecvState() const { return recvState; }
  int NextReadPos() const { return nextReadPos; }
  int ParsePos() const { return m_pos; }

 private:
  static void ConnectionWorkerThread(std::shared_ptr<CDraloConnection> self);
  void WorkerLoop();
  int AfterRead(int r);
  void ParseLoop();
  void CompactReceiveBuffer();
  void DumpReceived();
  int SendBytes(const std::uint8_t* frame, int length, bool refuseWhenClosed, bool dump)
      EXCLUDES(m_monitor);
  // A line of the receive pass: skipped at once when the pass found no `logs` folder.
  void Trace(const char* text) {
    if (m_traceThisRead) Log(text);
  }
  void HandleOutputCommand(int end);
  void HandleLogin(int end);

  std::atomic<bool> m_closed{false};
  CMonitor m_monitor;  // lock order: after the device lock, before the log lock
  CDralo* const m_device;  // refers to; the device outlives its connections

  // Guarded by m_monitor.
  CSocket m_socket GUARDED_BY(m_monitor);
  bool m_socketShut GUARDED_BY(m_monitor) = false;
  FrameSink m_frameSink GUARDED_BY(m_monitor);
  std::unique_ptr<ConnectionWorker> m_worker GUARDED_BY(m_monitor);

  // Written before Start, read-only afterwards.
  std::string m_logFileName;
  bool m_hasLogFileName = false;
  CWakeup m_wakeup{CWakeup::Kind::kSocketShutdown};

  // Receive side: the worker thread only.
  std::uint8_t m_recvBuf[kRecvBufferSize + 1];
  int nextReadPos = 0;
  int m_pos = 0;
  MessageHeader m_header;
  int recvState = 0;
  bool m_syncRewound = false;  // the current sync byte was the last of a read; it is gone now
  // Whether this read's lines go to the log: the folder is looked up once per read instead of
  // once per parse step (a dozen lookups for one short command).
  bool m_traceThisRead = false;
};

}  // namespace dralo
