/*
 * A host written in C that knows the library only by its file: it loads it with dlopen, looks
 * every export up by its plain name, and drives one device as a foreign host would, with a raw
 * TCP client on 127.0.0.1 standing in for a controller client.
 *
 * Usage: dralo_c_host <path of libDraloSimulator.so>. Exit code 0 when every check held.
 */
#define _XOPEN_SOURCE 700

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "DraloSimulator.h"

/* Counts every failed CHECK plus the fatal load errors in Run; Run reports success only while it
   is still zero, and main prints it on failure. */
static int g_failures = 0;

/* A failed check is printed with its file and line and counted, but the run goes on, so a single
   run shows every check that failed rather than only the first. */
#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                             \
    }                                                                           \
  } while (0)

/* The exports, as the host finds them. */
struct Api {
  /* Each pointer type must match the export's C signature exactly, because the host calls through
     it with no other check; each field name must also be the export's name, since LOAD turns the
     field name into the symbol string. */
  int (*StartServer)(ServerAddress*, int);
  int (*SetServerInfoCallback)(ServerInfoCallback);
  int (*GetInput)(int, int);
  int (*GetInputCount)(int);
  int (*GetInputs)(int);
  int (*GetOutput)(int, int);
  int (*GetOutputCount)(int);
  int (*GetOutputs)(int);
  int (*SetInput)(int, int, int);
  int (*SetInputCount)(int, int);
  int (*SetInputs)(int, int, int);
  int (*SetOutput)(int, int, int);
  int (*SetOutputCount)(int, int);
  int (*SetOutputs)(int, int, int);
  int (*Disconnect)(int);
  int (*StopServer)(void);
  int (*SetPacing)(int, int);
  int (*GetInputCounter)(int, int);
  long long (*GetInputUsage)(int, int);
  long long (*GetOutputUsage)(int, int);
  int (*GetConnectionCount)(int);
  int (*SetLoginAccounts)(const LoginAccount*, int);
};

/* Copies the raw symbol address into the `size` bytes at `slot`. Using memcpy avoids converting an
   object pointer to a function pointer directly. A missing export prints dlerror and returns 0. */
static int Load(void* lib, const char* name, void* slot, size_t size) {
  void* sym = dlsym(lib, name);
  if (sym == NULL) {
    fprintf(stderr, "export %s not found: %s\n", name, dlerror());
    return 0;
  }
  /* POSIX guarantees that a function pointer fits in a void pointer. */
  memcpy(slot, &sym, size);
  return 1;
}

/* `ok &=` keeps loading after a miss, so one run names every missing export instead of stopping at
   the first. */
#define LOAD(field) ok &= Load(lib, #field, &api->field, sizeof api->field)

/* Returns 1 only when all 22 exports resolved; Run then calls through the table without checking
   for null. */
static int LoadApi(void* lib, struct Api* api) {
  int ok = 1;
  LOAD(StartServer);
  LOAD(SetServerInfoCallback);
  LOAD(GetInput);
  LOAD(GetInputCount);
  LOAD(GetInputs);
  LOAD(GetOutput);
  LOAD(GetOutputCount);
  LOAD(GetOutputs);
  LOAD(SetInput);
  LOAD(SetInputCount);
  LOAD(SetInputs);
  LOAD(SetOutput);
  LOAD(SetOutputCount);
  LOAD(SetOutputs);
  LOAD(Disconnect);
  LOAD(StopServer);
  LOAD(SetPacing);
  LOAD(GetInputCounter);
  LOAD(GetInputUsage);
  LOAD(GetOutputUsage);
  LOAD(GetConnectionCount);
  LOAD(SetLoginAccounts);
  return ok;
}

/* What the callback has seen; it runs on the library's threads. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Written only by OnServerInfo and read only under g_mutex. g_reports counts callbacks, and the
   g_last* fields keep the most recent report, so earlier reports are overwritten. */
static int g_reports = 0;
static int g_lastPort = -1;
static int g_lastCount = -1;
static int g_lastOutputs = -1;
static int g_maxCount = -1;

/* Runs on whichever thread made the change. A report without an address is stored as port -1,
   which no started device matches in WaitForReport. */
static void DRALO_CALLBACK OnServerInfo(ServerInfo* info) {
  pthread_mutex_lock(&g_mutex);
  ++g_reports;
  g_lastPort = info->address != NULL ? info->address->port : -1;
  g_lastCount = info->connectionCount;
  g_lastOutputs = info->outputs;
  if (info->connectionCount > g_maxCount) g_maxCount = info->connectionCount;
  pthread_mutex_unlock(&g_mutex);
}

/* Uses a monotonic clock, so wall-clock changes cannot stretch or cut the deadlines built on it. */
static long long NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Splits milliseconds into seconds and nanoseconds, e.g. 1500 gives {1, 500000000}. */
static void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* Waits until the callback has reported `count` connections at least once since `sinceReports`
 * reports, or until 5 s have passed. */
static int WaitForReport(int port, int count, int sinceReports) {
  /* Polls every millisecond. Only a report newer than `sinceReports` counts, so an older report
     with the same values cannot satisfy the wait. Only the latest report is compared, so a match
     overwritten by a later report before the next poll is not seen. */
  long long deadline = NowMs() + 5000;
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    int ok = g_reports > sinceReports && g_lastPort == port && g_lastCount == count;
    pthread_mutex_unlock(&g_mutex);
    if (ok) return 1;
    if (NowMs() > deadline) return 0;
    SleepMs(1);
  }
}

/* A snapshot taken before an action, to pass as `sinceReports` to WaitForReport or to compare
   after a synchronous call. */
static int Reports(void) {
  pthread_mutex_lock(&g_mutex);
  int n = g_reports;
  pthread_mutex_unlock(&g_mutex);
  return n;
}

/* A port the system has just handed out on 127.0.0.1. */
static int FreePort(void) {
  /* With sin_port left at 0 by the memset, bind lets the system choose a free port. The socket is
     closed before returning, so the port is only likely to be free; -1 means no port was obtained. */
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0 &&
      getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

/* Retries every 5 ms for up to 5 s because the device's listener may not be accepting yet. A fresh
   socket is made for each attempt, since a failed connect leaves the old one unusable. */
static int ConnectClient(int port) {
  long long deadline = NowMs() + 5000;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) return fd;
    close(fd);
    if (NowMs() > deadline) return -1;
    SleepMs(5);
  }
}

/* Loops because recv may return fewer bytes than asked. Returns 0 on deadline, poll timeout or
   error, or a recv of 0 (peer closed) or -1. Run relies on this to see a closed connection. */
static int ReadExact(int fd, unsigned char* out, size_t n, long long deadline) {
  size_t got = 0;
  while (got < n) {
    long long left = deadline - NowMs();
    if (left <= 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) return 0;
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return 0;
    got += (size_t)r;
  }
  return 1;
}

/* CRC-16/ARC, bit by bit. */
static unsigned Crc16Arc(const unsigned char* data, size_t n) {
  /* Starts from 0 and shifts right, taking the low bit first; empty input yields 0. */
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return crc;
}

/* Reads one frame into `payload` (at most `room` bytes); returns its length, or -1. */
static int ReadFrame(int fd, unsigned char* payload, size_t room) {
  /* Header layout: a 0x01 start byte, a big-endian payload length, then a big-endian CRC over the
     payload only. For example, bytes 01 00 65 give len 101. One 5 s deadline covers both the
     header and the payload. */
  long long deadline = NowMs() + 5000;
  unsigned char header[5];
  if (!ReadExact(fd, header, 5, deadline) || header[0] != 0x01) return -1;
  size_t len = (size_t)header[1] << 8 | header[2];
  /* Empty frames, frames longer than `room` and short frames are all rejected. An oversized
     payload is left unread in the socket. */
  if (len == 0 || len > room || !ReadExact(fd, payload, len, deadline)) return -1;
  if (Crc16Arc(payload, len) != ((unsigned)header[3] << 8 | header[4])) return -1;
  return (int)len;
}

/* nftw callback. With FTW_DEPTH a folder's entries come before the folder, so remove finds each
   folder empty; a nonzero return stops the walk. */
static int Unlink(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* Only the first 64 KiB minus one byte is searched. The static buffer makes this non-reentrant. A
   file that cannot be opened counts as not containing the text. */
static long FileContains(const char* path, const char* text) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  static char buf[1 << 16];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  return strstr(buf, text) != NULL;
}

/* Runs the host in the current working folder, which has a `logs` folder. */
static int Run(const char* path) {
  /* RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than at
     a later call; RTLD_LOCAL keeps the library's symbols reachable only through dlsym. */
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    ++g_failures;
    return 0;
  }
  struct Api api;
  memset(&api, 0, sizeof api);
  /* On any missing export the library is unloaded without calling anything in it. */
  if (!LoadApi(lib, &api)) {
    ++g_failures;
    dlclose(lib);
    return 0;
  }

  CHECK(api.GetInputs(0) == -1);
  CHECK(api.GetInputCount(0) == -1);
  CHECK(api.SetPacing(0, 0) == 0);
  CHECK(api.SetServerInfoCallback(OnServerInfo) == 0);

  int port = FreePort();
  CHECK(port > 0);
  /* The address lives in writable memory that is overwritten right after StartServer. Later
     reports must still carry the original port, which proves the library kept its own copy. */
  char ip[16];
  strcpy(ip, "127.0.0.1");
  ServerAddress address = {ip, port};
  CHECK(api.StartServer(&address, 1) == 0);
  /* The library has its own copy of the address. */
  memset(ip, 'x', sizeof ip - 1);
  address.port = 1;
  /* The first report of the started device, with no clients yet. */
  CHECK(WaitForReport(port, 0, 0));

  int before = Reports();
  /* The callback runs synchronously on this thread, so exactly one more report exists once
     SetOutputs returns, with no waiting needed. */
  CHECK(api.SetOutputs(0, 0x0001, 0x0001) == 0);
  CHECK(Reports() == before + 1);
  pthread_mutex_lock(&g_mutex);
  CHECK(g_lastOutputs == 1 && g_lastCount == 0 && g_lastPort == port);
  pthread_mutex_unlock(&g_mutex);
  /* API channels are 0-based: input 3 is bit 3, 0x0008, and its one rising edge makes the counter
     1. */
  CHECK(api.SetInput(0, 3, 1) == 0);
  CHECK(api.GetInputs(0) == 0x0008);
  CHECK(api.GetInput(0, 3) == 1);
  CHECK(api.GetOutput(0, 0) == 1);
  CHECK(api.GetOutputs(0) == 0x0001);
  CHECK(api.GetInputCounter(0, 3) == 1);
  CHECK(api.GetInputUsage(0, 3) >= 0);
  CHECK(api.GetOutputUsage(0, 0) >= 0);
  CHECK(api.GetInputCount(0) == 8);
  CHECK(api.GetOutputCount(0) == 8);

  /* A client gets the greeting with the state set so far. */
  before = Reports();
  int fd = ConnectClient(port);
  CHECK(fd >= 0);
  unsigned char payload[256];
  /* The greeting is a 101-byte type-1 status followed by an 11-byte type-2 frame. The checks read
     input blocks of 8 bytes starting at offset 21, and one byte per output from offset 85. */
  int n = ReadFrame(fd, payload, sizeof payload);
  CHECK(n == 101);
  if (n == 101) {
    CHECK(payload[0] == 1);
    CHECK(payload[1] == 19);
    CHECK(payload[21 + 8 * 3] == 1); /* input 4 on */
    CHECK(payload[21 + 8 * 3 + 5] == 1); /* with one rising edge */
    CHECK(payload[85] == 1);          /* output 1 on */
    CHECK(payload[86] == 0);
  }
  n = ReadFrame(fd, payload, sizeof payload);
  CHECK(n == 11 && payload[0] == 2);
  CHECK(WaitForReport(port, 1, before));
  CHECK(api.GetConnectionCount(0) == 1);

  /* A change reaches the client. */
  CHECK(api.SetOutput(0, 1, 1) == 0);
  n = ReadFrame(fd, payload, sizeof payload);
  CHECK(n == 101 && payload[0] == 1 && payload[85] == 1 && payload[86] == 1);
  n = ReadFrame(fd, payload, sizeof payload);
  CHECK(n == 11 && payload[0] == 2);

  /* Disconnect closes it, and the removal is reported. */
  before = Reports();
  /* ReadExact must fail within 3 s, meaning the server side closed the socket without sending
     more. */
  CHECK(api.Disconnect(0) == 0);
  unsigned char byte;
  CHECK(!ReadExact(fd, &byte, 1, NowMs() + 3000));
  close(fd);
  CHECK(WaitForReport(port, 0, before));

  /* After StopServer the device is gone again, so GetInputs returns -1. */
  CHECK(api.StopServer() == 0);
  CHECK(api.GetInputs(0) == -1);
  CHECK(api.SetPacing(1000, 10) == 0);

  /* Log names embed the device port, and log lines end in CRLF. */
  char deviceLog[64];
  snprintf(deviceLog, sizeof deviceLog, "logs/Simulator.%d.log", port);
  char waiting[64];
  snprintf(waiting, sizeof waiting, "127.0.0.1:%d Waiting for connections...\r\n", port);
  CHECK(FileContains("logs/Simulator.log", "   Starting DRALO Simulator Server!\r\n"));
  CHECK(FileContains(deviceLog, waiting));

  CHECK(dlclose(lib) == 0);
  return g_failures == 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <library>\n", argv[0]);
    return 2;
  }
  /* mkdtemp replaces the X's; Run writes logs relative to this folder. */
  char dir[] = "/tmp/dralo-c-host-XXXXXX";
  if (mkdtemp(dir) == NULL || chdir(dir) != 0 || mkdir("logs", 0755) != 0) {
    perror("working folder");
    return 2;
  }
  int passed = Run(argv[1]);
  /* The process leaves the folder before deleting it. FTW_PHYS keeps nftw from following symbolic
     links, and the walk's result is ignored. */
  if (chdir("/") != 0) perror("chdir");
  nftw(dir, Unlink, 16, FTW_DEPTH | FTW_PHYS);
  /* Exit 1 means failed checks; exit 2 means bad usage or a failed working-folder set-up. */
  if (!passed) {
    fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  printf("C host: all checks passed\n");
  return 0;
}
