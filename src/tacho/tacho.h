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

// Queues one drive-event request per record of the area (record type 3, 5 or 6; `count` bytes,
// a multiple of 64). Intake thread only. Returns 0.
int gen_tacho_message(Daemon& d, int type, const uint8_t* area, size_t count);
// How many queue slots gen_tacho_message would take for the same area.
size_t tacho_requests_for(int type, const uint8_t* area, size_t count);

// Start-up step of the drive-event sender.
void init_tacho(Daemon& d);
// The drive-event sender thread.
void tachoTASK(Daemon& d, std::stop_token stop);

}  // namespace appmeter
