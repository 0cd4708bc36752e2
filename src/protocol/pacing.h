// Internal to the library. The deliberate pauses of the protocol, adjustable for test rigs.
#pragma once

namespace dralo {

constexpr int kDefaultGreetingDelayMs = 1000;  // after accept, before the greeting
constexpr int kDefaultParseStepMs = 10;        // before every step of the receive parser
constexpr int kMaxPacingMs = 60000;

// Returns false (nothing changed) for a value outside 0..kMaxPacingMs. Any thread.
bool SetPacingMs(int greetingDelayMs, int parseStepMs);
int GreetingDelayMs();
int ParseStepMs();

}  // namespace dralo
