/*
 * Simulates one controller: its 32-bit input and output words, per-channel edge counters and
 * on-time meters, and its list of client connections, all guarded by one mutex. A set call applies
 * a mask, updates counters and meters for changed channels 0-7, builds status frames once from a
 * snapshot and fans them out to every connection with the lock held, then calls the host back
 * after releasing it. Stop uses the stop flag, the live-worker count and the retired-worker
 * handle, all tied to one condition variable, to wait until every thread is gone. A worker that
 * calls WorkerStarted must end with RetireWorker, or Stop loops forever.
 */
#include "device/dralo.h"

#include <algorithm>

#include "log/log_writer.h"
#include "platform/system.h"
#include "protocol/codec.h"
#include "protocol/connection.h"

namespace dralo {

namespace {

// A count rather than a flag, so a callback nested inside another on the same thread still reads
// as inside after the inner one returns.
thread_local int t_callbackDepth = 0;
// Constructed minus destroyed devices; the library teardown frees shared state only when this is
// zero.
std::atomic<int> g_liveDevices{0};

// Word update: masked channels take their bit of state, the rest of channels 0-15 stay, and
// bits 16-31 stay only where the mask has them (mask XOR 0xFFFF keeps none of them otherwise).
std::uint32_t ApplyMask(std::uint32_t word, int mask, int state) {
  std::uint32_t m = static_cast<std::uint32_t>(mask);
  // Example: word 0x00010005, mask 0x0002 and state 0x0002 give 0x00000007; bit 16 is gone because
  // the mask lacks it.
  return (word & (m ^ 0xFFFFu)) | (m & static_cast<std::uint32_t>(state));
}

// Elapsed ms between two readings of the 32-bit process clock, without signed overflow.
std::int32_t Elapsed32(std::int32_t now, std::int32_t since) {
  // Example: since 2147483600 and a wrapped now of -2147483600 give 96 ms.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(since));
}

}  // namespace

bool InsideHostCallback() { return t_callbackDepth > 0; }

CDralo::CDralo(const ServerAddress& address, int id)
    : m_id(id), m_ip(address.ip != nullptr ? address.ip : "") {
  m_address.ip = m_ip.c_str();
  m_address.port = address.port;
  g_liveDevices.fetch_add(1);
}

CDralo::~CDralo() {
  Stop();
  g_liveDevices.fetch_sub(1);
}

int CDralo::LiveCount() { return g_liveDevices.load(); }

bool CDralo::Start(ServerInfoCallback callback) {
  m_serverInfoCallback = callback;
  bool ok = m_pulseThread.Start([this] { PulseWorker(); });
  // The listener is started even if the pulse thread failed; the result is false if either did.
  ok = m_listenerThread.Start([this] { ListenerThread(); }) && ok;
  return ok;
}

void CDralo::Stop() {
  if (m_stop.exchange(true)) {
    // Already stopped (or stopping on another thread, which does the joining).
    return;
  }
  {
    MutexLock lock(&m_mutex);
    // Notified under the lock after the flag is set, so a WaitForStop caller that checked the flag
    // under the same lock cannot miss the wakeup.
    m_cv.NotifyAll();
  }
  m_listenerWakeup.Signal();
  m_listenerThread.Join();
  m_pulseThread.Join();
  // The listener has ended, so the list only shrinks from here on.
  for (;;) {
    std::vector<ConnectionPtr> connections;
    {
      MutexLock lock(&m_mutex);
      if (m_liveWorkers == 0 && m_connections.empty()) break;
      // Copied so the connections are closed without the mutex held; the loop repeats while
      // workers are still ending, and RetireWorker's notify cuts the 50 ms wait short.
      connections = m_connections;
    }
    for (const ConnectionPtr& c : connections) c->Close();
    connections.clear();
    MutexLock lock(&m_mutex);
    if (m_liveWorkers != 0 || !m_connections.empty()) m_cv.WaitFor(&m_mutex, 50);
  }
  CThread last;
  {
    MutexLock lock(&m_mutex);
    // Each worker joins only its predecessor, so the last one to retire is still parked here and
    // is joined once the count is zero.
    last = std::move(m_retiredWorker);
  }
  last.Join();
}

int CDralo::GetInput(int channel) {
  MutexLock lock(&m_mutex);
  // Only the low five bits of the channel count: channel 33 reads bit 1 and channel -1 reads bit
  // 31.
  return static_cast<int>((m_inputs >> (static_cast<std::uint32_t>(channel) & 31u)) & 1u);
}

int CDralo::GetInputCount() {
  MutexLock lock(&m_mutex);
  return m_inputCount;
}

int CDralo::GetInputs() {
  MutexLock lock(&m_mutex);
  return static_cast<int>(m_inputs & 0xFFFFu);
}

int CDralo::GetOutput(int channel) {
  MutexLock lock(&m_mutex);
  return static_cast<int>((m_outputs >> (static_cast<std::uint32_t>(channel) & 31u)) & 1u);
}

int CDralo::GetOutputCount() {
  MutexLock lock(&m_mutex);
  return m_outputCount;
}

int CDralo::GetOutputs() {
  MutexLock lock(&m_mutex);
  return static_cast<int>(m_outputs & 0xFFFFu);
}

void CDralo::SetInputCount(int count) {
  MutexLock lock(&m_mutex);
  m_inputCount = count;
}

void CDralo::SetOutputCount(int count) {
  MutexLock lock(&m_mutex);
  m_outputCount = count;
}

int CDralo::SetInputs(int mask, int state) {
  ServerInfoReport report;
  {
    MutexLock lock(&m_mutex);
    m_inputs = ApplyMask(m_inputs, mask, state);
    if (m_inputs == m_lastInputs) return 0;
    std::uint32_t changed = m_inputs ^ m_lastInputs;
    for (int n = 0; n < kBaseChannels; ++n) {
      if ((changed >> n & 1u) == 0) continue;
      std::int32_t now = ProcessClockMs();
      // A rising edge counts and starts the on-period; a falling edge adds the elapsed period to
      // the 32-bit usage sum.
      if (m_inputs >> n & 1u) {
        m_inputCounters[n] += 1;  // wraps at 2^32
        m_inputOnSince[n] = now;
      } else {
        m_inputUsage[n] += static_cast<std::uint32_t>(Elapsed32(now, m_inputOnSince[n]));
      }
    }
    if (!m_connections.empty()) {
      std::uint8_t payload[kBuildBufferSize];
      std::uint8_t frame[kBuildBufferSize + kFrameHeaderSize];
      // Built and sent with m_mutex held, so every client gets the changes in the order they were
      // made, and a slow client delays this caller.
      int n = BuildStatus(Snapshot(), CurrentTimeMillis(), payload);
      int len = FrameMessage(payload, n, frame);
      FanOut(frame, len, nullptr, 0);
    }
    m_lastInputs = m_inputs;
    report = FillReport();
  }
  // Outside the lock, so the host may call any export, this one included, from the callback.
  Deliver(report);
  return 0;
}

int CDralo::SetOutputs(int mask, int state) {
  ServerInfoReport report;
  {
    MutexLock lock(&m_mutex);
    m_outputs = ApplyMask(m_outputs, mask, state);
    if (m_outputs == m_lastOutputs) return 0;
    std::uint32_t changed = m_outputs ^ m_lastOutputs;
    for (int n = 0; n < kBaseChannels; ++n) {
      if ((changed >> n & 1u) == 0) continue;
      std::int64_t now = ProcessClockMs();
      if (m_outputs >> n & 1u) {
        m_outputOnSince[n] = now;
      } else {
        m_outputUsage[n] += now - m_outputOnSince[n];
      }
    }
    if (!m_connections.empty()) {
      // Built once for all clients: every client gets the same bytes for the same change.
      DeviceSnapshot snapshot = Snapshot();
      std::int64_t millis = CurrentTimeMillis();
      std::uint8_t payload[kBuildBufferSize];
      std::uint8_t frame1[kBuildBufferSize + kFrameHeaderSize];
      std::uint8_t frame2[kBuildBufferSize + kFrameHeaderSize];
      int len1 = FrameMessage(payload, BuildStatus(snapshot, millis, payload), frame1);
      int len2 = FrameMessage(payload, BuildExpansionStatus(snapshot, millis, payload), frame2);
      // An output change sends the status frame and then the expansion status frame; an input
      // change sends only the first.
      FanOut(frame1, len1, frame2, len2);
    }
    m_lastOutputs = m_outputs;
    report = FillReport();
  }
  Deliver(report);
  return 0;
}

void CDralo::FanOut(const std::uint8_t* frame1, int len1, const std::uint8_t* frame2, int len2) {
  // A client that cannot take a frame misses it; the others still get theirs. The log folder
  // is looked up once for the whole change rather than once per client and frame.
  bool dump = LogFolderExists();
  for (const ConnectionPtr& c : m_connections) {
    c->SendStatusFrame(frame1, len1, dump);
    if (frame2 != nullptr) c->SendStatusFrame(frame2, len2, dump);
  }
}

std::uint32_t CDralo::GetInputCounter(int channel) {
  if (channel < 0 || channel >= kBaseChannels) return 0;
  MutexLock lock(&m_mutex);
  return m_inputCounters[channel];
}

std::int64_t CDralo::GetInputUsage(int channel) {
  if (channel < 0 || channel >= kBaseChannels) return 0;
  MutexLock lock(&m_mutex);
  return Snapshot().inputUsage[channel];
}

std::int64_t CDralo::GetOutputUsage(int channel) {
  if (channel < 0 || channel >= kBaseChannels) return 0;
  MutexLock lock(&m_mutex);
  return Snapshot().outputUsage[channel];
}

int CDralo::GetConnectionCount() {
  MutexLock lock(&m_mutex);
  return static_cast<int>(m_connections.size());
}

// Needs m_mutex held; every caller here takes it before calling.
DeviceSnapshot CDralo::Snapshot() {
  DeviceSnapshot s;
  s.inputs = m_inputs & 0xFFFFu;
  s.outputs = m_outputs & 0xFFFFu;
  s.inputCount = m_inputCount;
  s.outputCount = m_outputCount;
  for (int n = 0; n < kBaseChannels; ++n) {
    s.inputCounters[n] = m_inputCounters[n];
    // A meter read while its channel is on includes the running period. Input meters are
    // 32-bit sums widened with their sign; output meters add a 32-bit running period in 64 bits.
    std::int32_t now = ProcessClockMs();
    std::uint32_t inputSum = m_inputUsage[n];
    if (m_inputs >> n & 1u) inputSum += static_cast<std::uint32_t>(Elapsed32(now, m_inputOnSince[n]));
    s.inputUsage[n] = static_cast<std::int32_t>(inputSum);
    s.outputUsage[n] = m_outputUsage[n];
    if (m_outputs >> n & 1u) {
      s.outputUsage[n] += Elapsed32(now, static_cast<std::int32_t>(m_outputOnSince[n]));
    }
  }
  return s;
}

ServerInfoReport CDralo::FillReport() {
  ServerInfoReport r;
  // Needs m_mutex held. No callback, or a stopping device, gives a report with a null callback,
  // which Deliver ignores.
  if (m_serverInfoCallback == nullptr || m_stop.load()) return r;
  r.callback = m_serverInfoCallback;
  r.info.address = &m_address;
  r.info.connectionCount = static_cast<int>(m_connections.size());
  r.info.id = m_id;
  // The full 32-bit words go to the host, unlike GetInputs and GetOutputs, which mask them to 16
  // bits.
  r.info.inputs = static_cast<int>(m_inputs);
  r.info.outputs = static_cast<int>(m_outputs);
  return r;
}

void CDralo::Deliver(const ServerInfoReport& report) {
  if (report.callback == nullptr) return;
  ServerInfo info = report.info;  // the host may scribble on its copy
  // Raised only around the call, so StopServer refuses only while this thread is inside the
  // callback.
  ++t_callbackDepth;
  report.callback(&info);
  --t_callbackDepth;
}

int CDralo::QueuePulse(int mask, int states, std::int32_t durationMs) {
  MutexLock lock(&m_mutex);
  // One slot always stays empty to tell full from empty, so the ring holds kPulseRingSlots - 1
  // requests; a full ring refuses with -1.
  if ((m_pulseWrite + 1) % kPulseRingSlots == m_pulseRead) return -1;
  PulseRequest& slot = m_pulseRing[m_pulseWrite];
  // Only the low byte of states and of mask is kept; the duration follows at offset 2.
  slot.bytes[0] = static_cast<std::uint8_t>(states & 0xFF);
  slot.bytes[1] = static_cast<std::uint8_t>(mask & 0xFF);
  int len = 2;
  WriteInt32(slot.bytes + len, &len, durationMs);
  m_pulseWrite = (m_pulseWrite + 1) % kPulseRingSlots;
  m_cv.NotifyAll();
  return 0;
}

void CDralo::AddConnection(const ConnectionPtr& connection) {
  ServerInfoReport report;
  {
    MutexLock lock(&m_mutex);
    m_connections.push_back(connection);
    report = FillReport();
  }
  Deliver(report);
}

void CDralo::RemoveConnection(CDraloConnection* connection) {
  ServerInfoReport report;
  ConnectionPtr removed;  // released after the lock: its destructor must not run under it
  {
    MutexLock lock(&m_mutex);
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [connection](const ConnectionPtr& c) { return c.get() == connection; });
    // An unknown pointer leaves the list as it was, yet a report with the unchanged count is still
    // delivered.
    if (it != m_connections.end()) {
      removed = std::move(*it);
      m_connections.erase(it);
    }
    report = FillReport();
  }
  Deliver(report);
}

int CDralo::Disconnect() {
  MutexLock lock(&m_mutex);
  for (const ConnectionPtr& c : m_connections) c->Close();
  return 0;
}

int CDralo::SendStatusPair(CDraloConnection* connection, bool status, bool expansion) {
  MutexLock lock(&m_mutex);
  DeviceSnapshot snapshot = Snapshot();
  std::int64_t millis = CurrentTimeMillis();
  std::uint8_t payload[kBuildBufferSize];
  std::uint8_t frame[kBuildBufferSize + kFrameHeaderSize];
  // Bitwise OR of both sends' results: nonzero if either send returned nonzero.
  int result = 0;
  bool dump = LogFolderExists();
  if (status) {
    int len = FrameMessage(payload, BuildStatus(snapshot, millis, payload), frame);
    result |= connection->SendStatusFrame(frame, len, dump);
  }
  if (expansion) {
    int len = FrameMessage(payload, BuildExpansionStatus(snapshot, millis, payload), frame);
    result |= connection->SendStatusFrame(frame, len, dump);
  }
  return result;
}

int CDralo::SendUsageMeters(CDraloConnection* connection) {
  MutexLock lock(&m_mutex);
  std::uint8_t payload[kBuildBufferSize];
  int n = BuildUsageMeters(Snapshot(), CurrentTimeMillis(), payload);
  return connection->SendFrame(payload, n);
}

bool CDralo::WaitForStop(std::int64_t ms) {
  // A deadline on the monotonic clock, so other notifications on m_cv only end one wait, not the
  // whole timeout; ms of 0 or less returns false at once unless already stopping.
  std::int64_t deadline = MonotonicMs() + ms;
  MutexLock lock(&m_mutex);
  while (!m_stop.load()) {
    std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    m_cv.WaitFor(&m_mutex, static_cast<int>(std::min<std::int64_t>(left, 1000000)));
  }
  return true;
}

void CDralo::WorkerStarted() {
  MutexLock lock(&m_mutex);
  ++m_liveWorkers;
}

void CDralo::RetireWorker(CThread self) {
  CThread previous;
  {
    MutexLock lock(&m_mutex);
    previous = std::move(m_retiredWorker);
    // A thread cannot join itself, so each worker parks its own handle and joins the one before
    // it; Stop joins whichever is left.
    m_retiredWorker = std::move(self);
    --m_liveWorkers;
    m_cv.NotifyAll();
  }
  // The previous worker handed in its handle as its last step, so this join is brief.
  previous.Join();
}

}  // namespace dralo
