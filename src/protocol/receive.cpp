// The receive side of a connection: one read, then a byte-driven parse of everything buffered.
//
// States: 0 hunt for the sync byte; 1-4 length high/low, CRC high/low; 5 wait until the whole
// payload is buffered; 6 verify the CRC and hand the message over. The state and both positions
// persist between reads, so a message may arrive in any number of pieces.
#include <cstdio>
#include <cstring>
#include <vector>

#include "log/hex_dump.h"
#include "log/log_writer.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/codec.h"
#include "protocol/connection.h"
#include "protocol/pacing.h"

namespace dralo {

int CDraloConnection::Receive() NO_THREAD_SAFETY_ANALYSIS {
  if (nextReadPos >= kRecvBufferSize) CompactReceiveBuffer();
  int room = kRecvBufferSize - nextReadPos;
  int r = room > 0 ? m_socket.Recv(m_recvBuf + nextReadPos, room) : 0;
  return AfterRead(r);
}

int CDraloConnection::InjectRead(const std::uint8_t* data, int count) {
  if (nextReadPos >= kRecvBufferSize) CompactReceiveBuffer();
  int room = kRecvBufferSize - nextReadPos;
  int r = count < room ? count : room;
  if (r > 0) std::memcpy(m_recvBuf + nextReadPos, data, static_cast<std::size_t>(r));
  if (r < 0) r = 0;
  return AfterRead(r);
}

// Makes room when the buffer is full: the bytes before the current message (or, while hunting,
// before the parse position) have been parsed already and are dropped. A single frame larger
// than the buffer still leaves no room, and the next read then ends the connection.
void CDraloConnection::CompactReceiveBuffer() {
  int keepFrom = m_pos;
  // A rewound sync byte is gone already; its frame's bytes start at 0 and must all stay.
  if (recvState != 0) keepFrom = m_syncRewound ? 0 : m_header.syncPos;
  if (keepFrom <= 0) return;
  std::memmove(m_recvBuf, m_recvBuf + keepFrom, static_cast<std::size_t>(nextReadPos - keepFrom));
  nextReadPos -= keepFrom;
  m_pos -= keepFrom;
  if (recvState != 0 && !m_syncRewound) m_header.syncPos = 0;
}

int CDraloConnection::AfterRead(int r) {
  if (r < 0) {
    (void)LastSocketError();  // nothing depends on it; the next wait shows the socket's state
    return r;
  }
  nextReadPos += r;
  m_traceThisRead = m_hasLogFileName && LogFolderExists();
  char line[48];
  std::snprintf(line, sizeof line, "read %d bytes\r\n", r);
  Trace(line);
  if (r > 0) {
    ConsoleWrite(line);
    if (m_traceThisRead) DumpReceived();
  }
  if (r == 0) {
    Close();
    return 0;
  }
  ParseLoop();
  return r;
}

// The dump of received bytes hides the password of every login message in it: a frame that
// looks like a login (sync byte, type 126 five bytes on) has its password field masked, whether
// or not its CRC will pass, and however much of it has arrived.
void CDraloConnection::DumpReceived() {
  std::vector<std::uint8_t> masked(static_cast<std::size_t>(nextReadPos), 0);
  const int filled = nextReadPos;
  for (int p = 0; p + kFrameHeaderSize < filled; ++p) {
    if (m_recvBuf[p] != kSyncByte || m_recvBuf[p + kFrameHeaderSize] != kTypeLogin) continue;
    int length = (m_recvBuf[p + 1] << 8) | m_recvBuf[p + 2];
    int end = p + kFrameHeaderSize + length;  // one past the message
    if (end > filled) end = filled;
    int userLengthPos = p + kFrameHeaderSize + 1;
    if (userLengthPos >= end) continue;
    int passwordLengthPos = userLengthPos + 1 + m_recvBuf[userLengthPos];
    if (passwordLengthPos >= end) continue;
    int passwordEnd = passwordLengthPos + 1 + m_recvBuf[passwordLengthPos];
    if (passwordEnd > end) passwordEnd = end;
    for (int i = passwordLengthPos + 1; i < passwordEnd; ++i) masked[static_cast<std::size_t>(i)] = 1;
  }
  HexDump(m_logFileName.c_str(), m_recvBuf, 0, static_cast<std::uint32_t>(nextReadPos), '>',
          masked.data());
}

void CDraloConnection::ParseLoop() {
  char line[96];
  while (m_pos < nextReadPos) {
    SleepMs(ParseStepMs());
    if (m_closed.load()) {
      m_pos = 0;
      nextReadPos = 0;
      recvState = 0;
      return;
    }
    if (m_traceThisRead) {
      std::snprintf(line, sizeof line, "recvState=%d, nextReadPos=%d, m_pos=%d", recvState,
                    nextReadPos, m_pos);
      Log(line);
    }
    switch (recvState) {
      case 0: {
        m_header.syncPos = static_cast<std::uint16_t>(m_pos);
        m_header.syncByte = m_recvBuf[m_pos++];
        if (m_header.syncByte == kSyncByte) {
          recvState = 1;
          m_syncRewound = false;
        }
        if (m_traceThisRead) {
          std::snprintf(line, sizeof line, "SYNC BYTE? (%d)",
                        static_cast<int>(static_cast<std::int8_t>(m_header.syncByte)));
          Log(line);
        }
        if (m_pos == nextReadPos) {
          // The sync byte may go with the positions: the rest of its frame starts at 0.
          if (recvState == 1) m_syncRewound = true;
          nextReadPos = 0;
          m_pos = 0;
        }
        break;
      }
      case 1:
        m_header.lengthHigh = m_recvBuf[m_pos++];
        recvState = 2;
        break;
      case 2:
        m_header.lengthLow = m_recvBuf[m_pos++];
        recvState = 3;
        break;
      case 3:
        m_header.crcHigh = m_recvBuf[m_pos++];
        recvState = 4;
        break;
      case 4:
        m_header.crcLow = m_recvBuf[m_pos++];
        recvState = 5;
        break;
      case 5: {
        int length = m_header.lengthHigh * 256 + m_header.lengthLow;
        if (nextReadPos - m_pos < length) return;  // wait for the rest of the payload
        recvState = 6;
        break;
      }
      case 6: {
        int length = m_header.lengthHigh * 256 + m_header.lengthLow;
        if (length == 0) {
          // No type byte: the frame is dropped after its header and the next byte is parsed.
          recvState = 0;
          if (m_pos == nextReadPos) {
            nextReadPos = 0;
            m_pos = 0;
          }
          break;
        }
        std::uint16_t computed = Crc16(0, m_recvBuf + m_pos, static_cast<std::size_t>(length));
        std::uint16_t received = static_cast<std::uint16_t>(m_header.crcHigh * 256 + m_header.crcLow);
        if (received == kCrcWildcard || received == computed) {
          int type = m_recvBuf[m_pos++];
          HandleMessage(type, m_header);
          recvState = 0;
          if (m_pos == nextReadPos) {
            nextReadPos = 0;
            m_pos = 0;
          } else {
            ConsoleWrite("waiting for more data\n");
          }
        } else {
          // Search the rejected frame again from the byte after its sync byte.
          m_pos = m_syncRewound ? 0 : m_header.syncPos + 1;
          recvState = 0;
          std::snprintf(line, sizeof line, "Invalid CRC %d, should be %d", received, computed);
          Trace(line);
        }
        break;
      }
      default:
        recvState = 0;
        break;
    }
  }
}

}  // namespace dralo
