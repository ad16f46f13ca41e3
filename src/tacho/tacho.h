// Fleet drive-event reporting: the request queue, its sender and the request builder.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "core/ring.h"

namespace appmeter {

struct Daemon;

constexpr size_t kTachoUrlMax = 1024;  // the longest request a slot holds
constexpr uint8_t kTachoSlots = 50;

// One queued drive-event request.
struct TachoRequest {
  uint8_t request_kind = 0;  // record type that produced it: 3 power, 5 button, 6 drive
  char url[kTachoUrlMax + 1] = {};
  uint16_t length = 0;
};

struct Tacho {
  // Producer: the intake thread; consumer: tachoTASK.
  SpscRing<TachoRequest, kTachoSlots> tacho_msg_q;
};

// Start-up step of the drive-event sender.
void init_tacho(Daemon& d);
// The drive-event sender thread.
void tachoTASK(Daemon& d, std::stop_token stop);

}  // namespace appmeter
