// The device's pulse worker: carries out queued pulses strictly one after another.
#include <cstdint>

#include "device/dralo.h"
#include "protocol/codec.h"

namespace dralo {

void CDralo::PulseWorker() {
  for (;;) {
    std::uint8_t states;
    std::uint8_t mask;
    std::uint32_t durationMs;
    {
      MutexLock lock(&m_mutex);
      // Sleeps until a request is queued or the device stops: an idle device costs nothing.
      while (m_pulseRead == m_pulseWrite && !m_stop.load()) m_cv.Wait(&m_mutex);
      if (m_stop.load()) return;  // requests still queued are dropped
      const PulseRequest& slot = m_pulseRing[m_pulseRead];
      states = slot.bytes[0];
      mask = slot.bytes[1];
      int pos = 0;
      durationMs = static_cast<std::uint32_t>(ReadInt32(slot.bytes + 2, &pos));
    }
    m_pulseSavedOutputs = static_cast<std::uint32_t>(GetOutputs());
    m_pulseMask = mask;
    SetOutputs(mask, states);
    // Up to about 49.7 days for a "negative" duration; StopServer cuts the wait short.
    WaitForStop(static_cast<std::int64_t>(durationMs));
    SetOutputs(static_cast<int>(m_pulseMask), static_cast<int>(m_pulseSavedOutputs));
    {
      MutexLock lock(&m_mutex);
      m_pulseRead = (m_pulseRead + 1) % kPulseRingSlots;
    }
    if (m_stop.load()) return;
  }
}

}  // namespace dralo
