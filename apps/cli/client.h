// One TCP connection to a device: connect with a deadline, send whole buffers, and read
// decoded messages. POSIX sockets; every wait is a poll with a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "decoder.h"
#include "requests.h"

namespace dralocli {

using Clock = std::chrono::steady_clock;

enum class ReadStatus { kMessages, kTimeout, kClosed, kError, kInterrupted };

class CClient {
 public:
  CClient() = default;
  ~CClient();
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  // Returns an empty text on success, else what went wrong ("connection refused", ...).
  std::string Connect(const std::string& host, int port, Clock::time_point deadline);
  // Sends every byte or returns what went wrong.
  std::string Send(const Bytes& bytes, Clock::time_point deadline);
  // Waits until at least one message is complete, the deadline passes, the peer closes, or
  // `interrupted` (polled between short waits) turns true. Appends to *out; on kClosed and
  // kError, *error says what happened (including bytes of an unfinished frame).
  ReadStatus Read(std::vector<DecodedMessage>* out, Clock::time_point deadline, const volatile int* interrupted,
                  std::string* error);

 private:
  int m_fd = -1;
  std::vector<std::uint8_t> m_pending;  // the start of an incomplete frame, at most one frame long
};

}  // namespace dralocli
