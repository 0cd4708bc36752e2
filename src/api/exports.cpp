// The exported C interface. Each export finds the device, calls one member and turns the outcome
// into the documented result; nothing thrown inside gets past it.
#include "DraloSimulator.h"

#include "api/registry.h"
#include "device/dralo.h"
#include "protocol/login.h"
#include "protocol/pacing.h"

using dralo::DevicePtr;
using dralo::DeviceRegistry;

namespace {

// Returned both for an index that names no device and, through the channel checks below, for a
// channel outside 0-7; callers cannot tell the two apart.
constexpr int kNoDevice = -1;

// Looks the device up and runs fn on it, turning a missing device or any exception from the lookup
// or from fn into -1 of fn's own result type, so the long long exports get -1 as long long. The
// DevicePtr held across the call keeps the device alive even if StopServer empties the registry
// meanwhile.
template <typename Fn>
auto WithDevice(int index, Fn fn) -> decltype(fn(std::declval<dralo::CDralo&>())) {
  using Result = decltype(fn(std::declval<dralo::CDralo&>()));
  try {
    DevicePtr device = DeviceRegistry::Instance().Find(index);
    if (!device) return static_cast<Result>(kNoDevice);
    return fn(*device);
  } catch (...) {
    return static_cast<Result>(kNoDevice);
  }
}

// The three exports that use this check it before any lookup, so a bad channel gives -1 even for
// an existing device.
bool IsBaseChannel(int channel) { return channel >= 0 && channel < dralo::kBaseChannels; }

// Shifts by the channel modulo 32, also for negative channels, without undefined behaviour.
int ChannelBit(int channel, int value) {
  // Example: channel 35 shifts by 3 and channel -1 by 31; a state of 2 at channel 3 becomes 16,
  // which the mask 8 drops, so only bit 0 of a state counts.
  return static_cast<int>(static_cast<unsigned>(value) << (static_cast<unsigned>(channel) & 31u));
}

}  // namespace

extern "C" {

DRALO_EXPORT int DRALO_CALL StartServer(ServerAddress* address, int count) {
  try {
    return DeviceRegistry::Instance().StartServer(address, count);
  } catch (...) {
    return -1;
  }
}

// Only stored: running devices keep theirs, and only the next StartServer hands it to the devices
// it creates.
DRALO_EXPORT int DRALO_CALL SetServerInfoCallback(ServerInfoCallback callback) {
  try {
    DeviceRegistry::Instance().SetCallback(callback);
  } catch (...) {
    return -1;
  }
  return 0;
}

DRALO_EXPORT int DRALO_CALL GetInput(int device, int channel) {
  return WithDevice(device, [&](dralo::CDralo& d) { return d.GetInput(channel); });
}

DRALO_EXPORT int DRALO_CALL GetInputCount(int device) {
  return WithDevice(device, [](dralo::CDralo& d) { return d.GetInputCount(); });
}

DRALO_EXPORT int DRALO_CALL GetInputs(int device) {
  return WithDevice(device, [](dralo::CDralo& d) { return d.GetInputs(); });
}

DRALO_EXPORT int DRALO_CALL GetOutput(int device, int channel) {
  return WithDevice(device, [&](dralo::CDralo& d) { return d.GetOutput(channel); });
}

DRALO_EXPORT int DRALO_CALL GetOutputCount(int device) {
  return WithDevice(device, [](dralo::CDralo& d) { return d.GetOutputCount(); });
}

DRALO_EXPORT int DRALO_CALL GetOutputs(int device) {
  return WithDevice(device, [](dralo::CDralo& d) { return d.GetOutputs(); });
}

DRALO_EXPORT int DRALO_CALL SetInput(int device, int channel, int state) {
  return WithDevice(device, [&](dralo::CDralo& d) {
    return d.SetInputs(ChannelBit(channel, 1), ChannelBit(channel, state));
  });
}

DRALO_EXPORT int DRALO_CALL SetInputCount(int device, int count) {
  return WithDevice(device, [&](dralo::CDralo& d) {
    // The count is stored as given, with no range check, and the export reports 0 for any value.
    d.SetInputCount(count);
    return 0;
  });
}

DRALO_EXPORT int DRALO_CALL SetInputs(int device, int mask, int state) {
  return WithDevice(device, [&](dralo::CDralo& d) { return d.SetInputs(mask, state); });
}

DRALO_EXPORT int DRALO_CALL SetOutput(int device, int channel, int state) {
  return WithDevice(device, [&](dralo::CDralo& d) {
    return d.SetOutputs(ChannelBit(channel, 1), ChannelBit(channel, state));
  });
}

DRALO_EXPORT int DRALO_CALL SetOutputCount(int device, int count) {
  return WithDevice(device, [&](dralo::CDralo& d) {
    d.SetOutputCount(count);
    return 0;
  });
}

DRALO_EXPORT int DRALO_CALL SetOutputs(int device, int mask, int state) {
  return WithDevice(device, [&](dralo::CDralo& d) { return d.SetOutputs(mask, state); });
}

DRALO_EXPORT int DRALO_CALL Disconnect(int device) {
  return WithDevice(device, [](dralo::CDralo& d) { return d.Disconnect(); });
}

DRALO_EXPORT int DRALO_CALL StopServer(void) {
  // Stopping joins the thread that runs the callback: from inside it, that would never return.
  if (dralo::InsideHostCallback()) return -1;
  try {
    DeviceRegistry::Instance().StopAll();
  } catch (...) {
    return -1;
  }
  return 0;
}

DRALO_EXPORT int DRALO_CALL SetPacing(int greetingDelayMs, int parseStepMs) {
  // No try block: SetPacingMs reports a rejected value through its bool.
  return dralo::SetPacingMs(greetingDelayMs, parseStepMs) ? 0 : -1;
}

DRALO_EXPORT int DRALO_CALL GetInputCounter(int device, int channel) {
  if (!IsBaseChannel(channel)) return kNoDevice;
  // The 32-bit counter is cast to int, so a count past 2147483647 reads as a negative number.
  return WithDevice(device,
                    [&](dralo::CDralo& d) { return static_cast<int>(d.GetInputCounter(channel)); });
}

DRALO_EXPORT long long DRALO_CALL GetInputUsage(int device, int channel) {
  if (!IsBaseChannel(channel)) return kNoDevice;
  return WithDevice(device, [&](dralo::CDralo& d) {
    return static_cast<long long>(d.GetInputUsage(channel));
  });
}

DRALO_EXPORT long long DRALO_CALL GetOutputUsage(int device, int channel) {
  if (!IsBaseChannel(channel)) return kNoDevice;
  return WithDevice(device, [&](dralo::CDralo& d) {
    return static_cast<long long>(d.GetOutputUsage(channel));
  });
}

DRALO_EXPORT int DRALO_CALL GetConnectionCount(int device) {
  return WithDevice(device, [](dralo::CDralo& d) { return d.GetConnectionCount(); });
}

DRALO_EXPORT int DRALO_CALL SetLoginAccounts(const LoginAccount* accounts, int count) {
  // A null array is accepted when count is 0, which empties the table.
  if (count < 0 || (count > 0 && accounts == nullptr)) return -1;
  try {
    std::vector<dralo::Account> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const LoginAccount& a = accounts[i];
      // A bad row returns before SetAccounts, so the change is all or nothing: rows 0 and 1 valid
      // and row 2 with level 300 leave the old table in place.
      if (a.name == nullptr || a.password == nullptr || a.level < -1 || a.level > 255) return -1;
      rows.push_back(dralo::Account{a.name, a.password, a.level});
    }
    dralo::SetAccounts(std::move(rows));
  } catch (...) {
    return -1;
  }
  return 0;
}

}  // extern "C"
