/*
 * Renders a DecodedMessage either as human-readable lines or as a one-line JSON object, choosing
 * the fields by the message's kind. Both public formatters share helpers: JoinWith builds
 * separated lists, HexText shows raw bytes, and FormatUtc turns millisecond timestamps into
 * calendar time. Text from the device is never printed as received: PrintableText escapes it for
 * the human form and JsonString for JSON, byte by byte, so control and non-ASCII bytes cannot
 * break a line or the JSON syntax. Each helper returns a new string; nothing is kept between
 * calls.
 */
#include "format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace dralocli {
namespace {

// Formats into a 256-byte stack buffer and keeps what fit: a 300-character result is cut to 255,
// and an encoding error (n < 0) gives an empty string.
std::string Printf(const char* format, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Quote and backslash are the two printable characters that JSON requires to be escaped.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += Printf("\\u%04x", c);  // bytes, not UTF-8: each one shown as its own code point
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string PrintableText(const std::string& s) {
  std::string out;
  // Printable ASCII passes through; any other byte becomes \x and two hex digits, so a tab shows
  // as \x09.
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : Printf("\\x%02x", c);
  return out;
}

// Applies f to each element and puts sep only between results; an empty vector gives an empty
// string.
template <typename T, typename F>
std::string JoinWith(const std::vector<T>& v, const char* sep, F f) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += f(v[i]);
  }
  return out;
}

// Inclusive channel range: first 9 with 8 channels gives "9-16". Callers only pass a non-empty
// count.
std::string Range(int first, std::size_t count) {
  return Printf("%d-%d", first, first + static_cast<int>(count) - 1);
}

std::string LevelText(int level) {
  // 0xFF is shown as a refusal without a level number; any other byte is given in decimal and hex,
  // so 42 becomes "level 42 (0x2A)".
  if (level == 0xFF) return "refused (0xFF)";
  return Printf("level %d (0x%02X)", level, level);
}

std::string CrcNote(const DecodedMessage& m) {
  return m.crcWildcard ? "  [CRC field FFFF, not checked]" : "";
}

// "  inputs  1-8: 1 0 ...   counters 5 0 ..." and "  outputs 1-8: 0 1 ..."; a line is left
// out when its range is empty (an expansion status of a device with 8 channels).
std::string StatesAndCounters(const DecodedMessage& m) {
  std::string out;
  if (!m.inputs.empty()) {
    out += "  inputs  " + Range(m.firstChannel, m.inputs.size()) + ": ";
    out += JoinWith(m.inputs, " ", [](const InputRecord& r) { return std::to_string(r.state); });
    out += "   counters " + JoinWith(m.inputs, " ", [](const InputRecord& r) { return std::to_string(r.counter); });
    out += "\n";
  }
  if (!m.outputs.empty()) {
    out += "  outputs " + Range(m.firstChannel, m.outputs.size()) + ": ";
    out += JoinWith(m.outputs, " ", [](int s) { return std::to_string(s); }) + "\n";
  }
  return out;
}

std::string Meters(const std::vector<std::int64_t>& v) {
  return JoinWith(v, " ", [](std::int64_t x) { return std::to_string(x); });
}

// These names fill the JSON kind field; the trailing return runs only for a value outside the
// enumerators.
const char* KindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::kStatus: return "status";
    case MessageKind::kExpansionStatus: return "expansion_status";
    case MessageKind::kUsageMeters: return "usage_meters";
    case MessageKind::kLoginResult: return "login_result";
    case MessageKind::kUnknown: return "unknown";
    case MessageKind::kMalformed: return "malformed";
    case MessageKind::kBadCrc: return "bad_crc";
    case MessageKind::kNoise: return "noise";
  }
  return "unknown";
}

}  // namespace

std::string HexText(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Upper-case hex pairs joined by single spaces with none leading: {0x01, 0xAB} gives "01 AB".
  for (std::size_t i = 0; i < bytes.size(); ++i) out += Printf(i ? " %02X" : "%02X", bytes[i]);
  return out;
}

std::string FormatUtc(std::int64_t ms) {
  const std::int64_t kMaxMs = 253402300799999;  // 9999-12-31 23:59:59.999
  // Negative times and times past the end of year 9999 are shown as the raw number instead of a
  // four-digit-year date.
  if (ms < 0 || ms > kMaxMs) return std::to_string(ms);
  // Whole seconds go to gmtime_r and the remainder gives the milliseconds: 1500 ms is second 1
  // with ".500". The range check above keeps ms % 1000 from being negative.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return std::to_string(ms);
  return Printf("%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// The status and expansion status forms put a header line first and the channel lines from
// StatesAndCounters after it.
std::string FormatHuman(const DecodedMessage& m) {
  switch (m.kind) {
    case MessageKind::kStatus:
      return "status (type 1): \"" + PrintableText(m.model) + "\", time " + FormatUtc(m.timeMs) + CrcNote(m) + "\n" +
             StatesAndCounters(m);
    case MessageKind::kExpansionStatus:
      return "expansion status (type 2): " + std::to_string(m.inputs.size()) + " more inputs, " +
             std::to_string(m.outputs.size()) + " more outputs, time " + FormatUtc(m.timeMs) + CrcNote(m) + "\n" +
             StatesAndCounters(m);
    case MessageKind::kUsageMeters:
      return "usage meters (type 8), ms: time " + FormatUtc(m.timeMs) + CrcNote(m) + "\n  inputs  1-8: " +
             Meters(m.inputUsage) + "\n  outputs 1-8: " + Meters(m.outputUsage) + "\n";
    case MessageKind::kLoginResult:
      return "login result (type 125): " + LevelText(m.level) + CrcNote(m) + "\n";
    case MessageKind::kUnknown:
      return "unknown message type " + std::to_string(m.type) + ", " + std::to_string(m.payload.size()) +
             " bytes: " + HexText(m.payload) + CrcNote(m) + "\n";
    case MessageKind::kMalformed:
      // The type is named only when the payload had a type byte; an empty frame has type -1.
      return "malformed message" + (m.type >= 0 ? " type " + std::to_string(m.type) : std::string()) + ": " +
             m.error + ": " + HexText(m.payload) + "\n";
    case MessageKind::kBadCrc:
      // No CrcNote here: a bad CRC prints both CRC values in full instead.
      return Printf("bad CRC: frame says %04X, payload gives %04X; ", m.crcField, m.crcComputed) +
             std::to_string(m.payload.size()) + " payload bytes: " + HexText(m.payload) + "\n";
    case MessageKind::kNoise:
      return std::to_string(m.payload.size()) + " bytes before a sync byte skipped: " + HexText(m.payload) + "\n";
  }
  return "\n";
}

std::string FormatJson(const DecodedMessage& m) {
  std::string out = "{\"kind\":\"" + std::string(KindName(m.kind)) + "\"";
  // Noise and an empty frame carry type -1 and so get no type field.
  if (m.type >= 0) out += ",\"type\":" + std::to_string(m.type);
  // Generic over the element type, so one lambda serves both the int outputs and the int64 meters.
  auto ints = [](const auto& v) {
    return "[" + JoinWith(v, ",", [](auto x) { return std::to_string(x); }) + "]";
  };
  switch (m.kind) {
    case MessageKind::kStatus:
    case MessageKind::kExpansionStatus:
      if (m.kind == MessageKind::kStatus) out += ",\"model\":" + JsonString(m.model);
      out += ",\"first_channel\":" + std::to_string(m.firstChannel);
      // States and counters go in two parallel arrays; index i of each belongs to channel
      // first_channel + i.
      out += ",\"inputs\":[" + JoinWith(m.inputs, ",", [](const InputRecord& r) { return std::to_string(r.state); }) + "]";
      out += ",\"counters\":[" +
             JoinWith(m.inputs, ",", [](const InputRecord& r) { return std::to_string(r.counter); }) + "]";
      out += ",\"outputs\":" + ints(m.outputs);
      out += ",\"time\":" + std::to_string(m.timeMs);
      break;
    case MessageKind::kUsageMeters:
      out += ",\"input_usage\":" + ints(m.inputUsage) + ",\"output_usage\":" + ints(m.outputUsage);
      out += ",\"time\":" + std::to_string(m.timeMs);
      break;
    case MessageKind::kLoginResult:
      // accepted is derived from the level alone: every level except 0xFF counts as accepted.
      out += ",\"level\":" + std::to_string(m.level) + ",\"accepted\":" + (m.level == 0xFF ? "false" : "true");
      break;
    case MessageKind::kMalformed:
      // The payload is a string of spaced hex pairs, not a JSON array of numbers.
      out += ",\"error\":" + JsonString(m.error) + ",\"payload\":\"" + HexText(m.payload) + "\"";
      break;
    case MessageKind::kBadCrc:
      // The CRC values are written as decimal numbers, unlike the hex of the human form.
      out += ",\"crc_field\":" + std::to_string(m.crcField) + ",\"crc_computed\":" + std::to_string(m.crcComputed);
      out += ",\"payload\":\"" + HexText(m.payload) + "\"";
      break;
    case MessageKind::kUnknown:
    case MessageKind::kNoise:
      out += ",\"payload\":\"" + HexText(m.payload) + "\"";
      break;
  }
  // Added after the kind-specific fields, so any kind that passed by the wildcard carries the
  // flag.
  if (m.crcWildcard) out += ",\"crc_wildcard\":true";
  return out + "}\n";
}

}  // namespace dralocli
