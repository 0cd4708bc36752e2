// Fuzz target: dralo-cli's decoder of the frames a device sends.
//
// The input is the byte stream a client would receive. It is decoded twice: whole, and the way
// the client does it, in reads cut at a point the input chooses (byte 0), each time keeping the
// unconsumed tail and passing it again with the next bytes. Both must report the same messages;
// only a run of noise may come in two pieces when the cut falls inside it.
//
// Checked besides: `consumed` never passes the buffer, what is left is the start of one
// incomplete frame, and every message is internally consistent (a decoded status has exactly the
// records its counts announce, a malformed one says why).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decoder.h"

namespace {

using dralocli::DecodedMessage;
using dralocli::MessageKind;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "decoder fuzz invariant broken: %s\n", what);
  std::abort();
}

void CheckMessage(const DecodedMessage& m) {
  switch (m.kind) {
    case MessageKind::kStatus:
      if (m.type != 1 || m.inputs.size() != 8 || m.outputs.size() != 8) Fail("status shape");
      if (m.firstChannel != 1) Fail("status first channel");
      break;
    case MessageKind::kExpansionStatus:
      if (m.type != 2 || m.firstChannel != 9) Fail("expansion status shape");
      if (m.payload.size() != 2 + m.inputs.size() * 8 + 1 + m.outputs.size() + 8) {
        Fail("expansion status size against its records");
      }
      break;
    case MessageKind::kUsageMeters:
      if (m.type != 8 || m.inputUsage.size() != 8 || m.outputUsage.size() != 8) Fail("usage shape");
      break;
    case MessageKind::kLoginResult:
      if (m.type != 125 || m.level < 0 || m.level > 255) Fail("login result");
      break;
    case MessageKind::kMalformed:
      if (m.error.empty()) Fail("malformed message without a reason");
      break;
    case MessageKind::kNoise:
      if (m.payload.empty()) Fail("empty noise");
      for (std::uint8_t b : m.payload) {
        if (b == 0x01) Fail("noise holding a sync byte");
      }
      break;
    case MessageKind::kBadCrc:
      if (m.crcField == m.crcComputed || m.crcField == 0xFFFF) Fail("bad CRC that matches");
      break;
    case MessageKind::kUnknown:
      break;
  }
}

bool SameInputs(const DecodedMessage& a, const DecodedMessage& b) {
  if (a.inputs.size() != b.inputs.size()) return false;
  for (std::size_t i = 0; i < a.inputs.size(); ++i) {
    if (a.inputs[i].state != b.inputs[i].state || a.inputs[i].counter != b.inputs[i].counter) {
      return false;
    }
  }
  return true;
}

bool SameMessage(const DecodedMessage& a, const DecodedMessage& b) {
  return a.kind == b.kind && a.type == b.type && a.payload == b.payload &&
         a.crcField == b.crcField && a.crcComputed == b.crcComputed &&
         a.crcWildcard == b.crcWildcard && a.error == b.error && a.model == b.model &&
         a.outputs == b.outputs && a.inputUsage == b.inputUsage &&
         a.outputUsage == b.outputUsage && a.timeMs == b.timeMs && a.level == b.level &&
         a.firstChannel == b.firstChannel && SameInputs(a, b);
}

// Joins neighbouring noise messages: a cut inside a run of noise reports it in two pieces.
std::vector<DecodedMessage> MergeNoise(std::vector<DecodedMessage> in) {
  std::vector<DecodedMessage> out;
  for (auto& m : in) {
    if (m.kind == MessageKind::kNoise && !out.empty() && out.back().kind == MessageKind::kNoise) {
      out.back().payload.insert(out.back().payload.end(), m.payload.begin(), m.payload.end());
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

void CheckResult(const dralocli::DecodeResult& r, const std::uint8_t* data, std::size_t size) {
  if (r.consumed > size) Fail("consumed beyond the buffer");
  for (const auto& m : r.messages) CheckMessage(m);
  // The tail is empty or one incomplete frame: a sync byte whose header or payload is cut.
  if (r.consumed < size) {
    const std::uint8_t* tail = data + r.consumed;
    std::size_t left = size - r.consumed;
    if (tail[0] != 0x01) Fail("tail that does not start with a sync byte");
    if (left >= 5) {
      std::size_t length = static_cast<std::size_t>(tail[1] << 8 | tail[2]);
      if (left - 5 >= length) Fail("complete frame left in the tail");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cutByte = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t n = size - 1;

  dralocli::DecodeResult whole = dralocli::DecodeFrames(stream, n);
  CheckResult(whole, stream, n);

  // The client's way: read, decode, keep the rest, read more.
  const std::size_t cut = n == 0 ? 0 : cutByte * n / 255;
  std::vector<std::uint8_t> pending(stream, stream + cut);
  dralocli::DecodeResult first = dralocli::DecodeFrames(pending.data(), pending.size());
  CheckResult(first, pending.data(), pending.size());
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(first.consumed));
  pending.insert(pending.end(), stream + cut, stream + n);
  dralocli::DecodeResult second = dralocli::DecodeFrames(pending.data(), pending.size());
  CheckResult(second, pending.data(), pending.size());

  std::vector<DecodedMessage> pieces = std::move(first.messages);
  for (auto& m : second.messages) pieces.push_back(std::move(m));
  std::vector<DecodedMessage> a = MergeNoise(std::move(whole.messages));
  std::vector<DecodedMessage> b = MergeNoise(std::move(pieces));
  if (a.size() != b.size()) Fail("cut stream decodes to another number of messages");
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameMessage(a[i], b[i])) Fail("cut stream decodes to other messages");
  }
  if (whole.consumed != first.consumed + second.consumed) Fail("cut stream consumes otherwise");
  return 0;
}
