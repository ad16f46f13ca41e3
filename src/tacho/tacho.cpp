// Fleet drive-event reporting: request builder (intake thread), queue and sender (tachoTASK).

#include "tacho/tacho.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/health.h"
#include "core/trace.h"
#include "core/worker.h"
#include "link/held_acks.h"
#include "link/meter_frame.h"
#include "net/json.h"
#include "spool/set_aside.h"
#include "spool/spool.h"
#include "util/HCode_Conv.h"
#include "util/util.h"

namespace appmeter {

namespace {

// Event records are 64 bytes, little-endian, unaligned; the type is at offset 3 in every one.
constexpr size_t kRecordSize = 64;

// Power record (type 3).
namespace power {
constexpr size_t kEventTime = 4;   // u32, Unix time
constexpr size_t kLatitude = 8;    // binary64, degrees
constexpr size_t kLongitude = 16;  // binary64, degrees
constexpr size_t kState = 24;      // u8
constexpr size_t kDriverNo = 27;   // u16, 65535: none
}  // namespace power

// Button record (type 5).
namespace button {
constexpr size_t kAreaKey = 1;       // u16; read from the area's first record only
constexpr size_t kEventTime = 4;     // u32
constexpr size_t kButton = 8;        // u8
constexpr size_t kLongitudeE6 = 10;  // binary64, millionths of a degree
constexpr size_t kLatitudeE6 = 18;   // binary64, millionths of a degree
constexpr size_t kFare = 27;         // u32, sent as signed
constexpr size_t kDistance = 31;     // u32, sent as signed
constexpr size_t kCallFare = 35;     // u16
constexpr size_t kAddFare = 37;      // u32, sent as signed
constexpr size_t kPayType = 41;      // u8
constexpr size_t kDriveSubkey = 42;  // u8, 1..31; anything else: none
constexpr size_t kDailySeq = 43;     // u16, 65535: none
constexpr size_t kHipassFare = 45;   // u16, 65535: none
constexpr size_t kDriverNo = 47;     // u16, 65535: none
constexpr size_t kVoucherFare = 49;  // u32, 4294967295: none
}  // namespace button

// Drive record (type 6), one per minute of driving.
namespace drive {
constexpr size_t kEventTime = 4;     // u32
constexpr size_t kSpeed = 8;         // u8
constexpr size_t kDistance = 9;      // u16
constexpr size_t kLatitudeE6 = 11;   // u32, millionths of a degree
constexpr size_t kLongitudeE6 = 15;  // u32, millionths of a degree
constexpr size_t kDriverNo = 20;     // u16, 65535: none
}  // namespace drive

constexpr uint16_t kNone16 = 65535;
constexpr uint32_t kNone32 = 4294967295u;
constexpr double kLatitudeBound = 50.0;
constexpr double kLongitudeBound = 150.0;
constexpr long kTimeoutSeconds = 10;
constexpr auto kNoHandleWait = std::chrono::seconds(1);
constexpr auto kIdleWait = std::chrono::seconds(1);

template <typename T>
T field(const uint8_t* record, size_t offset) {
  T v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

const char* path_of(int type) {
  switch (type) {
    case kTachoPower:
      return "/AppMeterApi/drive-event?";
    case kTachoButton:
      return "/AppMeterApi/btn-event?";
    case kTachoDrive:
      return "/AppMeterApi/driveInfo-1min?";
    default:
      return nullptr;
  }
}

// One request's text as it grows.
class RequestText {
 public:
  explicit RequestText(std::string start) : text_(std::move(start)) {}

  void key(const char* k) { text_ += k; }
  void number(const char* k, long long v) {
    text_ += k;
    text_ += std::to_string(v);
  }
  // A position: "%.7f" when at least 0 and below the bound; 0 for anything else (negative,
  // out of range, not a number).
  void position(const char* k, double v, double bound) {
    if (!(v >= 0.0 && v < bound)) v = 0.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7f", v + 0.0);  // + 0.0: a negative zero prints as 0
    text_ += k;
    text_ += buf;
  }
  // A terminated text, percent-encoded.
  void encoded(const char* k, const char* value) {
    EncodedText e = URLencode(value);
    if (!e) {
      ok_ = false;
      return;
    }
    text_ += k;
    text_ += e.get();
  }
  // A fixed-width CP949 field, converted to UTF-8, then percent-encoded.
  template <size_t N>
  void utf8_encoded(const char* k, const char (&field)[N]) {
    char utf8[kstoutf8_capacity(N)];
    KStoUTF8(field, utf8, N);
    encoded(k, utf8);
  }

  // The whole text, or nothing when a value could not be encoded.
  std::string take() { return ok_ ? std::move(text_) : std::string(); }

 private:
  std::string text_;
  bool ok_ = true;
};

// The values every kind starts with: time, operator, vehicle, driver.
void shared_values(RequestText& r, const MeterInfo& mi, uint32_t event_time, uint16_t driver_no) {
  char time14[15];
  datetime_str(static_cast<time_t>(event_time), time14);
  r.key("info_dtti=");
  r.key(time14);

  char office[sizeof mi.company_regnum + 1];
  strncpy_ex(office, mi.company_regnum, sizeof mi.company_regnum);
  r.encoded("&office_id=", office);

  r.utf8_encoded("&car_num=", mi.car_reg_no);

  char driver[sizeof mi.driver_num + 8];
  if (driver_no == kNone16) {
    strncpy_ex(driver, mi.driver_num, sizeof mi.driver_num);
  } else {
    std::snprintf(driver, sizeof driver, "%04d", driver_no);
  }
  r.encoded("&driver_id=", driver);
}

// The meter's u32 amounts go out as signed 32-bit numbers.
long long as_signed(uint32_t v) {
  return static_cast<int32_t>(v);
}

}  // namespace

void init_tacho(TachoContext& d) {
  d.tacho.state_sys_tacho_proc.store(kTachoStateUp);
  d.tacho.bConnectFailCount.store(0);
}

bool tacho_queue_empty(TachoContext& d) {
  return d.tacho.tacho_msg_q.empty();
}

size_t tacho_queue_room(TachoContext& d) {
  return d.tacho.tacho_msg_q.free_slots();
}

bool tacho_queue_full(TachoContext& d) {
  return d.tacho.tacho_msg_q.full();
}

std::string build_tacho_request(TachoContext& d, int type, const uint8_t* area,
                                const uint8_t* rec) {
  const char* path = path_of(type);
  if (path == nullptr) return {};
  const MeterInfo mi = d.meterinfo.copy();
  RequestText r(d.config.drive_event_api_base + path);

  switch (type) {
    case kTachoDrive:
      shared_values(r, mi, field<uint32_t>(rec, drive::kEventTime),
                    field<uint16_t>(rec, drive::kDriverNo));
      r.number("&speed=", field<uint8_t>(rec, drive::kSpeed));
      r.number("&dist=", field<uint16_t>(rec, drive::kDistance));
      r.position("&car_x=", field<uint32_t>(rec, drive::kLatitudeE6) / 1000000.0, kLatitudeBound);
      r.position("&car_y=", field<uint32_t>(rec, drive::kLongitudeE6) / 1000000.0, kLongitudeBound);
      break;

    case kTachoPower:
      shared_values(r, mi, field<uint32_t>(rec, power::kEventTime),
                    field<uint16_t>(rec, power::kDriverNo));
      r.position("&car_x=", field<double>(rec, power::kLatitude), kLatitudeBound);
      r.position("&car_y=", field<double>(rec, power::kLongitude), kLongitudeBound);
      r.number("&state=", field<uint8_t>(rec, power::kState));
      break;

    case kTachoButton: {
      shared_values(r, mi, field<uint32_t>(rec, button::kEventTime),
                    field<uint16_t>(rec, button::kDriverNo));
      uint16_t key = field<uint16_t>(rec, button::kDailySeq);
      if (key == kNone16) key = field<uint16_t>(area, button::kAreaKey);
      r.number("&drive_key=", key);
      uint8_t subkey = field<uint8_t>(rec, button::kDriveSubkey);
      r.number("&drive_subkey=", subkey >= 1 && subkey <= 31 ? subkey : 0);
      r.number("&button_val=", field<uint8_t>(rec, button::kButton));
      r.number("&paytype=", field<uint8_t>(rec, button::kPayType));
      r.number("&fare=", as_signed(field<uint32_t>(rec, button::kFare)));
      r.number("&call_fare=", field<uint16_t>(rec, button::kCallFare));
      r.number("&add_fare=", as_signed(field<uint32_t>(rec, button::kAddFare)));
      r.position("&car_x=", field<double>(rec, button::kLatitudeE6) / 1000000.0, kLatitudeBound);
      r.position("&car_y=", field<double>(rec, button::kLongitudeE6) / 1000000.0, kLongitudeBound);
      r.number("&dist=", as_signed(field<uint32_t>(rec, button::kDistance)));
      uint16_t hipass = field<uint16_t>(rec, button::kHipassFare);
      r.number("&hipass_fare=", hipass == kNone16 ? 0 : hipass);
      // The city name goes out in the meter's own CP949 bytes, not converted.
      // The status as last received: the update chain's copy belongs to the fleet worker.
      const AppMeterInfo status = d.status.copy();
      char city[sizeof status.city_name];
      strncpy_RTrim(city, status.city_name, sizeof city);
      r.encoded("&city_name=", city);
      r.utf8_encoded("&car_type=", mi.car_type);
      uint32_t voucher = field<uint32_t>(rec, button::kVoucherFare);
      r.number("&voucher_fare=", voucher == kNone32 ? 0 : as_signed(voucher));
      break;
    }
  }
  return r.take();
}

size_t tacho_requests_for(int type, const uint8_t*, size_t count) {
  if (path_of(type) == nullptr) return 0;
  return count / kRecordSize;
}

std::vector<std::string> tacho_requests(TachoContext& d, int type, const uint8_t* area,
                                        size_t count) {
  std::vector<std::string> out;
  if (path_of(type) == nullptr) return out;
  for (size_t at = 0; at + kRecordSize <= count; at += kRecordSize) {
    std::string url = build_tacho_request(d, type, area, area + at);
    // A cut URL would be a wrong record: such a request is refused, never cut.
    if (url.empty() || url.size() > kTachoUrlMax) {
      d.tacho.refused.fetch_add(1);
      continue;
    }
    out.push_back(std::move(url));
  }
  return out;
}

bool tacho_enqueue(TachoContext& d, int type, const std::string& url, uint64_t spool_id) {
  auto& q = d.tacho.tacho_msg_q;
  // A full queue's next slot may be the one the sender is reading: never written over.
  if (q.full() || url.empty() || url.size() > kTachoUrlMax) return false;
  TachoRequest& slot = q.next_slot();
  slot = TachoRequest{};
  slot.request_kind = static_cast<uint8_t>(type);
  slot.length = static_cast<uint16_t>(url.size());
  std::memcpy(slot.url, url.data(), url.size());
  slot.spool_id = spool_id;
  q.publish();
  return true;
}

int gen_tacho_message(TachoContext& d, int type, const uint8_t* area, size_t count) {
  int queued = 0;
  for (const std::string& url : tacho_requests(d, type, area, count)) {
    if (tacho_enqueue(d, type, url, 0)) {
      ++queued;
    } else {
      d.tacho.refused.fetch_add(1);
    }
  }
  return queued;
}

std::chrono::milliseconds tacho_send(TachoContext& d) {
  Tacho& t = d.tacho;
  auto& q = t.tacho_msg_q;
  if (q.empty()) return std::chrono::milliseconds(0);

  HttpRequest request;
  request.url.assign(q.head().url, q.head().length);
  request.timeout_seconds = kTimeoutSeconds;
  request.session = &t.session;
  request.observer = &d.trace;
  HttpReply reply = t.exchange(request);

  Delivery outcome;
  switch (reply.outcome) {
    case HttpReply::Outcome::kNoHandle:
      // Nothing was sent: the request stays first in line, and the loop must not spin.
      return kNoHandleWait;
    case HttpReply::Outcome::kFailed:
      outcome = Delivery::kTransport;
      break;
    case HttpReply::Outcome::kDone:
    default:
      outcome = reply.status >= 200 && reply.status <= 299 ? Delivery::kDelivered
                                                           : http_error_delivery(reply.status);
      break;
  }
  d.health.record(Service::kDriveEvents, outcome_of(outcome));
  if (outcome != Delivery::kDelivered) {
    uint8_t fails = t.bConnectFailCount.load();
    if (fails < UINT8_MAX) t.bConnectFailCount.store(++fails);
    if (fails > kTachoFailLimit) t.state_sys_tacho_proc.store(kTachoStateFailing);
  } else {
    // The reply is looked at and changes nothing.
    JsonDoc doc = JsonDoc::parse(reply.text());
    (void)doc.get("status");
  }

  std::chrono::milliseconds wait;
  if (t.retry.settle(outcome, wait)) {
    if (outcome == Delivery::kDelivered) {
      t.delivered.fetch_add(1);
    } else {
      t.dropped.fetch_add(1);
      // Its message 71 is acknowledged once it leaves: the request is set aside on the medium.
      d.given_up.put(spool::kLabelDriveEvent, reinterpret_cast<const uint8_t*>(q.head().url),
                     q.head().length);
    }
    d.spool.delivered(q.head().spool_id);  // before the acknowledgement it holds can go
    q.pop();
  }
  d.held71.recheck();
  return wait;
}

void tachoTASK(TachoContext& d, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto& q = d.tacho.tacho_msg_q;
  Clock::time_point next_try{};  // a head that failed is not tried again before this
  while (!stop.stop_requested()) {
    Clock::time_point now = Clock::now();
    if (q.empty() || d.state_sys_proc.load() != kNormal) {
      // Woken by the next request queued; the beat looks at the system state.
      q.wait_until(stop, now + kIdleWait);
      continue;
    }
    if (now < next_try) {
      // A wake-up by newer requests does not shorten the head's backoff.
      q.wait_until(stop, next_try);
      continue;
    }
    std::chrono::milliseconds wait = tacho_send(d);
    if (wait.count() > 0) next_try = Clock::now() + wait;
  }
}

}  // namespace appmeter
