// A Windows host for DraloSimulator.dll, as a real host uses it: the DLL is loaded at run time,
// every export is looked up by its plain name, a standard-call callback is registered, and
// clients talk to the devices over Winsock on 127.0.0.1.
//
//   wintest [DLL]                      end-to-end checks; exit code 0 only when all pass
//   wintest serve PORT SECONDS [DLL]   one device on PORT for an outside client, then stop
//   wintest serve-once PORT SECONDS [DLL]   the same, but ends once the first client has left
//
// Expected bytes are written out by hand here (CRC-16/ARC of this file's own bitwise routine),
// not taken from the library.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <sys/timeb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DraloSimulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// The DLL's exports, looked up by name.

struct Api {
  HMODULE module = nullptr;
  int(__cdecl* StartServer)(ServerAddress*, int) = nullptr;
  int(__cdecl* SetServerInfoCallback)(ServerInfoCallback) = nullptr;
  int(__cdecl* GetInput)(int, int) = nullptr;
  int(__cdecl* GetInputCount)(int) = nullptr;
  int(__cdecl* GetInputs)(int) = nullptr;
  int(__cdecl* GetOutput)(int, int) = nullptr;
  int(__cdecl* GetOutputCount)(int) = nullptr;
  int(__cdecl* GetOutputs)(int) = nullptr;
  int(__cdecl* SetInput)(int, int, int) = nullptr;
  int(__cdecl* SetInputCount)(int, int) = nullptr;
  int(__cdecl* SetInputs)(int, int, int) = nullptr;
  int(__cdecl* SetOutput)(int, int, int) = nullptr;
  int(__cdecl* SetOutputCount)(int, int) = nullptr;
  int(__cdecl* SetOutputs)(int, int, int) = nullptr;
  int(__cdecl* Disconnect)(int) = nullptr;
  int(__cdecl* StopServer)() = nullptr;
  int(__cdecl* SetPacing)(int, int) = nullptr;
  int(__cdecl* GetInputCounter)(int, int) = nullptr;
  long long(__cdecl* GetInputUsage)(int, int) = nullptr;
  long long(__cdecl* GetOutputUsage)(int, int) = nullptr;
  int(__cdecl* GetConnectionCount)(int) = nullptr;
  int(__cdecl* SetLoginAccounts)(const LoginAccount*, int) = nullptr;
};

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* fn, std::string* missing) {
  FARPROC p = GetProcAddress(module, name);
  if (p == nullptr) {
    *missing += name;
    *missing += ' ';
    return false;
  }
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  return true;
}

// Loads the DLL and resolves every export; on failure says what is missing.
bool LoadApi(const char* path, Api* api, std::string* error) {
  *api = Api();
  api->module = LoadLibraryA(path);
  if (api->module == nullptr) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "LoadLibrary failed, error %lu", GetLastError());
    *error = buf;
    return false;
  }
  std::string missing;
  HMODULE m = api->module;
  bool ok = true;
  ok &= Resolve(m, "StartServer", &api->StartServer, &missing);
  ok &= Resolve(m, "SetServerInfoCallback", &api->SetServerInfoCallback, &missing);
  ok &= Resolve(m, "GetInput", &api->GetInput, &missing);
  ok &= Resolve(m, "GetInputCount", &api->GetInputCount, &missing);
  ok &= Resolve(m, "GetInputs", &api->GetInputs, &missing);
  ok &= Resolve(m, "GetOutput", &api->GetOutput, &missing);
  ok &= Resolve(m, "GetOutputCount", &api->GetOutputCount, &missing);
  ok &= Resolve(m, "GetOutputs", &api->GetOutputs, &missing);
  ok &= Resolve(m, "SetInput", &api->SetInput, &missing);
  ok &= Resolve(m, "SetInputCount", &api->SetInputCount, &missing);
  ok &= Resolve(m, "SetInputs", &api->SetInputs, &missing);
  ok &= Resolve(m, "SetOutput", &api->SetOutput, &missing);
  ok &= Resolve(m, "SetOutputCount", &api->SetOutputCount, &missing);
  ok &= Resolve(m, "SetOutputs", &api->SetOutputs, &missing);
  ok &= Resolve(m, "Disconnect", &api->Disconnect, &missing);
  ok &= Resolve(m, "StopServer", &api->StopServer, &missing);
  ok &= Resolve(m, "SetPacing", &api->SetPacing, &missing);
  ok &= Resolve(m, "GetInputCounter", &api->GetInputCounter, &missing);
  ok &= Resolve(m, "GetInputUsage", &api->GetInputUsage, &missing);
  ok &= Resolve(m, "GetOutputUsage", &api->GetOutputUsage, &missing);
  ok &= Resolve(m, "GetConnectionCount", &api->GetConnectionCount, &missing);
  ok &= Resolve(m, "SetLoginAccounts", &api->SetLoginAccounts, &missing);
  if (!ok) {
    *error = "missing exports: " + missing;
    FreeLibrary(api->module);
    api->module = nullptr;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Results.

int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const char* name, const char* fmt = nullptr, ...) {
  if (ok) {
    ++g_passed;
    std::printf("[wintest] PASS %s\n", name);
  } else {
    ++g_failed;
    std::printf("[wintest] FAIL %s", name);
    if (fmt != nullptr) {
      std::printf(": ");
      va_list args;
      va_start(args, fmt);
      std::vprintf(fmt, args);
      va_end(args);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The wire: CRC-16/ARC bit by bit (independent of the library's table), frames, a client.

std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t n) {
  std::uint16_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= data[i];
    for (int k = 0; k < 8; ++k) r = (r & 1) ? static_cast<std::uint16_t>((r >> 1) ^ 0xA001) : r >> 1;
  }
  return r;
}

Bytes Frame(const Bytes& payload) {
  std::uint16_t crc = Crc16Arc(payload.data(), payload.size());
  Bytes f(5 + payload.size());
  f[0] = 0x01;
  f[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[2] = static_cast<std::uint8_t>(payload.size());
  f[3] = static_cast<std::uint8_t>(crc >> 8);
  f[4] = static_cast<std::uint8_t>(crc);
  std::copy(payload.begin(), payload.end(), f.begin() + 5);
  return f;
}

std::int64_t NowMs() {
  __timeb64 t;
  _ftime64(&t);
  return static_cast<std::int64_t>(t.time) * 1000 + t.millitm;
}

std::int64_t BigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<std::int64_t>(v);
}

constexpr int kReadDeadlineMs = 15000;  // generous: the 32-bit run may be emulated

class Client {
 public:
  ~Client() { Close(); }
  bool Connect(int port) {
    m_s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_s == INVALID_SOCKET) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<u_short>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(m_s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  void Close() {
    if (m_s != INVALID_SOCKET) closesocket(m_s);
    m_s = INVALID_SOCKET;
  }
  bool Send(const Bytes& b) {
    return send(m_s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0) ==
           static_cast<int>(b.size());
  }
  // Reads exactly n bytes before the deadline; false on time-out, close or error.
  bool ReadExact(std::size_t n, Bytes* out, int timeoutMs = kReadDeadlineMs) {
    out->clear();
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (out->size() < n) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      int left = static_cast<int>(deadline - now);
      if (WaitReadable(left) != 1) return false;
      char buf[512];
      int want = static_cast<int>(n - out->size());
      int r = recv(m_s, buf, want < 512 ? want : 512, 0);
      if (r <= 0) return false;
      out->insert(out->end(), buf, buf + r);
    }
    return true;
  }
  // Reads one frame and checks its envelope: sync byte, length, CRC of the payload.
  bool ReadFrame(Bytes* frame, std::string* why, int timeoutMs = kReadDeadlineMs) {
    Bytes head, payload;
    if (!ReadExact(5, &head, timeoutMs)) {
      *why = "no frame header";
      return false;
    }
    if (head[0] != 0x01) {
      *why = "bad sync byte " + Hex(head);
      return false;
    }
    std::size_t len = (static_cast<std::size_t>(head[1]) << 8) | head[2];
    if (!ReadExact(len, &payload, timeoutMs)) {
      *why = "short payload after " + Hex(head);
      return false;
    }
    frame->assign(5 + len, 0);
    std::copy(head.begin(), head.end(), frame->begin());
    std::copy(payload.begin(), payload.end(), frame->begin() + 5);
    std::uint16_t crc = static_cast<std::uint16_t>((head[3] << 8) | head[4]);
    if (crc != Crc16Arc(payload.data(), payload.size())) {
      *why = "bad CRC in " + Hex(*frame);
      return false;
    }
    return true;
  }
  // 1 when the peer has closed (recv gives 0 or a reset), 0 on time-out, -1 when data came.
  int WaitClosed(int timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return 0;
      if (WaitReadable(static_cast<int>(deadline - now)) != 1) return 0;
      char buf[256];
      int r = recv(m_s, buf, sizeof buf, 0);
      if (r <= 0) return 1;
    }
  }
  int WaitReadable(int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_s, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int rc = select(0, &set, nullptr, nullptr, &tv);
    return rc == SOCKET_ERROR ? -1 : (rc > 0 ? 1 : 0);
  }

 private:
  SOCKET m_s = INVALID_SOCKET;
};

// The payload bytes a fresh device's greeting must carry before its time field.
Bytes FreshStatusPayload() {
  Bytes p = {0x01, 0x13};
  const char* model = "vx925 3.4.1113.1200";
  p.insert(p.end(), model, model + 19);
  p.insert(p.end(), 64 + 8, 0x00);  // eight input records, eight output states: all off
  return p;
}

// Checks a type-1 frame against `expectedPayloadNoTime` (payload without the 8 time bytes) and
// that its time field is the current time.
bool StatusMatches(const Bytes& frame, const Bytes& expectedPayloadNoTime, std::string* why) {
  std::size_t n = expectedPayloadNoTime.size();
  if (frame.size() != 5 + n + 8) {
    *why = "length " + std::to_string(frame.size()) + ": " + Hex(frame);
    return false;
  }
  if (frame[1] != static_cast<std::uint8_t>((n + 8) >> 8) ||
      frame[2] != static_cast<std::uint8_t>(n + 8)) {
    *why = "length field: " + Hex(frame);
    return false;
  }
  if (!std::equal(expectedPayloadNoTime.begin(), expectedPayloadNoTime.end(), frame.begin() + 5)) {
    Bytes got(frame.begin() + 5, frame.end() - 8);
    *why = "payload " + Hex(got) + " expected " + Hex(expectedPayloadNoTime);
    return false;
  }
  std::int64_t t = BigEndian64(&frame[frame.size() - 8]);
  std::int64_t now = NowMs();
  if (t < now - 120000 || t > now + 120000) {
    *why = "time field " + std::to_string(t) + " is not now (" + std::to_string(now) + ")";
    return false;
  }
  return true;
}

// The whole file, or an empty string when it cannot be read.
std::string ReadFileText(const char* path) {
  std::string text;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Callback recorder. The callback is standard-call and runs on library threads.

struct Report {
  int port, connectionCount, id, inputs, outputs;
};

CRITICAL_SECTION g_reportLock;
CONDITION_VARIABLE g_reportCv;
std::vector<Report> g_reports;
bool g_echoReports = false;

void __stdcall OnServerInfo(ServerInfo* info) {
  Report r{info->address != nullptr ? info->address->port : -1, info->connectionCount, info->id,
           info->inputs, info->outputs};
  if (g_echoReports) {
    std::printf("[wintest] callback port=%d connections=%d id=%d inputs=%d outputs=%d\n", r.port,
                r.connectionCount, r.id, r.inputs, r.outputs);
    std::fflush(stdout);
  }
  EnterCriticalSection(&g_reportLock);
  g_reports.push_back(r);
  LeaveCriticalSection(&g_reportLock);
  WakeAllConditionVariable(&g_reportCv);
}

std::size_t ReportMark() {
  EnterCriticalSection(&g_reportLock);
  std::size_t n = g_reports.size();
  LeaveCriticalSection(&g_reportLock);
  return n;
}

// Waits for a report after `mark` that satisfies `match`.
template <typename Pred>
bool WaitReport(std::size_t mark, Pred match, int timeoutMs = kReadDeadlineMs) {
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  EnterCriticalSection(&g_reportLock);
  bool found = false;
  for (;;) {
    for (std::size_t i = mark; i < g_reports.size() && !found; ++i) found = match(g_reports[i]);
    ULONGLONG now = GetTickCount64();
    if (found || now >= deadline) break;
    SleepConditionVariableCS(&g_reportCv, &g_reportLock, static_cast<DWORD>(deadline - now));
  }
  LeaveCriticalSection(&g_reportLock);
  return found;
}

// Waits until, after `mark`, a report with clients is followed by one without.
bool WaitFirstClientGone(std::size_t mark, int timeoutMs) {
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  EnterCriticalSection(&g_reportLock);
  bool gone = false;
  for (;;) {
    bool came = false;
    for (std::size_t i = mark; i < g_reports.size() && !gone; ++i) {
      if (g_reports[i].connectionCount > 0) came = true;
      if (came && g_reports[i].connectionCount == 0) gone = true;
    }
    ULONGLONG now = GetTickCount64();
    if (gone || now >= deadline) break;
    SleepConditionVariableCS(&g_reportCv, &g_reportLock, static_cast<DWORD>(deadline - now));
  }
  LeaveCriticalSection(&g_reportLock);
  return gone;
}

// ---------------------------------------------------------------------------------------------
// Ports: two consecutive ports that nobody listens on, found by binding port 0.

bool PortFree(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<u_short>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  closesocket(s);
  return ok;
}

// Candidates come from below the usual ephemeral range, where outgoing connections (and their
// TIME_WAIT remains, which an exclusive bind respects) do not crowd the ports; each pair is
// checked by binding it the way the library does.
int FreePortPair() {
  std::uint32_t seed = static_cast<std::uint32_t>(GetTickCount64()) ^
                       (static_cast<std::uint32_t>(GetCurrentProcessId()) << 16);
  for (int attempt = 0; attempt < 500; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    int port = 20000 + static_cast<int>((seed >> 8) % 12000u);
    if (PortFree(port) && PortFree(port + 1)) return port;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The checks.

void CheckExportTable(const Api& api) {
  // cdecl exports must carry no decoration in any form a linker might have produced.
  bool undecorated = GetProcAddress(api.module, "_StartServer") == nullptr &&
                     GetProcAddress(api.module, "StartServer@8") == nullptr &&
                     GetProcAddress(api.module, "_StartServer@8") == nullptr;
  Check(undecorated, "exports have plain names only");
}

void CheckIdle(const Api& api) {
  Check(api.GetInputs(0) == -1 && api.GetInputCount(0) == -1 && api.GetOutputCount(0) == -1 &&
            api.SetOutput(0, 1, 1) == -1 && api.Disconnect(0) == -1,
        "device exports before StartServer return -1");
  Check(api.SetPacing(-1, 0) == -1 && api.SetPacing(0, 60001) == -1,
        "SetPacing refuses values out of range");
}

struct Devices {
  int port = -1;  // device 0; device 1 is port + 1
};

bool StartDevices(const Api& api, Devices* d, int greetingDelayMs) {
  d->port = FreePortPair();
  Check(d->port > 0, "found two free ports");
  if (d->port <= 0) return false;
  Check(api.SetServerInfoCallback(OnServerInfo) == 0, "SetServerInfoCallback returns 0");
  Check(api.SetPacing(greetingDelayMs, 0) == 0, "SetPacing returns 0");
  std::size_t mark = ReportMark();
  ServerAddress address{"127.0.0.1", d->port};
  Check(api.StartServer(&address, 2) == 0, "StartServer returns 0");
  int port = d->port;
  bool up0 = WaitReport(mark, [port](const Report& r) { return r.port == port; });
  bool up1 = WaitReport(mark, [port](const Report& r) { return r.port == port + 1; });
  Check(up0 && up1, "both listeners report to the callback");
  Check(api.GetInputCount(0) == 8 && api.GetOutputCount(1) == 8 && api.GetInputs(0) == 0 &&
            api.GetOutputs(1) == 0 && api.GetInputs(2) == -1 && api.GetInputs(-1) == -1,
        "fresh devices: 8 inputs and outputs, all off; other indices have no device");
  return up0 && up1;
}

bool ReadGreeting(Client& c, const char* name) {
  std::string why;
  Bytes f1, f2;
  bool ok = c.ReadFrame(&f1, &why) && StatusMatches(f1, FreshStatusPayload(), &why) &&
            c.ReadFrame(&f2, &why) && StatusMatches(f2, Bytes{0x02, 0x00, 0x00}, &why);
  Check(ok, name, "%s", why.c_str());
  return ok;
}

void CheckExclusivePort(int port) {
  // Even a socket that asks for address reuse must not get a port a device listens on.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<u_short>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  int error = bound ? 0 : WSAGetLastError();
  closesocket(s);
  Check(!bound, "a listening device's port cannot be taken over", "bind succeeded (error %d)",
        error);
}

void RunSession(const Api& api, const Devices& d) {
  const int port = d.port;
  std::string why;

  CheckExclusivePort(port);

  // Greeting: type 1, then type 2, byte-exact apart from the time.
  std::size_t mark = ReportMark();
  Client a;
  Check(a.Connect(port), "client A connects");
  if (!ReadGreeting(a, "greeting: fresh type 1 then type 2")) return;
  Check(WaitReport(mark, [port](const Report& r) { return r.port == port && r.connectionCount == 1; }),
        "callback reports connection count 1");

  // A command: close output 1.
  mark = ReportMark();
  Bytes cmd = Frame({0x0A, 0x01, 0x00, 0x01});
  Check(Hex(cmd) == "01 00 04 D8 93 0A 01 00 01", "command frame is built as expected",
        "%s", Hex(cmd).c_str());
  Check(a.Send(cmd), "client A sends close output 1");
  {
    Bytes expected = FreshStatusPayload();
    expected[85] = 1;  // output 1
    Bytes f1, f2;
    bool ok = a.ReadFrame(&f1, &why) && StatusMatches(f1, expected, &why) &&
              a.ReadFrame(&f2, &why) && StatusMatches(f2, Bytes{0x02, 0x00, 0x00}, &why);
    Check(ok, "close output 1: status frames show output 1 on", "%s", why.c_str());
  }
  Check(WaitReport(mark, [port](const Report& r) { return r.port == port && r.outputs == 1; }),
        "callback sees outputs=1");
  Check(api.GetOutputs(0) == 1 && api.GetOutput(0, 0) == 1 && api.GetOutput(0, 1) == 0,
        "GetOutputs/GetOutput read output 1 on");

  // Logins: a good one and a refused one. Both are followed by type 1 and type 2.
  auto login = [](const char* user, const char* password) {
    Bytes p = {0x7E, static_cast<std::uint8_t>(std::strlen(user))};
    p.insert(p.end(), user, user + std::strlen(user));
    p.push_back(static_cast<std::uint8_t>(std::strlen(password)));
    p.insert(p.end(), password, password + std::strlen(password));
    return Frame(p);
  };
  struct LoginCase {
    const char* user;
    const char* password;
    const char* reply;
  } cases[] = {{"tolm", "tolm", "01 00 02 A0 20 7D 40"}, {"tolm", "tol", "01 00 02 10 61 7D FF"}};
  for (const LoginCase& lc : cases) {
    std::string name = std::string("login ") + lc.user + "/" + lc.password + " -> " + lc.reply;
    Bytes reply, f1, f2;
    bool ok = a.Send(login(lc.user, lc.password)) && a.ReadExact(7, &reply);
    ok = ok && Hex(reply) == lc.reply;
    if (!ok) why = "reply " + Hex(reply);
    ok = ok && a.ReadFrame(&f1, &why) && f1.size() == 106 && f1[5] == 0x01 &&
         a.ReadFrame(&f2, &why) && f2.size() == 16 && f2[5] == 0x02;
    Check(ok, name.c_str(), "%s", why.c_str());
  }

  // Usage meters on request: output 1 has been on for a while, nothing else has.
  {
    Bytes f;
    bool ok = a.Send(Frame({0x05, 0x00, 0x02})) && a.ReadFrame(&f, &why) && f.size() == 142 &&
              f[5] == 0x08;
    if (ok) {
      for (int i = 0; i < 16 && ok; ++i) {
        std::int64_t usage = BigEndian64(&f[6 + 8 * i]);
        ok = i == 8 ? usage >= 0 : usage == 0;
        if (!ok) why = "usage field " + std::to_string(i) + " = " + std::to_string(usage);
      }
    }
    Check(ok, "usage meters request answered with type 8", "%s", why.c_str());
  }

  // A second client; a host change reaches both clients and the callback.
  Client b;
  Check(b.Connect(port), "client B connects");
  {
    Bytes f1, f2;
    bool ok = b.ReadFrame(&f1, &why) && f1.size() == 106 && f1[5 + 85] == 1 &&
              b.ReadFrame(&f2, &why) && f2.size() == 16;
    Check(ok, "client B's greeting shows output 1 on", "%s", why.c_str());
  }
  mark = ReportMark();
  Check(api.SetInput(0, 2, 1) == 0, "SetInput(0, 2, 1) returns 0");
  {
    Bytes expected = FreshStatusPayload();
    expected[85] = 1;
    expected[2 + 19 + 2 * 8] = 1;                // input 3 on
    expected[2 + 19 + 2 * 8 + 5] = 1;            // its counter: one rising edge
    Bytes fa, fb;
    bool ok = a.ReadFrame(&fa, &why) && StatusMatches(fa, expected, &why) &&
              b.ReadFrame(&fb, &why) && StatusMatches(fb, expected, &why);
    Check(ok, "input change reaches both clients as type 1", "%s", why.c_str());
  }
  Check(WaitReport(mark, [port](const Report& r) {
          return r.port == port && r.inputs == 4 && r.outputs == 1 && r.connectionCount == 2;
        }),
        "callback sees inputs=4 with two connections");
  Check(api.GetInputCounter(0, 2) == 1 && api.GetInput(0, 34) == 1,
        "input counter and channel mod 32 read back");

  // Disconnect: both clients see the close, the count drops to 0.
  mark = ReportMark();
  Check(api.Disconnect(0) == 0, "Disconnect returns 0");
  Check(a.WaitClosed(kReadDeadlineMs) == 1 && b.WaitClosed(kReadDeadlineMs) == 1,
        "Disconnect closes both clients");
  Check(WaitReport(mark, [port](const Report& r) { return r.port == port && r.connectionCount == 0; }),
        "callback reports connection count 0 after Disconnect");

  // A client that closes its own end is removed too (device 1).
  mark = ReportMark();
  Client c;
  Check(c.Connect(port + 1), "client C connects to device 1");
  ReadGreeting(c, "device 1 greets client C");
  c.Close();
  Check(WaitReport(mark, [port](const Report& r) {
          return r.port == port + 1 && r.connectionCount == 0;
        }),
        "client close is reported as connection count 0");
}

void CheckDefaultPacing(const Api& api, int port) {
  // The greeting waits about one second after the accept.
  Check(api.SetPacing(1000, 10) == 0, "SetPacing back to the defaults");
  Client c;
  ULONGLONG start = GetTickCount64();
  Check(c.Connect(port), "client D connects with default pacing");
  Bytes f;
  std::string why;
  bool ok = c.ReadFrame(&f, &why);
  ULONGLONG took = GetTickCount64() - start;
  Check(ok && took >= 900, "default pacing: greeting comes after about one second",
        "%s after %llu ms", why.c_str(), took);
}

void CheckStopped(const Api& api, int port) {
  Check(api.StopServer() == 0, "StopServer returns 0");
  Check(api.GetInputs(0) == -1 && api.GetConnectionCount(0) == -1,
        "device exports return -1 after StopServer");
  Client c;
  Check(!c.Connect(port), "nothing listens after StopServer");
}

// The library writes its logs into an existing "logs" folder of the working directory, with
// Windows paths and CR LF line ends.
void CheckLogFiles(int port) {
  std::string startLog = ReadFileText("logs\\Simulator.log");
  Check(startLog.find("   Starting DRALO Simulator Server!\r\n") != std::string::npos,
        "logs\\Simulator.log has the start line ending in CR LF");
  char name[96];
  std::snprintf(name, sizeof name, "logs\\Simulator.%d.log", port);
  std::string device = ReadFileText(name);
  Check(device.find("Accepted connection from 127.0.0.1 on port " + std::to_string(port)) !=
            std::string::npos,
        "the device log has the accept line", "%s", name);
  std::snprintf(name, sizeof name, "logs\\Simulator.127.0.0.1.%d.log", port);
  std::string client = ReadFileText(name);
  Check(client.find(std::string(70, '*') + "\r\n") != std::string::npos &&
            client.find("Message Type=10 Length=4\r\n") != std::string::npos &&
            client.find("Close output 0\r\n") != std::string::npos,
        "the client log has the banner and the command", "%s", name);
}

int RunChecks(const char* dllPath) {
  Api api;
  std::string error;
  bool loaded = LoadApi(dllPath, &api, &error);
  Check(loaded, "load DLL and resolve all 22 exports by plain name", "%s", error.c_str());
  if (!loaded) return 1;
  CheckExportTable(api);
  CheckIdle(api);
  // File logging is on only while a "logs" folder exists; the checks switch it on here.
  bool logging = CreateDirectoryA("logs", nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
  Check(logging, "a logs folder exists in the working directory");
  Devices d;
  if (StartDevices(api, &d, 0)) {
    RunSession(api, d);
    CheckDefaultPacing(api, d.port + 1);
  }
  CheckStopped(api, d.port);
  if (logging && d.port > 0) CheckLogFiles(d.port);
  Check(FreeLibrary(api.module) != 0, "FreeLibrary after StopServer");

  // The DLL loads again with a fresh registry and serves again.
  loaded = LoadApi(dllPath, &api, &error);
  Check(loaded, "DLL loads a second time", "%s", error.c_str());
  if (loaded) {
    Check(api.GetInputs(0) == -1, "a reloaded DLL starts without devices");
    Devices d2;
    if (StartDevices(api, &d2, 0)) {
      Client c;
      Check(c.Connect(d2.port), "client connects to the reloaded DLL");
      ReadGreeting(c, "reloaded DLL greets");
    }
    CheckStopped(api, d2.port);
    Check(FreeLibrary(api.module) != 0, "second FreeLibrary");
  }
  return 0;
}

// Serves one device on `port` for at most `seconds`; with `once`, ends as soon as the first
// client has come and gone.
int RunServe(int port, int seconds, bool once, const char* dllPath) {
  Api api;
  std::string error;
  if (!LoadApi(dllPath, &api, &error)) {
    std::printf("[wintest] %s\n", error.c_str());
    return 1;
  }
  g_echoReports = true;
  api.SetServerInfoCallback(OnServerInfo);
  api.SetPacing(0, 0);
  std::size_t mark = ReportMark();
  ServerAddress address{"127.0.0.1", port};
  api.StartServer(&address, 1);
  if (!WaitReport(mark, [port](const Report& r) { return r.port == port; })) {
    std::printf("[wintest] the device on port %d did not come up\n", port);
    api.StopServer();
    FreeLibrary(api.module);
    return 1;
  }
  std::printf("[wintest] serving on 127.0.0.1:%d for %d s\n", port, seconds);
  std::fflush(stdout);
  mark = ReportMark();
  if (once) {
    WaitFirstClientGone(mark, seconds * 1000);
  } else {
    Sleep(static_cast<DWORD>(seconds) * 1000);
  }
  api.StopServer();
  FreeLibrary(api.module);
  std::printf("[wintest] stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InitializeCriticalSection(&g_reportLock);
  InitializeConditionVariable(&g_reportCv);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    std::printf("[wintest] WSAStartup failed\n");
    return 2;
  }
  int rc;
  bool serve = argc >= 2 && std::strcmp(argv[1], "serve") == 0;
  bool serveOnce = argc >= 2 && std::strcmp(argv[1], "serve-once") == 0;
  if (serve || serveOnce) {
    int port = argc >= 4 ? std::atoi(argv[2]) : 0;
    int seconds = argc >= 4 ? std::atoi(argv[3]) : 0;
    if (port <= 0 || port > 65535 || seconds <= 0 || seconds > 3600) {
      std::printf("usage: wintest serve|serve-once PORT SECONDS [DLL]\n");
      return 2;
    }
    rc = RunServe(port, seconds, serveOnce, argc >= 5 ? argv[4] : "DraloSimulator.dll");
  } else {
    std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    Check(Crc16Arc(check, sizeof check) == 0xBB3D, "test CRC-16/ARC gives 0xBB3D");
    rc = RunChecks(argc >= 2 ? argv[1] : "DraloSimulator.dll");
    std::printf("wintest%d: %d passed, %d failed\n", static_cast<int>(sizeof(void*) * 8), g_passed,
                g_failed);
    rc = (rc != 0 || g_failed != 0 || g_passed == 0) ? 1 : 0;
  }
  std::fflush(stdout);
  WSACleanup();
  return rc;
}
