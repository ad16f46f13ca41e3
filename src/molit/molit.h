// Authority app-meter reporting: driver authentication, the report queue and its sender, and
// the power, button and trip reports built from message 71.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "core/ring.h"

namespace appmeter {

struct Daemon;

// One queued authority report.
struct MolitReport {
  int report_kind = 0;  // 0 power, 1 button, 2 trip
  std::string body;     // the JSON text
};

constexpr uint8_t kMolitSlots = 25;

// State of the authority reporting.
struct Molit {
  // Producer: the intake thread; consumer: molitTASK.
  SpscRing<MolitReport, kMolitSlots> molit_msg_q;
};

// The authority sender thread: authenticates the driver and drains molit_msg_q.
void molitTASK(Daemon& d, std::stop_token stop);

}  // namespace appmeter
