/*
 * Builds client request payloads as byte vectors, appending 16- and 32-bit fields through the
 * codec writers and single bytes directly. Every output command starts with the output-command
 * type byte and a sub-command byte. Frame wraps a finished payload, and ParseHex turns hex text
 * into a raw payload.
 */
#include "requests.h"

#include "protocol/codec.h"

namespace dralocli {
namespace {

// Writes into a scratch field, then appends only the len bytes the codec reports having written.
void Put16(Bytes& b, int value) {
  std::uint8_t field[2];
  int len = 0;
  dralo::WriteInt16(field, &len, value);
  b.insert(b.end(), field, field + len);
}

void Put32(Bytes& b, std::uint32_t value) {
  std::uint8_t field[4];
  int len = 0;
  dralo::WriteInt32(field, &len, static_cast<std::int32_t>(value));
  b.insert(b.end(), field, field + len);
}

// Shared layout of the single-channel commands: type, sub-command, then the channel as a 16-bit
// field, passed through unchecked.
Bytes OneOutput(int subCommand, int channel) {
  Bytes b{dralo::kTypeOutputCommand, static_cast<std::uint8_t>(subCommand)};
  Put16(b, channel);
  return b;
}

// Either mask above 8 bits forces the wide layout whatever the caller asks: mask 0x100 with wide
// false still gives two-byte fields, while 0x0F and 0x03 stay narrow.
bool UseWide(int mask, int states, bool wide) { return wide || mask > 0xFF || states > 0xFF; }

void PutMasks(Bytes& b, int mask, int states, bool wide) {
  if (wide) {
    Put16(b, mask);
    Put16(b, states);
  } else {
    // Only the low byte of each value is kept, which loses nothing when UseWide chose narrow.
    b.push_back(static_cast<std::uint8_t>(mask));
    b.push_back(static_cast<std::uint8_t>(states));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes UsageRequest() {
  Bytes b{dralo::kTypeRequest};
  Put16(b, dralo::kRequestUsageMeters);
  return b;
}

Bytes CloseOutput(int channel) { return OneOutput(dralo::kCmdClose, channel); }
Bytes OpenOutput(int channel) { return OneOutput(dralo::kCmdOpen, channel); }
Bytes ToggleOutput(int channel) { return OneOutput(dralo::kCmdToggle, channel); }

Bytes PulseOutput(int channel, std::uint32_t ms) {
  Bytes b = OneOutput(dralo::kCmdPulse, channel);
  Put32(b, ms);
  return b;
}

Bytes PulseOutputs(int mask, int states, std::uint32_t ms, bool wide) {
  // The device tells the layouts apart by the length: 8 bytes narrow, 10 bytes wide.
  Bytes b{dralo::kTypeOutputCommand, static_cast<std::uint8_t>(dralo::kCmdPulseMask)};
  PutMasks(b, mask, states, UseWide(mask, states, wide));
  Put32(b, ms);
  return b;
}

Bytes SetOutputs(int mask, int states, bool wide) {
  // 4 bytes narrow, 6 bytes wide.
  Bytes b{dralo::kTypeOutputCommand, static_cast<std::uint8_t>(dralo::kCmdSetOutputs)};
  PutMasks(b, mask, states, UseWide(mask, states, wide));
  return b;
}

Bytes Login(const std::string& user, const std::string& password) {
  Bytes b{dralo::kTypeLogin};
  b.push_back(static_cast<std::uint8_t>(user.size()));
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<std::uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

Bytes Frame(const Bytes& payload) {
  // Sizes the buffer for payload plus header, lets FrameMessage fill it, then shrinks it to the
  // length FrameMessage returns.
  Bytes frame(payload.size() + dralo::kFrameHeaderSize);
  const int n = dralo::FrameMessage(payload.data(), static_cast<int>(payload.size()), frame.data());
  frame.resize(static_cast<std::size_t>(n));
  return frame;
}

bool ParseHex(const std::string& text, Bytes* out, std::string* error) {
  out->clear();
  int high = -1;  // the first digit of a pair, while the second is awaited
  for (char c : text) {
    // Separators are allowed only between pairs: "0 1" fails here because 0 still awaits its
    // partner, while "01 02" passes.
    if (c == ' ' || c == '\t' || c == ':' || c == '-') {
      if (high >= 0) {
        *error = "hex bytes need two digits each";
        return false;
      }
      continue;
    }
    const int v = HexValue(c);
    if (v < 0) {
      *error = std::string("not a hex digit: '") + c + "'";
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      // The first digit becomes the high nibble: "a7" gives 0xA0 | 0x7 = 0xA7.
      out->push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "odd number of hex digits";
    return false;
  }
  // Empty text, or text made only of separators, yields no bytes and is refused.
  if (out->empty()) {
    *error = "no bytes given";
    return false;
  }
  return true;
}

}  // namespace dralocli
