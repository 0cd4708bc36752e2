// The DLL's entry point: Windows Sockets must be up before any export can open a socket, so
// the library refuses to load without it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "platform/socket.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    // No per-thread work is done here, so thread start and end need not enter the loader.
    DisableThreadLibraryCalls(instance);
    if (!dralo::SocketLayerStartup()) {
      std::fputs("Error at WSAStartup()\n", stdout);
      std::fflush(stdout);
      return FALSE;
    }
  }
  // Windows Sockets stays up at detach: WSACleanup must not run under the loader lock, and a
  // process that ends takes it down anyway.
  return TRUE;
}
