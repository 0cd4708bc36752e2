// Inbound messages: output commands (type 10), usage request (type 5) and login (type 126).
// Every other type is skipped to its end. Output commands need no login: clients written for the
// real controllers send them without one.
#include <cstdio>
#include <string>

#include "device/dralo.h"
#include "protocol/codec.h"
#include "protocol/connection.h"
#include "protocol/login.h"

namespace dralo {

namespace {
constexpr int kFirstChannel = 1;   // channel numbers on the wire count from 1
constexpr int kLastChannel = 16;   // bit 15 of the output word
}  // namespace

void CDraloConnection::HandleMessage(int type, MessageHeader header) {
  int length = header.lengthHigh * 256 + header.lengthLow;
  int end = m_pos - 1 + length;  // first byte after the message
  char line[128];
  std::snprintf(line, sizeof line, "Message Type=%d Length=%d", type, length);
  Trace(line);

  switch (type) {
    case kTypeRequest:
      if (m_pos + 2 <= end) {
        int code = ReadInt16(m_recvBuf + m_pos, &m_pos) & 0xFFFF;
        if (code == kRequestUsageMeters) SendUsageMeters();
      }
      break;
    case kTypeOutputCommand:
      HandleOutputCommand(end);
      break;
    case kTypeLogin:
      HandleLogin(end);
      break;
    default:
      break;
  }
  m_pos = end;
}

void CDraloConnection::HandleOutputCommand(int end) {
  if (m_pos + 1 > end) return;
  int length = end - (m_pos - 1);  // the message length, counted from the type byte
  int sub = m_recvBuf[m_pos++];
  char line[128];
  switch (sub) {
    case kCmdClose:
    case kCmdOpen:
    case kCmdToggle: {
      if (m_pos + 2 > end) return;
      int channel = ReadInt16(m_recvBuf + m_pos, &m_pos) & 0xFFFF;
      const char* format = sub == kCmdClose ? "Close output %d"
                           : sub == kCmdOpen ? "Open output %d"
                                             : "Toggle output %d";
      std::snprintf(line, sizeof line, format, channel - 1);
      Trace(line);
      // Channel 0 and channels above 16 name no output: logged, then ignored.
      if (channel < kFirstChannel || channel > kLastChannel) return;
      int bit = 1 << (channel - 1);
      if (sub == kCmdClose) {
        m_device->SetOutputs(bit, bit);
      } else if (sub == kCmdOpen) {
        m_device->SetOutputs(bit, 0);
      } else {
        m_device->SetOutputs(bit, m_device->GetOutputs() ^ bit);
      }
      break;
    }
    case kCmdPulse: {
      if (m_pos + 6 > end) return;
      int channel = ReadInt16(m_recvBuf + m_pos, &m_pos) & 0xFFFF;
      std::int32_t duration = ReadInt32(m_recvBuf + m_pos, &m_pos);
      std::snprintf(line, sizeof line, "Pulse output %d for %d", channel - 1, duration);
      Trace(line);
      if (channel < kFirstChannel || channel > kLastChannel) return;
      int bit = 1 << (channel - 1);
      // Outputs above 8 do not fit the pulse mask byte: such a pulse changes nothing but still
      // takes its turn in the queue.
      m_device->QueuePulse(bit, m_device->GetOutputs() ^ bit, duration);
      break;
    }
    case kCmdPulseMask: {
      int mask;
      int states;
      if (length == 8) {
        mask = m_recvBuf[m_pos++];
        states = m_recvBuf[m_pos++];
      } else if (length == 10) {
        mask = ReadInt16(m_recvBuf + m_pos, &m_pos) & 0xFFFF;
        states = ReadInt16(m_recvBuf + m_pos, &m_pos) & 0xFFFF;
      } else {
        return;
      }
      std::int32_t duration = ReadInt32(m_recvBuf + m_pos, &m_pos);
      std::snprintf(line, sizeof line, "Pulse Outputs - Channels:%d States:%d for %d", mask & 0xFF,
                    states & 0xFF, duration);
      Trace(line);
      m_device->QueuePulse(mask, states, duration);
      break;
    }
    case kCmdSetOutputs: {
      int mask;
      int states;
      if (length == 4) {
        mask = m_recvBuf[m_pos++];
        states = m_recvBuf[m_pos++];
      } else if (length == 6) {
        mask = ReadInt16(m_recvBuf + m_pos, &m_pos) & 0xFFFF;
        states = ReadInt16(m_recvBuf + m_pos, &m_pos) & 0xFFFF;
      } else {
        return;
      }
      std::snprintf(line, sizeof line, "Set Outputs - Channels:%d States:%d", mask & 0xFF,
                    states & 0xFF);
      Trace(line);
      m_device->SetOutputs(mask, states);
      break;
    }
    default:
      break;
  }
}

void CDraloConnection::HandleLogin(int end) {
  // A zero byte ends a text early; the rest of its field is still skipped.
  auto readText = [this, end](std::string* out) {
    if (m_pos + 1 > end) return false;
    int n = m_recvBuf[m_pos++];
    if (m_pos + n > end) return false;
    const char* text = reinterpret_cast<const char*>(m_recvBuf + m_pos);
    std::size_t len = 0;
    while (len < static_cast<std::size_t>(n) && text[len] != '\0') ++len;
    out->assign(text, len);
    m_pos += n;
    return true;
  };
  std::string name;
  std::string password;
  if (!readText(&name) || !readText(&password)) return;
  // The name is the client's text: escaped, so it cannot end the line or forge another. The
  // password is never logged.
  Trace(("Login " + EscapeForLog(name)).c_str());
  int level = CheckLogin(name, password);
  SendLoginResult(level);
  m_device->SendStatusPair(this, /*status=*/true, /*expansion=*/true);
}

}  // namespace dralo
