/*
 * Supplies the shared machinery of the protocol tests. ConnectionRig builds a device with one
 * socketless connection: bytes go in through InjectRead, sent frames land in a vector through a
 * frame sink guarded by m_mutex, and the log is read back from the temporary working folder, with
 * NewLog remembering how many messages were already seen. LogMessages strips the time stamp from
 * each file line; ParseDumpLine checks and splits one 66-column dump line, and Dumps joins runs of
 * them into whole dumps closed by an empty message. SplitFrame, BigEndian and WallMs take outbound
 * frames apart, and Cmd and Login build inbound payloads.
 */
#include "protocol_rig.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "DraloSimulator.h"

namespace dralo_proto_test {

std::vector<std::string> LogMessages(const std::string& fileText) {
  constexpr std::size_t kStampWidth = 15;  // "hh:mm:ss.mmm" and three blanks
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < fileText.size()) {
    std::size_t end = fileText.find("\r\n", start);
    // A last line without CR LF runs to the end of the text.
    if (end == std::string::npos) end = fileText.size();
    std::string line = fileText.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;  // left by a message that ends in CR LF itself
    // Lines shorter than the stamp are kept whole.
    out.push_back(line.size() >= kStampWidth ? line.substr(kStampWidth) : line);
  }
  return out;
}

ConnectionRig::ConnectionRig(bool withLog)
    : m_cwd(std::make_unique<dralo_test::ScopedTempCwd>(withLog)),
      m_device(ServerAddress{"127.0.0.1", 0}, 0) {
  // Pacing stays 0/0 while the rig lives; the destructor sets 1000/10, not whatever was in force
  // before.
  SetPacing(0, 0);
  m_conn = std::make_shared<dralo::CDraloConnection>(&m_device);
  // The sink copies each frame under m_mutex, since sends may come from other threads; TakeFrames
  // and SentTypes read under the same lock.
  m_conn->SetFrameSink([this](const std::uint8_t* frame, int length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.emplace_back(frame, frame + length);
  });
  if (withLog) m_conn->SetLogFileName(kRigLogName);
  m_device.AddConnection(m_conn);
  // NewLog counts from here, so messages written during setup are never returned by it.
  m_logSeen = Log().size();  // the banner
}

ConnectionRig::~ConnectionRig() {
  // The device waits at its end until its list is empty; a connection without a worker leaves
  // it only when told.
  m_device.RemoveConnection(m_conn.get());
  m_device.Stop();
  SetPacing(1000, 10);
}

int ConnectionRig::Feed(const Bytes& bytes) {
  return m_conn->InjectRead(bytes.data(), static_cast<int>(bytes.size()));
}

void ConnectionRig::FeedBytewise(const Bytes& bytes) {
  // Each byte arrives as a separate InjectRead, so a frame is split at every byte boundary.
  for (std::uint8_t b : bytes) m_conn->InjectRead(&b, 1);
}

std::vector<Bytes> ConnectionRig::TakeFrames() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Bytes> out;
  // Swapping leaves m_frames empty, so each frame is handed out once.
  out.swap(m_frames);
  return out;
}

std::vector<std::uint8_t> ConnectionRig::SentTypes() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::uint8_t> types;
  // A frame of five bytes or fewer has no type byte and reports 0.
  for (const Bytes& f : m_frames) types.push_back(f.size() > 5 ? f[5] : 0);
  return types;
}

std::string ConnectionRig::LogText() const {
  return m_cwd->ReadFile(std::string("logs/") + kRigLogName);
}

std::vector<std::string> ConnectionRig::LogWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& m : Log()) {
    // True only when m is at least as long as prefix and starts with it; an empty prefix matches
    // every message.
    if (m.compare(0, prefix.size(), prefix) == 0) out.push_back(m);
  }
  return out;
}

std::vector<std::string> ConnectionRig::NewLog() {
  std::vector<std::string> all = Log();
  std::vector<std::string> out;
  // If the log is now shorter than before, nothing is returned and the count resets to its size.
  if (all.size() > m_logSeen)
    out.assign(all.begin() + static_cast<std::ptrdiff_t>(m_logSeen), all.end());
  m_logSeen = all.size();
  return out;
}

bool ParseDumpLine(const std::string& line, DumpLine* out) {
  // Columns: 0 direction, 2-9 offset, 11 ':', 13-28 and 30-45 hex, 50-65 characters.
  if (line.size() != 66 || line[1] != ' ' || line[10] != ' ' || line[11] != ':' ||
      line[12] != ' ' || line[29] != ' ' || line.compare(46, 4, "    ") != 0) {
    return false;
  }
  DumpLine d;
  d.direction = line[0];
  for (int i = 2; i < 10; ++i) {
    char c = line[static_cast<std::size_t>(i)];
    // Only upper-case hex digits are accepted.
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    d.offset = d.offset * 16 + static_cast<std::uint32_t>(v);
  }
  for (int k = 0; k < 16; ++k) {
    // Byte k sits at 13 + 2k, one further for k of 8 or more because of the middle blank: k = 8
    // gives 30, k = 15 gives 44.
    std::size_t column = static_cast<std::size_t>(13 + 2 * k + (k >= 8 ? 1 : 0));
    std::string pair = line.substr(column, 2);
    // Two blanks end the bytes; the "**" of a masked byte is kept as a pair.
    if (pair == "  ") {
      // A short line: every later position is blank as well.
      for (std::size_t c = column; c < 46; ++c) {
        if (c != 29 && line[c] != ' ') return false;
      }
      for (std::size_t c = static_cast<std::size_t>(50 + k); c < 66; ++c) {
        if (line[c] != ' ') return false;
      }
      break;
    }
    d.hex.push_back(pair);
    d.text += line[static_cast<std::size_t>(50 + k)];
  }
  *out = d;
  return true;
}

std::vector<Dump> Dumps(const std::vector<std::string>& messages, char direction) {
  std::vector<Dump> out;
  Dump current;
  bool open = false;
  for (const std::string& m : messages) {
    DumpLine d;
    // Lines of the other direction and other messages are passed over without closing a dump.
    if (ParseDumpLine(m, &d) && d.direction == direction) {
      if (!open) {
        current = Dump();
        current.firstOffset = d.offset;
        open = true;
      }
      current.hex.insert(current.hex.end(), d.hex.begin(), d.hex.end());
      current.text += d.text;
      current.lines += 1;
    } else if (open && m.empty()) {
      out.push_back(current);
      open = false;
    }
  }
  return out;
}

bool SplitFrame(const Bytes& raw, Envelope* out) {
  if (raw.size() < 5 || raw[0] != 0x01) return false;
  Envelope e;
  // Bytes 1-2 are the big-endian length and 3-4 the CRC; the frame must be exactly length + 5
  // bytes.
  e.length = raw[1] << 8 | raw[2];
  e.crc = static_cast<std::uint16_t>(raw[3] << 8 | raw[4]);
  if (raw.size() != static_cast<std::size_t>(e.length) + 5) return false;
  e.payload.assign(raw.begin() + 5, raw.end());
  // The support library frames with its own bitwise CRC, written apart from the library's.
  if (dralo_test::Frame(e.payload) != raw) return false;
  *out = e;
  return true;
}

std::uint64_t BigEndian(const Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  // at() throws std::out_of_range when the field runs past the buffer.
  for (int i = 0; i < width; ++i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}


Bytes Cmd(std::initializer_list<int> bytes) {
  Bytes out;
  // Each int keeps only its low byte, so -1 becomes 0xFF.
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes Login(const std::string& user, const std::string& password) {
  // Type 126, name length, name, password length, password; each length is a single byte.
  Bytes p = {126, static_cast<std::uint8_t>(user.size())};
  p.insert(p.end(), user.begin(), user.end());
  p.push_back(static_cast<std::uint8_t>(password.size()));
  p.insert(p.end(), password.begin(), password.end());
  return p;
}

}  // namespace dralo_proto_test
