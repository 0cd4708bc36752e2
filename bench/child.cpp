/*
 * Runs the benchmark's servers in a separate process and drives them over a socket pair.
 * StartLibraryDevices starts library devices on a free port range and waits until the info
 * callback has reported each one listening. CServerChild re-executes its own binary with
 * --server-child, hands it one end of the pair as descriptor 3, and trades newline-ended commands
 * and replies with it. RunServerChild is the loop at the other end; it needs start before fanout
 * and answers quit with bye once its servers are stopped.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DraloSimulator.h"
#include "bare.h"
#include "harness.h"

namespace bench {

// --- Library devices in this process ----------------------------------------------------------

namespace {

// Shared with the callback: base and count map a reported port to a device index, g_listenSeen
// marks which devices have reported, and g_listening counts them.
std::atomic<int> g_listenBase{0};
std::atomic<int> g_listenCount{0};
std::atomic<int> g_listening{0};
std::unique_ptr<std::atomic<bool>[]> g_listenSeen;

// Every device reports once as soon as its socket listens; later reports change nothing here.
void DRALO_CALLBACK OnServerInfo(ServerInfo* info) {
  if (info == nullptr || info->address == nullptr) return;
  int index = info->address->port - g_listenBase.load();
  if (index < 0 || index >= g_listenCount.load()) return;
  // exchange returns the old flag, so a repeated report for the same device is counted only once.
  if (!g_listenSeen[static_cast<std::size_t>(index)].exchange(true)) g_listening.fetch_add(1);
}

}  // namespace

int StartLibraryDevices(int devices, int timeoutMs) {
  // Up to five port ranges are tried; failing to find a range or to start the server ends the
  // function at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int base = FreePortRange(devices);
    if (base < 0) return -1;
    // StopServer has joined every thread of an earlier run, so no callback races this reset.
    g_listenSeen.reset(new std::atomic<bool>[static_cast<std::size_t>(devices)]);
    for (int i = 0; i < devices; ++i) g_listenSeen[static_cast<std::size_t>(i)].store(false);
    g_listening.store(0);
    g_listenBase.store(base);
    g_listenCount.store(devices);
    SetServerInfoCallback(&OnServerInfo);
    ServerAddress address{"127.0.0.1", base};
    if (StartServer(&address, devices) != 0) return -1;
    std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    while (g_listening.load() < devices && NowNs() < deadline) SleepMs(2);
    if (g_listening.load() == devices) return base;
    // A port was taken between the check and the bind: try another range.
    StopServer();
  }
  return -1;
}

int LibraryConnections(int devices) {
  int n = 0;
  for (int d = 0; d < devices; ++d) {
    int c = GetConnectionCount(d);
    if (c > 0) n += c;
  }
  return n;
}

// --- Parent side ------------------------------------------------------------------------------

bool CServerChild::Spawn(const std::string& mode, int devices, std::string* why) {
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    *why = "cannot find own executable";
    return false;
  }
  self[len] = '\0';
  int sv[2];
  // Both ends close on exec; dup2 below gives the child a copy at descriptor 3 without that flag.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *why = "socketpair failed";
    return false;
  }
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed, since other threads may hold locks.
  std::string devicesText = std::to_string(devices);
  constexpr int kChildFd = 3;
  std::string fdText = std::to_string(kChildFd);
  std::vector<char*> argv = {self,
                             const_cast<char*>("--server-child"),
                             const_cast<char*>(mode.c_str()),
                             const_cast<char*>(devicesText.c_str()),
                             const_cast<char*>(fdText.c_str()),
                             nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // When the end already is descriptor 3, dup2 would leave its flags alone, so close-on-exec is
    // cleared here instead.
    if (sv[1] == kChildFd) {
      fcntl(kChildFd, F_SETFD, 0);
    } else if (dup2(sv[1], kChildFd) < 0) {
      // _exit keeps the copy from running the parent's exit handlers; 126 marks a failed dup2 and
      // 127 a failed exec.
      _exit(126);
    }
    execv(self, argv.data());
    _exit(127);
  }
  // With the parent's copy of the child's end closed, a recv here sees end of stream once the
  // child exits.
  close(sv[1]);
  m_pid = pid;
  m_fd = sv[0];
  std::string reply;
  if (!Command("start", &reply, 60000) || reply.rfind("ready ", 0) != 0) {
    *why = reply.empty() ? "child did not start its devices" : reply;
    Quit();
    return false;
  }
  // Offset 6 skips "ready " and its space, so "ready 40000" gives port 40000.
  m_basePort = std::atoi(reply.c_str() + 6);
  return true;
}

bool CServerChild::Command(const std::string& command, std::string* reply, int timeoutMs) {
  reply->clear();
  if (m_fd < 0) return false;
  std::string line = command + "\n";
  if (!SendAll(m_fd, line.data(), line.size(), 5000)) return false;
  std::int64_t deadline = NowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  for (;;) {
    // Bytes after the first newline stay in m_buffer for the next call, so a line split over
    // reads, or two lines in one read, both come out whole.
    std::size_t nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      *reply = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return true;
    }
    // The time left is recomputed on each pass, so all the waits together stay within timeoutMs.
    std::int64_t left = (deadline - NowNs()) / 1000000;
    if (left <= 0 || PollOne(m_fd, POLLIN, static_cast<int>(left)) != 1) return false;
    char buf[256];
    ssize_t r = recv(m_fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    m_buffer.append(buf, static_cast<std::size_t>(r));
  }
}

void CServerChild::Quit() {
  if (m_pid < 0) return;
  std::string reply;
  // quit gets two minutes to stop the devices; its reply is not checked.
  if (m_fd >= 0) Command("quit", &reply, 120000);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  int status = 0;
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {  // up to 10 s
    reaped = waitpid(m_pid, &status, WNOHANG) == m_pid;
    if (!reaped) SleepMs(10);
  }
  if (!reaped) {
    // A child still alive after that is killed, then reaped with a blocking wait.
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
  m_buffer.clear();
}

// --- Child side -------------------------------------------------------------------------------

namespace {

bool ReadCommand(int fd, std::string* buffer, std::string* command) {
  // A child whose parent has gone quiet ends by itself after half an hour.
  const std::int64_t giveUp = NowNs() + 1800LL * 1000000000;
  for (;;) {
    std::size_t nl = buffer->find('\n');
    if (nl != std::string::npos) {
      *command = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      return true;
    }
    if (NowNs() > giveUp) return false;
    // Waiting one second at a time lets the give-up time be checked while the parent is silent.
    int ready = PollOne(fd, POLLIN, 1000);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char buf[256];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;  // the parent has gone
    buffer->append(buf, static_cast<std::size_t>(r));
  }
}

void Reply(int fd, const std::string& text) {
  std::string line = text + "\n";
  SendAll(fd, line.data(), line.size(), 5000);
}

}  // namespace

int RunServerChild(int argc, char** argv) {
  // argv[1] is the --server-child flag, and argv[2] to argv[4] hold the mode, the device count and
  // the descriptor; bad arguments exit with 2.
  if (argc < 5) return 2;
  std::string mode = argv[2];
  int devices = std::atoi(argv[3]);
  int fd = std::atoi(argv[4]);
  if ((mode != "lib" && mode != "bare") || devices < 1 || fd < 3) return 2;
  RaiseDescriptorLimit();
  // Ignoring SIGPIPE keeps a write to a closed peer from ending the process.
  signal(SIGPIPE, SIG_IGN);

  CBareServer bare;
  bool started = false;
  int base = -1;
  std::string buffer;
  std::string command;
  while (ReadCommand(fd, &buffer, &command)) {
    char text[128];
    // start works only once, and fanout only after a successful start; otherwise both fall through
    // to the unknown-command reply.
    if (command == "start" && !started) {
      if (mode == "lib") {
        SetPacing(0, 0);
        base = StartLibraryDevices(devices, 60000);
      } else {
        for (int attempt = 0; attempt < 5 && base < 0; ++attempt) {
          int candidate = FreePortRange(devices);
          if (candidate > 0 && bare.Start(candidate, devices)) base = candidate;
        }
      }
      started = base > 0;
      if (started) {
        std::snprintf(text, sizeof text, "ready %d", base);
      } else {
        std::snprintf(text, sizeof text, "fail: devices did not listen");
      }
      Reply(fd, text);
    } else if (command == "cpu") {
      std::snprintf(text, sizeof text, "cpu %lld", static_cast<long long>(ProcessCpuUs()));
      Reply(fd, text);
    } else if (command == "conns") {
      int n = mode == "lib" ? LibraryConnections(devices) : bare.Connections();
      std::snprintf(text, sizeof text, "conns %d", n);
      Reply(fd, text);
    } else if (command == "fanout" && started) {
      std::int64_t t0 = NowNs();
      if (mode == "lib") {
        // Alternates 1 and 0 across calls, so each fanout passes every device a value that differs
        // from the one before.
        static int state = 0;
        state ^= 1;
        for (int d = 0; d < devices; ++d) SetOutputs(d, 1, state);
      } else {
        bare.FanOut();
      }
      std::snprintf(text, sizeof text, "done %lld", static_cast<long long>((NowNs() - t0) / 1000));
      Reply(fd, text);
    } else if (command == "quit") {
      break;
    } else {
      Reply(fd, "error: unknown command");
    }
  }
  // The loop ends on quit or when the parent is gone; bye is sent only after the servers have
  // stopped, so Quit's wait covers the whole teardown.
  if (mode == "lib") {
    StopServer();
  } else {
    bare.Stop();
  }
  Reply(fd, "bye");
  close(fd);
  return 0;
}

}  // namespace bench
