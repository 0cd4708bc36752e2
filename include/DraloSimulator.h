/*
 * DraloSimulator: simulated networked digital I/O controllers.
 *
 * A host loads the library, registers a change callback, and calls StartServer. Every simulated
 * device then listens on its own TCP port (base port + device index), speaks the controllers'
 * framed protocol to any number of clients, and reports every change of its I/O words or its
 * connection count to the callback.
 *
 * Threads: every export may be called from any host thread at any time, also from inside the
 * callback, except StopServer (see below). No export blocks on the network for longer than the
 * fan-out of one change takes (at most 15 ms per client that cannot take a frame).
 *
 * Errors: device exports return -1 when the index names no device; everything else is documented
 * per function. No export lets an exception escape.
 */
#ifndef DRALO_SIMULATOR_H_
#define DRALO_SIMULATOR_H_

#if defined(_WIN32)
#if defined(DRALO_SIMULATOR_BUILDING)
#define DRALO_EXPORT __declspec(dllexport)
#else
#define DRALO_EXPORT __declspec(dllimport)
#endif
#define DRALO_CALL __cdecl
#define DRALO_CALLBACK __stdcall
#else
#if defined(DRALO_SIMULATOR_BUILDING)
#define DRALO_EXPORT __attribute__((visibility("default")))
#else
#define DRALO_EXPORT
#endif
#define DRALO_CALL
#define DRALO_CALLBACK
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An IPv4 address as dotted text and a TCP port (only its low 16 bits are used). The library
 * copies both during StartServer; the caller may free them as soon as it returns. */
typedef struct ServerAddress {
  const char* ip;
  int port;
} ServerAddress;

/* Handed to the callback on every report. The record belongs to the library and is valid only
 * while the callback runs; `address` stays valid as long as the device (until StopServer). */
typedef struct ServerInfo {
  ServerAddress* address;
  int connectionCount;
  int id;
  int inputs;
  int outputs;
} ServerInfo;

/* Called, standard-call on Windows, after every change of a device's input or output word and
 * every change of its connection count, and once when its listener is up. It runs on the thread
 * that made the change (a host thread inside a set export, a listener, a pulse worker or a
 * connection worker) with no lock of the library held, so it may call every export except
 * StopServer. A slow callback delays only the thread that called it. */
typedef void(DRALO_CALLBACK* ServerInfoCallback)(ServerInfo* info);

/* One row of the login account table. The strings are copied by SetLoginAccounts. */
typedef struct LoginAccount {
  const char* name;
  const char* password;
  int level; /* -1..255; sent to the client as one byte */
} LoginAccount;

/* Creates `count` devices on address->port + 0 .. count - 1 and starts their listeners. Returns
 * 0, also when a listener later fails to bind (that is reported on standard output). A negative
 * count creates nothing. Returns -1, creating nothing, for a null address or null IP text. */
DRALO_EXPORT int DRALO_CALL StartServer(ServerAddress* address, int count);

/* Stores the callback that the next StartServer installs into the devices it creates. Returns 0. */
DRALO_EXPORT int DRALO_CALL SetServerInfoCallback(ServerInfoCallback callback);

/* Device index d addresses the device on base port + d of the latest StartServer. */
DRALO_EXPORT int DRALO_CALL GetInput(int device, int channel);   /* bit (channel mod 32): 0 or 1 */
DRALO_EXPORT int DRALO_CALL GetInputCount(int device);
DRALO_EXPORT int DRALO_CALL GetInputs(int device);               /* input word & 0xFFFF */
DRALO_EXPORT int DRALO_CALL GetOutput(int device, int channel);  /* bit (channel mod 32): 0 or 1 */
DRALO_EXPORT int DRALO_CALL GetOutputCount(int device);
DRALO_EXPORT int DRALO_CALL GetOutputs(int device);              /* output word & 0xFFFF */
DRALO_EXPORT int DRALO_CALL SetInput(int device, int channel, int state);  /* bit 0 of state */
DRALO_EXPORT int DRALO_CALL SetInputCount(int device, int count);
DRALO_EXPORT int DRALO_CALL SetInputs(int device, int mask, int state);
DRALO_EXPORT int DRALO_CALL SetOutput(int device, int channel, int state);
DRALO_EXPORT int DRALO_CALL SetOutputCount(int device, int count);
DRALO_EXPORT int DRALO_CALL SetOutputs(int device, int mask, int state);
/* Closes every client of the device; each removal is reported as its worker ends. Returns 0. */
DRALO_EXPORT int DRALO_CALL Disconnect(int device);

/* --- Extensions for hosts and test harnesses --- */

/* Stops every device (listeners, pulse workers, connections), joins every library thread and
 * empties the registry; afterwards device exports return -1 and StartServer may bind the same
 * ports again. No callback is made once a device is stopping. Returns 0; returns -1 and does
 * nothing when called from inside the callback. */
DRALO_EXPORT int DRALO_CALL StopServer(void);

/* The pause before the greeting of a new client (default 1000 ms) and before each parse step of
 * received bytes (default 10 ms), process-wide, from their next use on. Returns 0, or -1 (nothing
 * changed) for a value below 0 or above 60000. */
DRALO_EXPORT int DRALO_CALL SetPacing(int greetingDelayMs, int parseStepMs);

/* Rising edges counted on input channel 0-7; -1 for no device or another channel. */
DRALO_EXPORT int DRALO_CALL GetInputCounter(int device, int channel);
/* Accumulated on-time in ms of input/output channel 0-7 (running period included); -1 for no
 * device or another channel. */
DRALO_EXPORT long long DRALO_CALL GetInputUsage(int device, int channel);
DRALO_EXPORT long long DRALO_CALL GetOutputUsage(int device, int channel);
/* Number of connections in the device's list; -1 for no device. */
DRALO_EXPORT int DRALO_CALL GetConnectionCount(int device);

/* Replaces the login account table with copies of the rows; count 0 empties it (every login is
 * refused). Returns 0, or -1 with the table unchanged for a negative count, a null array with a
 * positive count, a null name or password, or a level outside -1..255. The default table has
 * three rows; see the README. */
DRALO_EXPORT int DRALO_CALL SetLoginAccounts(const LoginAccount* accounts, int count);

#ifdef __cplusplus
}
#endif

#endif /* DRALO_SIMULATOR_H_ */
