// The benchmark's cases. Each starts from a stopped library, adds its figures to the report (or
// records why it was skipped) and leaves the library stopped again.
#pragma once

#include <string>

#include "report.h"

namespace bench {

struct Options {
  bool quick = false;
};

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));  // to stderr

void RunFanOut(const Options& options, CReport* report);           // output change to K clients
void RunFanOutWithLogs(const Options& options, CReport* report);   // the same with logs on
void RunIdle(const Options& options, CReport* report);             // CPU of idle devices
void RunMemory(const Options& options, CReport* report);           // memory per connection
void RunSetUp(const Options& options, CReport* report);            // connect to greeting
void RunRoundTrip(const Options& options, CReport* report);        // usage request to reply
void RunScale(const Options& options, CReport* report);            // 100 x 100 connections
void RunDefaultPacing(const Options& options, CReport* report);    // the paced defaults

}  // namespace bench
