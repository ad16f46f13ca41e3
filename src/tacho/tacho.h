// Fleet drive-event reporting: the request queue, its sender and the request builder. Power,
// button and drive records of message 71 become complete GET requests on the keeper thread;
// tachoTASK delivers them to the drive-event API one at a time, oldest first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/retry.h"
#include "core/ring.h"
#include "core/shared.h"
#include "net/http.h"

namespace appmeter {

class HeldAcks71;
struct Config;
class Health;
class Trace;
namespace spool {
class Spool;
class SetAside;
}  // namespace spool

constexpr size_t kTachoUrlMax = 1024;  // the longest request a slot holds, in characters
constexpr uint8_t kTachoSlots = 50;    // so at most 49 requests wait
// Every legal message 71 fits: at most one request per record (48), beside the one in flight.
static_assert(kTachoSlots - 1 >= kMaxEventRecords + 1);

// Request kinds: the record type that produced the request.
enum TachoKind : int {
  kTachoPower = 3,   // "/AppMeterApi/drive-event?"
  kTachoButton = 5,  // "/AppMeterApi/btn-event?"
  kTachoDrive = 6,   // "/AppMeterApi/driveInfo-1min?"
};

// One queued drive-event request. Filled completely (from a cleared slot) before it is
// published; the sender never writes it.
struct TachoRequest {
  uint8_t request_kind = 0;         // TachoKind
  char url[kTachoUrlMax + 1] = {};  // the complete URL, terminated
  uint16_t length = 0;              // characters of url
  uint64_t spool_id = 0;            // its spool item, marked when it leaves the queue; 0: none
};

// Values of state_sys_tacho_proc.
constexpr int kTachoStateUp = 4;
constexpr int kTachoStateFailing = 0;  // more than kTachoFailLimit failed transfers
constexpr uint8_t kTachoFailLimit = 9;

struct Tacho {
  // ---- Producer: the keeper (gen_tacho_message); consumer: tachoTASK. The head stays in
  // its slot until it is delivered or dropped, so a slot is never rewritten while it is read.
  SpscRing<TachoRequest, kTachoSlots> tacho_msg_q;

  // ---- Atomic; written by tachoTASK only, read by anyone.
  // Failed transfer attempts since start-up (no connection, timeout, HTTP status outside 2xx);
  // stays at 255 once there.
  std::atomic<uint8_t> bConnectFailCount{0};
  // 4 from start-up; 0 once bConnectFailCount passes 9. Nothing stops on it.
  std::atomic<int> state_sys_tacho_proc{kTachoStateUp};
  std::atomic<uint32_t> delivered{0};  // requests the API took (a 2xx reply)
  std::atomic<uint32_t> dropped{0};    // requests given up after their error statuses (set aside)

  // ---- Atomic; written by the keeper thread only.
  // Records that made no request: the request was longer than a slot, a value could not be
  // encoded, or (never, while the dispatcher checks room first) the queue had no free slot.
  std::atomic<uint32_t> refused{0};

  // ---- tachoTASK only: the head-of-line retry policy (1 s doubling to 60 s, jittered).
  HeadRetry retry;
  // The sender's kept transfer handle.
  HttpSession session;

  // ---- Constant after start-up. The exchange the sender performs; tests put another in its
  // place only to produce the one failure the library cannot be made to give (no handle).
  HttpReply (*exchange)(const HttpRequest&) = http_exchange;
};

// What the drive-event builders and their sender use: their own state and the few services they
// need. The composition root builds it.
struct TachoContext {
  Tacho& tacho;
  const Config& config;
  Health& health;
  Trace& trace;
  spool::Spool& spool;
  spool::SetAside& given_up;  // requests given up
  HeldAcks71& held71;         // rechecked after every request that leaves the queue
  Guarded<MeterInfo>& meterinfo;
  Guarded<AppMeterInfo>& status;  // the meter's status: the city name
  const std::atomic<int>& state_sys_proc;
};

// Start-up step, before the threads run: state_sys_tacho_proc 4, bConnectFailCount 0.
void init_tacho(TachoContext& d);

// The queue tests the other report builders and the dispatcher use.
bool tacho_queue_empty(TachoContext& d);
bool tacho_queue_full(TachoContext& d);
// Free slots in the queue: the requests a message may still make.
size_t tacho_queue_room(TachoContext& d);

// Builds one request per 64-byte record of `area` (`count` bytes, a multiple of 64; a trailing
// partial record is ignored) and queues them in record order; `type` is the records' type, 3
// power, 5 button or 6 drive. Any other type, or a count below 64, builds nothing. A request
// longer than kTachoUrlMax, or one that finds no free slot, is not queued (never cut, never
// written over a waiting one) and is counted in Tacho::refused. Intake thread only.
// Returns the number of requests queued.
int gen_tacho_message(TachoContext& d, int type, const uint8_t* area, size_t count);

// The two halves of gen_tacho_message, for a caller that keeps the requests before it queues
// them: the requests of the area in record order (one that cannot be made is counted in
// Tacho::refused and left out), and the queueing of one of them with its spool item. False when
// the queue is full (nothing queued).
std::vector<std::string> tacho_requests(TachoContext& d, int type, const uint8_t* area,
                                        size_t count);
bool tacho_enqueue(TachoContext& d, int type, const std::string& url, uint64_t spool_id);

// The slots gen_tacho_message may take for this area: one per whole record for types 3, 5 and
// 6, none otherwise. It takes fewer only when it refuses a request. The dispatcher accepts a
// message 71 only when the queue's free slots cover the sum over its areas.
size_t tacho_requests_for(int type, const uint8_t* area, size_t count);

// The request text for the record at `record` of the area starting at `area` (the button
// request's drive_key fallback reads the area's first record). Empty for another type or when a
// value cannot be encoded. The text may be longer than a slot holds.
std::string build_tacho_request(TachoContext& d, int type, const uint8_t* area,
                                const uint8_t* record);

// One delivery attempt on the head request, if the queue holds one: sends it, and pops it when
// it was delivered or is given up (set aside in given_up; then rechecks the held-back
// acknowledgement of message 71, as it does after a failure too). Returns how long to wait before
// the next attempt: zero after a pop or with nothing queued, the backoff after a failure, one
// second when no transfer handle could be made (nothing sent, nothing counted). tachoTASK only.
std::chrono::milliseconds tacho_send(TachoContext& d);

// The drive-event sender thread: sends while the system state is 4, oldest first, back to back;
// otherwise, and with nothing queued, looks again every second.
void tachoTASK(TachoContext& d, std::stop_token stop);

}  // namespace appmeter
