// Starting library devices in this process, and a server (library or bare baseline) in a fresh
// child process of dralo-bench, driven over a socket pair with one-line commands. Figures of a
// whole process (idle CPU, memory per connection, peak memory, threads) are taken from such a
// child, so they hold nothing but the server and nothing left over from earlier cases; the
// clients stay in the parent.
#pragma once

#include <string>

namespace bench {

// Installs the bench's callback, starts `devices` library devices on a free range of ports and
// waits until every one of them listens. The base port, or -1 (the library is stopped again).
int StartLibraryDevices(int devices, int timeoutMs);
// Sum of GetConnectionCount over devices 0 .. devices - 1.
int LibraryConnections(int devices);

class CServerChild {
 public:
  CServerChild() = default;
  ~CServerChild() { Quit(); }
  CServerChild(const CServerChild&) = delete;
  CServerChild& operator=(const CServerChild&) = delete;

  // mode "lib" or "bare". Starts the child and its devices; false (child ended) on failure,
  // with the reason in *why.
  bool Spawn(const std::string& mode, int devices, std::string* why);
  // Sends one command and waits for its one-line reply.
  bool Command(const std::string& command, std::string* reply, int timeoutMs);
  int Pid() const { return m_pid; }
  int BasePort() const { return m_basePort; }
  // Asks the child to stop its devices and end; ends it by its id if it does not in time.
  void Quit();

 private:
  int m_pid = -1;
  int m_fd = -1;
  int m_basePort = -1;
  std::string m_buffer;
};

// The child's side: `dralo-bench --server-child MODE DEVICES FD`. Returns the exit code.
int RunServerChild(int argc, char** argv);

}  // namespace bench
