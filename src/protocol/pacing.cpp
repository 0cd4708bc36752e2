/*
 * Keeps both pauses in atomics so any thread may set or read them; SetPacingMs checks both values
 * before storing either, so a rejected pair leaves both unchanged.
 */
#include "protocol/pacing.h"

#include <atomic>

namespace dralo {

namespace {
std::atomic<int> g_greetingDelayMs{kDefaultGreetingDelayMs};
std::atomic<int> g_parseStepMs{kDefaultParseStepMs};
}  // namespace

bool SetPacingMs(int greetingDelayMs, int parseStepMs) {
  if (greetingDelayMs < 0 || greetingDelayMs > kMaxPacingMs || parseStepMs < 0 ||
      parseStepMs > kMaxPacingMs) {
    return false;
  }
  g_greetingDelayMs.store(greetingDelayMs);
  g_parseStepMs.store(parseStepMs);
  return true;
}

int GreetingDelayMs() { return g_greetingDelayMs.load(); }
int ParseStepMs() { return g_parseStepMs.load(); }

}  // namespace dralo
