// Internal to the library. CDralo: one simulated controller behind one listening port.
//
// It holds the input and output words, the channel counts, the counters and usage meters of
// channels 0-7, the list of connected clients and the pulse ring. Every change of a word goes
// through SetInputs or SetOutputs, whoever makes it (host, client command, pulse worker): the
// change is accounted, sent to every client in list order on the calling thread, and then
// reported to the host callback with no lock held.
//
// Threads per device: one listener, one pulse worker, one worker per connection. Stop() ends and
// joins all of them; the registry calls it before it lets go of the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DraloSimulator.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/messages.h"

namespace dralo {

class CDraloConnection;
using ConnectionPtr = std::shared_ptr<CDraloConnection>;

// One slot of the pulse ring: states, mask, then the duration in ms, big-endian.
struct PulseRequest {
  std::uint8_t bytes[6];
};
constexpr int kPulseRingSlots = 32;  // one slot stays free: at most 31 pending requests

// What NotifyServerInfo hands to the host, filled under the device lock, delivered after it.
struct ServerInfoReport {
  ServerInfoCallback callback = nullptr;
  ServerInfo info{};
};

// True while this thread is inside a host callback.
bool InsideHostCallback();

class CDralo {
 public:
  // Copies the address. Threads start with Start, not here.
  CDralo(const ServerAddress& address, int id);
  ~CDralo();  // Stop() must have returned
  CDralo(const CDralo&) = delete;
  CDralo& operator=(const CDralo&) = delete;

  // Installs the callback and starts the pulse worker and the listener. False if a thread
  // could not be created (the device then works without it). Host thread, once.
  bool Start(ServerInfoCallback callback);
  // Ends the listener, the pulse worker and every connection and joins their threads. No
  // callback is made from the moment it is called. Any thread but the device's own.
  void Stop() EXCLUDES(m_mutex);

  // Getters and setters: any thread.
  int GetInput(int channel) EXCLUDES(m_mutex);
  int GetInputCount() EXCLUDES(m_mutex);
  int GetInputs() EXCLUDES(m_mutex);
  int GetOutput(int channel) EXCLUDES(m_mutex);
  int GetOutputCount() EXCLUDES(m_mutex);
  int GetOutputs() EXCLUDES(m_mutex);
  void SetInputCount(int count) EXCLUDES(m_mutex);
  void SetOutputCount(int count) EXCLUDES(m_mutex);
  int SetInputs(int mask, int state) EXCLUDES(m_mutex);
  int SetOutputs(int mask, int state) EXCLUDES(m_mutex);
  std::uint32_t GetInputCounter(int channel) EXCLUDES(m_mutex);  // 0 for channels 8 and up
  std::int64_t GetInputUsage(int channel) EXCLUDES(m_mutex);     // channel 0-7
  std::int64_t GetOutputUsage(int channel) EXCLUDES(m_mutex);    // channel 0-7
  int GetConnectionCount() EXCLUDES(m_mutex);

  // Queues a pulse (low 8 bits of mask and states). 0, or -1 when the ring is full.
  int QueuePulse(int mask, int states, std::int32_t durationMs) EXCLUDES(m_mutex);

  // Connection list.
  void AddConnection(const ConnectionPtr& connection) EXCLUDES(m_mutex);  // listener
  void RemoveConnection(CDraloConnection* connection) EXCLUDES(m_mutex);  // worker at its end
  int Disconnect() EXCLUDES(m_mutex);                                      // host

  // Sends type 1 and then type 2 (or type 8) to one connection as one step against every
  // change, so a client never sees an older state after a newer one.
  int SendStatusPair(CDraloConnection* connection, bool status, bool expansion) EXCLUDES(m_mutex);
  int SendUsageMeters(CDraloConnection* connection) EXCLUDES(m_mutex);

  // Waits up to `ms` (0 or more) for Stop. True when the device is stopping.
  bool WaitForStop(std::int64_t ms) EXCLUDES(m_mutex);
  bool Stopping() const { return m_stop.load(); }

  // A connection's worker thread hands in its own handle as its very last step; the device
  // joins it later (the next retiring worker joins the one before it, Stop joins the last).
  void RetireWorker(CThread self) EXCLUDES(m_mutex);
  void WorkerStarted() EXCLUDES(m_mutex);

  // Devices that exist in this process right now.
  static int LiveCount();

  const char* Ip() const { return m_ip.c_str(); }
  int Port() const { return m_address.port; }
  int Id() const { return m_id; }

 private:
  void ListenerThread();
  void PulseWorker();
  DeviceSnapshot Snapshot() REQUIRES(m_mutex);
  ServerInfoReport FillReport() REQUIRES(m_mutex);
  static void Deliver(const ServerInfoReport& report);
  // Sends one prebuilt frame to every connection in list order.
  void FanOut(const std::uint8_t* frame1, int len1, const std::uint8_t* frame2, int len2)
      REQUIRES(m_mutex);

  // Constant after construction.
  const int m_id;
  const std::string m_ip;
  ServerAddress m_address;  // m_address.ip points into m_ip
  ServerInfoCallback m_serverInfoCallback = nullptr;  // set by Start, before any thread

  std::atomic<bool> m_stop{false};

  // Lock order: registry lock, then this device lock, then a connection's lock, then the log
  // lock. The host callback runs with none of them held.
  CMutex m_mutex;
  CCondVar m_cv;  // stop, pulse queued, worker retired
  std::vector<ConnectionPtr> m_connections GUARDED_BY(m_mutex);
  int m_inputCount GUARDED_BY(m_mutex) = 8;
  std::uint32_t m_inputs GUARDED_BY(m_mutex) = 0;
  std::uint32_t m_lastInputs GUARDED_BY(m_mutex) = 0;
  std::uint32_t m_inputCounters[kBaseChannels] GUARDED_BY(m_mutex) = {};
  std::uint32_t m_inputUsage[kBaseChannels] GUARDED_BY(m_mutex) = {};  // wraps as 32-bit ms
  std::int32_t m_inputOnSince[kBaseChannels] GUARDED_BY(m_mutex) = {};
  int m_outputCount GUARDED_BY(m_mutex) = 8;
  std::uint32_t m_outputs GUARDED_BY(m_mutex) = 0;
  std::uint32_t m_lastOutputs GUARDED_BY(m_mutex) = 0;
  std::int64_t m_outputUsage[kBaseChannels] GUARDED_BY(m_mutex) = {};
  std::int64_t m_outputOnSince[kBaseChannels] GUARDED_BY(m_mutex) = {};
  int m_pulseRead GUARDED_BY(m_mutex) = 0;
  int m_pulseWrite GUARDED_BY(m_mutex) = 0;
  PulseRequest m_pulseRing[kPulseRingSlots] GUARDED_BY(m_mutex) = {};
  int m_liveWorkers GUARDED_BY(m_mutex) = 0;
  CThread m_retiredWorker GUARDED_BY(m_mutex);

  // Pulse worker thread only.
  std::uint32_t m_pulseSavedOutputs = 0;
  std::uint32_t m_pulseMask = 0;

  // Started by Start, joined by Stop.
  CWakeup m_listenerWakeup;
  CThread m_listenerThread;
  CThread m_pulseThread;
};

}  // namespace dralo
