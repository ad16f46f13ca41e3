// Exchanges with the fleet app server.

#include "appserver/appserver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "appserver/firmware.h"
#include "appserver/replies.h"
#include "core/config.h"
#include "core/health.h"
#include "core/trace.h"
#include "core/version.h"
#include "link/file.h"
#include "link/meter_data.h"
#include "link/meter_frame.h"
#include "link/meter_link.h"
#include "net/http.h"
#include "net/json.h"
#include "util/HCode_Conv.h"
#include "util/util.h"

namespace appmeter {

namespace {

constexpr long kTimeoutSeconds = 20;

// Request codes to the meter.
constexpr int kReqUpdateDone = 20;
constexpr int kReqNoMdn = 22;
constexpr int kReqDriverUnknown = 41;
constexpr int kReqServerDown = 43;

constexpr size_t kCityTableMax = sizeof(UpdateInfo::city_data);  // 8192
constexpr size_t kTollTableMax = sizeof(UpdateInfo::toll_data);  // 4096
constexpr size_t kNameMax = 19;  // names stored in updateinfo, then a zero byte
constexpr size_t kCompareTextMax = 31;

std::string encoded(const char* text) {
  EncodedText e = URLencode(text);
  return e ? std::string(e.get()) : std::string();
}

// A fixed-width field up to its first zero byte.
std::string field(const char* f, size_t n) {
  return std::string(f, strnlen(f, n));
}

std::string phone(AppServerContext& d) {
  char n[12];
  d.phone.copy(n);
  return n;
}

// One GET on the fleet app server.
HttpReply get(AppServerContext& d, const std::string& path_and_query) {
  HttpRequest request;
  request.url = d.config.app_server_base + path_and_query;
  request.timeout_seconds = kTimeoutSeconds;
  request.observer = &d.trace;
  HttpReply reply = http_exchange(request);
  d.health.record(Service::kFleet, http_outcome(reply.done(), reply.status));
  return reply;
}

enum class Mdn { kMatch, kMissing, kMismatch };

// The status and tariff replies echo the vehicle's number: it must match the start of ours. An
// empty number names no vehicle, so it never matches.
Mdn check_mdn(AppServerContext& d, const JsonDoc& doc) {
  auto mdn = doc.get("mdn").text();
  if (!mdn) return Mdn::kMissing;
  std::string ours = phone(d);
  if (mdn->empty() || mdn->size() > ours.size() || ours.compare(0, mdn->size(), *mdn) != 0) {
    return Mdn::kMismatch;
  }
  return Mdn::kMatch;
}

// Texts that reach a frame to the meter must not hold a control byte: STX or ETX would end or
// break the frame.
bool has_control(std::string_view t) {
  return std::any_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x20; });
}
bool has_control(JsonValue v) {
  auto t = v.text();
  return t && has_control(*t);
}

// "Y"/"N" flags: the first character of a string; `absent` otherwise.
char flag(JsonValue v, char absent = 'N') {
  auto t = v.text();
  return t && !t->empty() ? (*t)[0] : absent;
}

bool is_yes(JsonValue v) {
  return flag(v) == 'Y';
}

// A version text into a 7-byte field: its first 7 characters, space padded.
void store_version(char* dst, std::string_view v) {
  std::memset(dst, ' ', 7);
  std::memcpy(dst, v.data(), std::min<size_t>(v.size(), 7));
}

// A name into a 20-byte updateinfo field: at most 19 characters, then zero bytes.
void store_name(char* dst, std::string_view v) {
  std::memset(dst, 0, kNameMax + 1);
  std::memcpy(dst, v.data(), std::min(v.size(), kNameMax));
}

// `text` equals the start of the fixed field (over the text's length); a text longer than the
// field cannot be equal.
bool equals_start(std::string_view text, const char* f, size_t width) {
  return text.size() <= width && std::memcmp(text.data(), f, text.size()) == 0;
}

// ---- Bodies for the meter, filled from a reply's members in document order.

enum class Kind { kText, kNumber };
constexpr Kind T = Kind::kText;
constexpr Kind N = Kind::kNumber;

// One run of slots in a body: `count` members in a row, each `width` bytes from `offset` on.
struct Slots {
  const char* field;  // which members, counted after the first ("member 1" follows it)
  size_t offset;
  size_t width;
  Kind kind;
  int count;
  constexpr size_t end() const { return offset + width * static_cast<size_t>(count); }
};

// True when every run starts where the one before it ends, the first at `start`, and the last
// ends at `end`: the offsets in a table are checked against its widths, not summed by hand.
template <size_t K>
constexpr bool contiguous(const Slots (&table)[K], size_t start, size_t end) {
  size_t at = start;
  for (const Slots& s : table) {
    if (s.offset != at) return false;
    at = s.end();
  }
  return at == end;
}

// The 189-byte vehicle body of message 17: "car_version" and the twelve members after it.
constexpr Slots kVehicleBody[] = {
    {"car_version", 0, 7, T, 1},   {"member 1", 7, 17, T, 1},  {"member 2", 24, 2, T, 1},
    {"member 3", 26, 20, T, 1},    {"member 4", 46, 10, T, 1}, {"member 5", 56, 30, T, 1},
    {"members 6-8", 86, 18, T, 3}, {"member 9", 140, 7, N, 1}, {"members 10-11", 147, 5, N, 2},
};
// Member 12, 11 bytes of text; spaces when it has no text. Bytes 168-188 are always spaces.
constexpr Slots kVehicleLast = {"member 12", 157, 11, T, 1};
static_assert(contiguous(kVehicleBody, 0, kVehicleLast.offset));
static_assert(kVehicleLast.end() + 21 == kVehicleBodySize);

// The 300-byte fare body of message 18: "fare_version" and the members after it.
constexpr Slots kFareBody[] = {
    {"fare_version", 0, 7, T, 1},    {"member 1", 7, 20, T, 1},
    {"members 2-3", 27, 5, N, 2},    {"members 4-5", 37, 4, N, 2},
    {"members 6-7", 45, 3, N, 2},    {"members 8-11", 51, 2, N, 4},
    {"members 12-32", 59, 3, N, 21}, {"member 33", 122, 4, N, 1},
    {"member 34", 126, 3, N, 1},     {"member 35", 129, 2, N, 1},
    {"member 36", 131, 3, N, 1},     {"member 37", 134, 4, N, 1},
    {"members 38-43", 138, 3, N, 6}, {"member 44", 156, 6, N, 1},
    {"member 45", 162, 4, N, 1},     {"member 46", 166, 6, N, 1},
    {"member 47", 172, 4, N, 1},     {"member 48", 176, 6, N, 1},
    {"member 49", 182, 4, N, 1},     {"members 50-51", 186, 3, N, 2},
    {"members 52-53", 192, 6, N, 2},
};
constexpr size_t kFareVfareOffset = 204;  // the vfare flag, not a member
// From member 54 on, written only when member 54 has text.
constexpr Slots kFareTail[] = {
    {"member 54", 205, 20, T, 1},
    {"members 55-62", 225, 5, N, 8},
    {"member 63", 265, 3, N, 1},
    {"members 64-65", 268, 5, N, 2},
};
// Written only when member 66 exists. Bytes 284-299 are always spaces.
constexpr Slots kFareOptional[] = {{"members 66-67", 278, 3, N, 2}};
static_assert(contiguous(kFareBody, 0, kFareVfareOffset));
static_assert(contiguous(kFareTail, kFareVfareOffset + 1, kFareOptional[0].offset));
static_assert(contiguous(kFareOptional, 278, 284) && 284 + 16 == kFareBodySize);

// Writes one member into a slot: text byte for byte, left-aligned and cut at the width; a
// number as zero-padded decimal. A member that is missing or of the wrong kind, a number that is
// negative or too wide for its slot, and text holding a control byte (which would end or break
// the meter's frame) make the whole body a bad reply.
bool put(uint8_t* at, size_t width, Kind kind, JsonValue m) {
  if (kind == Kind::kText) {
    auto t = m.text();
    if (!t) return false;
    size_t n = std::min(t->size(), width);
    if (has_control(t->substr(0, n))) return false;
    std::memcpy(at, t->data(), n);
    return true;
  }
  auto v = m.integer();
  if (!v || *v < 0 || std::to_string(*v).size() > width) return false;
  decstr(reinterpret_cast<char*>(at), static_cast<uint32_t>(*v), static_cast<int>(width), 0);
  return true;
}

// Fills the runs of `table` into `body`, one member each, starting at `m`; leaves `m` after
// them.
template <size_t K>
bool fill(uint8_t* body, JsonValue& m, const Slots (&table)[K]) {
  for (const Slots& s : table) {
    for (int i = 0; i < s.count; ++i) {
      if (!put(body + s.offset + s.width * static_cast<size_t>(i), s.width, s.kind, m)) {
        return false;
      }
      m = m.next();
    }
  }
  return true;
}

bool vehicle_body(JsonValue car_version, uint8_t* body) {
  std::memset(body, ' ', kVehicleBodySize);
  JsonValue m = car_version;
  if (!fill(body, m, kVehicleBody)) return false;
  if (m.text() && !put(body + kVehicleLast.offset, kVehicleLast.width, T, m)) return false;
  return true;
}

bool fare_body(JsonValue fare_version, char vfare_flag, uint8_t* body) {
  std::memset(body, ' ', kFareBodySize);
  JsonValue m = fare_version;
  if (!fill(body, m, kFareBody)) return false;
  body[kFareVfareOffset] = static_cast<uint8_t>(vfare_flag);
  auto name = m.text();
  if (!name || name->empty()) return true;
  if (!fill(body, m, kFareTail)) return false;
  if (m.present() && !fill(body, m, kFareOptional)) return false;
  return true;
}

// A table from "city_data" / "toll_data": its second entry (array or object entries in order)
// is a list of byte values. Anything else, or a value outside 0..255, refuses the table.
bool read_table(JsonValue data, uint8_t* out, size_t max, uint16_t& len) {
  if (!data.is_container() || data.size() < 2) return false;
  JsonValue list = data.at(1);
  if (!list.is_list()) return false;
  size_t n = std::min<size_t>(static_cast<size_t>(list.size()), max);
  size_t i = 0;
  for (JsonValue e = list.at(0); e.present() && i < n; e = e.next(), ++i) {
    auto v = e.whole();
    if (!v || *v < 0 || *v > 255) return false;
    out[i] = static_cast<uint8_t>(*v);
  }
  len = static_cast<uint16_t>(n);
  return true;
}

// Stores an accepted city or toll table and starts its transfer from the first block.
void start_table(uint8_t* data, uint16_t& data_len, uint16_t& sent, uint8_t& block_no,
                 const uint8_t* table, uint16_t len) {
  std::memcpy(data, table, len);
  data_len = len;
  sent = 0;
  block_no = 0;
}

// Firmware versions and releases reach file names and a download address: letters, digits,
// '.', '-' and '_' only.
bool safe_name_part(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// Step 4 of the status reply: is a newer firmware of the meter's own line offered?
bool firmware_offer_valid(const AppMeterInfo& a, std::optional<std::string_view> v,
                          std::optional<std::string_view> r) {
  if (!v || !r || !safe_name_part(*v) || !safe_name_part(*r)) return false;
  if (v->size() + r->size() > 26) return false;
  if (!equals_start(*v, a.fw_version, sizeof a.fw_version)) return false;
  std::string_view ours(a.fw_release, std::min(r->size(), sizeof a.fw_release));
  return *r > ours;  // unsigned byte order, over the length of the offered release
}

// Status query parameters: a fixed field as the meter has it, or "        " when it is empty.
std::string name_or_blank(const char* f, size_t n) {
  char buf[32] = {};
  strncpy_RTrim(buf, f, n);
  return buf[0] != '\0' ? std::string(buf) : std::string(8, ' ');
}

std::string digits_or_zeros(const char* f, size_t n) {
  return IsDigit(f, n) ? std::string(f, n) : std::string(n, '0');
}

}  // namespace

int queryAppmeterInfo(AppServerContext& d) {
  const AppMeterInfo& a = d.appmeterinfo;
  MeterInfo m = d.meterinfo.copy();
  char reg_no[kstoutf8_capacity(sizeof m.car_reg_no)];
  KStoUTF8(m.car_reg_no, reg_no, sizeof m.car_reg_no);

  std::string q = "/queryappmeter?mdn=" + phone(d);
  auto add = [&q](const char* name, const std::string& value) {
    q += name;
    q += encoded(value.c_str());
  };
  add("&car_num=", reg_no);
  add("&car_version=", field(a.car_version, 7));
  add("&fw_version=", field(a.fw_version, 6));
  add("&fw_release=", field(a.fw_release, 7));
  add("&fare_name=", name_or_blank(a.fare_name, 20));
  add("&fare_version=", field(a.fare_version, 7));
  add("&city_name=", name_or_blank(a.city_name, 20));
  add("&city_version=", field(a.city_version, 7));
  add("&speed_factor=", field(a.speed_factor, 5));
  add("&daemon_version=", kVersion);
  add("&unit_sn=", digits_or_zeros(a.unit_sn, 11));
  add("&konai_mid=", digits_or_zeros(a.konai_mid, 15));
  add("&konai_tid=", digits_or_zeros(a.konai_tid, 8));

  HttpReply r = get(d, q);
  if (r.outcome == HttpReply::Outcome::kNoHandle) return 0;
  if (!r.done()) {
    // Three failures in a row start the status exchange again through the supervisor; from the
    // fourth on the update phase ends.
    if (d.retryCount < 255) ++d.retryCount;
    if (d.retryCount > 3) {
      d.link.sendRequestMETER(kReqUpdateDone);
    } else {
      d.state_sys_proc.store(kWaitPhone);
    }
    return 0;
  }
  return on_status_reply(d, r.text());
}

namespace {

// Everything of a status reply that reaches a frame to the meter or a stored field, checked
// before anything is stored: no control byte in a text, a toll id of two digits.
bool status_reply_fits(const JsonDoc& doc) {
  for (const char* key : {"fare_update", "fare_version", "fare_name", "vfare_use", "city_update",
                          "city_version", "city_name", "toll_version", "logfile_upload"}) {
    if (has_control(doc.get(key))) return false;
  }
  JsonValue id = doc.get("toll_id");
  if (id.present()) {
    auto v = id.integer();
    if (v && (*v & 0xff) > 99) return false;
  }
  return true;
}

}  // namespace

int on_status_reply(AppServerContext& d, const char* body) {
  const AppMeterInfo& a = d.appmeterinfo;
  JsonDoc doc = JsonDoc::parse(body);
  if (!doc.ok()) return 0;
  d.retryCount = 0;  // the server answered
  switch (check_mdn(d, doc)) {
    case Mdn::kMissing:
      d.link.sendRequestMETER(kReqNoMdn);
      return 0;
    case Mdn::kMismatch:
      d.link.sendRequestMETER(kReqNoMdn);
      return -1;
    case Mdn::kMatch:
      break;
  }

  JsonValue fw = doc.get("firmware_update");
  if (!fw.text()) return 0;
  if (!status_reply_fits(doc)) return 0;  // refused whole: nothing stored, nothing sent
  auto v = doc.get("firmware_version").text();
  auto rel = doc.get("firmware_release").text();
  if (is_yes(fw) && firmware_offer_valid(a, v, rel) && fetch_firmware(d, *v, *rel)) {
    sendFileReady(d.file_ctx);
    return 1;  // the rest of the reply waits for the next status block
  }

  UpdateInfo& u = d.updateinfo;
  // Fare: each member is stored in turn; a missing one stops there and marks no update.
  if (auto fu = doc.get("fare_update"); fu.text()) {
    u.fare_update = flag(fu);
    auto fv = doc.get("fare_version").text();
    if (fv && !fv->empty()) {
      store_version(u.fare_version, *fv);
      auto fn = doc.get("fare_name").text();
      if (fn && !fn->empty()) {
        store_name(u.fare_name, *fn);
      } else {
        u.fare_update = 'N';
      }
    } else {
      u.fare_update = 'N';
    }
  } else {
    u.fare_update = 'N';
  }
  u.vfare_use = flag(doc.get("vfare_use"));
  u.logfile_upload = flag(doc.get("logfile_upload"));
  if (auto cu = doc.get("city_update"); cu.text()) {
    u.city_update = flag(cu);
    auto cv = doc.get("city_version").text();
    store_version(u.city_version, cv ? *cv : "");
    if (auto cn = doc.get("city_name").text(); cn && !cn->empty()) store_name(u.city_name, *cn);
  } else {
    u.city_update = 'N';
  }
  if (auto id = doc.get("toll_id").integer()) u.toll_id = static_cast<uint8_t>(*id & 0xff);
  auto tv = doc.get("toll_version").text();
  store_version(u.toll_version, tv ? *tv : "");

  JsonValue car_update = doc.get("car_update");
  if (!car_update.text()) return 0;
  if (!is_yes(car_update)) {
    checkFareCity(d);
    return 0;
  }
  JsonValue car_version = doc.get("car_version");
  auto cv = car_version.text();
  if (!cv) return 0;
  if (equals_start(*cv, a.car_version, sizeof a.car_version)) {
    checkFareCity(d);
    return 0;
  }
  uint8_t vehicle[kVehicleBodySize];
  if (!vehicle_body(car_version, vehicle)) return 0;
  sendVehicleInfo(d.meter_data_ctx, vehicle);
  return 1;
}

bool city_table_due(const AppServerContext& d) {
  const UpdateInfo& u = d.updateinfo;
  const AppMeterInfo& a = d.appmeterinfo;
  return u.city_update == 'Y' &&
         (std::memcmp(u.city_version, a.city_version, 7) != 0 ||
          std::memcmp(u.city_name, a.city_name, strnlen(u.city_name, sizeof u.city_name)) != 0);
}

int checkFareCity(AppServerContext& d) {
  const UpdateInfo& u = d.updateinfo;
  const AppMeterInfo& a = d.appmeterinfo;
  if (u.fare_update == 'Y' &&
      (std::memcmp(u.fare_version, a.fare_version, 7) != 0 ||
       std::memcmp(u.fare_name, a.fare_name, strnlen(u.fare_name, sizeof u.fare_name)) != 0 ||
       u.vfare_use != a.vfare_use[0])) {
    return queryFareInfo(d);
  }
  if (city_table_due(d)) return queryCityInfo(d);
  return checkToll(d);
}

int checkToll(AppServerContext& d) {
  const UpdateInfo& u = d.updateinfo;
  const AppMeterInfo& a = d.appmeterinfo;
  if (IsDigit(u.toll_version, 6) &&
      (std::memcmp(u.toll_version, a.toll_version, 7) != 0 || u.toll_id != strdec(a.toll_id, 2))) {
    return queryTollInfo(d);
  }
  d.link.sendRequestMETER(kReqUpdateDone);
  return 0;
}

namespace {

// The common start of the three tariff replies: 1 go on, 0 bad reply, -1 mismatched.
int tariff_reply(AppServerContext& d, const JsonDoc& doc) {
  if (!doc.ok()) return 0;
  switch (check_mdn(d, doc)) {
    case Mdn::kMissing:
      return 0;
    case Mdn::kMismatch:
      return -1;
    case Mdn::kMatch:
      break;
  }
  return 1;
}

}  // namespace

int queryFareInfo(AppServerContext& d) {
  HttpReply r = get(d, "/queryfareinfo?mdn=" + phone(d));
  return r.done() ? on_fare_reply(d, r.text()) : -1;
}

int on_fare_reply(AppServerContext& d, const char* body) {
  JsonDoc doc = JsonDoc::parse(body);
  if (int go = tariff_reply(d, doc); go != 1) return go;
  if (!is_yes(doc.get("fare_update"))) return 0;

  // The name the meter's table is compared with; "vfare_use" takes its place when present.
  std::string_view compare = doc.get("fare_name").text().value_or("");
  JsonValue vfare = doc.get("vfare_use");
  if (has_control(vfare)) return 0;  // its first byte goes into the fare body
  if (auto v = vfare.text()) compare = *v;
  compare = compare.substr(0, kCompareTextMax);
  char vfare_flag = flag(vfare);

  JsonValue fare_version = doc.get("fare_version");
  auto fv = fare_version.text();
  if (!fv) return 0;
  const AppMeterInfo& a = d.appmeterinfo;
  if (equals_start(*fv, a.fare_version, sizeof a.fare_version) &&
      equals_start(compare, a.fare_name, sizeof a.fare_name)) {
    return 0;
  }
  uint8_t fare[kFareBodySize];
  if (!fare_body(fare_version, vfare_flag, fare)) return 0;
  sendFareInfo(d.meter_data_ctx, fare);
  return 1;
}

int queryCityInfo(AppServerContext& d) {
  HttpReply r = get(d, "/querycityinfo?mdn=" + phone(d));
  return r.done() ? on_city_reply(d, r.text()) : -1;
}

int on_city_reply(AppServerContext& d, const char* body) {
  JsonDoc doc = JsonDoc::parse(body);
  if (int go = tariff_reply(d, doc); go != 1) return go;
  if (!is_yes(doc.get("city_update"))) return 0;
  std::string_view name = doc.get("city_name").text().value_or("");
  name = name.substr(0, kCompareTextMax);
  auto version = doc.get("city_version").text();
  if (!version) return 0;
  // Both go into every city block's header.
  if (has_control(name) || has_control(*version)) return 0;
  UpdateInfo& u = d.updateinfo;
  const AppMeterInfo& a = d.appmeterinfo;
  if (equals_start(*version, a.city_version, sizeof a.city_version) &&
      equals_start(name, a.city_name, sizeof a.city_name)) {
    u.city_data_len = 0;
    return 0;
  }
  // The table is checked before anything is stored, so an earlier table is never sent under the
  // new version.
  uint8_t table[kCityTableMax];
  uint16_t len = 0;
  if (!read_table(doc.get("city_data"), table, kCityTableMax, len)) return 0;
  store_version(u.city_version, *version);
  if (!name.empty()) store_name(u.city_name, name);
  start_table(u.city_data, u.city_data_len, u.city_data_sent, u.city_block_no, table, len);
  if (len > 0) sendCityInfo(d.meter_data_ctx);
  return 1;
}

int queryTollInfo(AppServerContext& d) {
  HttpReply r = get(d, "/querytollinfo?mdn=" + phone(d));
  return r.done() ? on_toll_reply(d, r.text()) : -1;
}

int on_toll_reply(AppServerContext& d, const char* body) {
  JsonDoc doc = JsonDoc::parse(body);
  if (int go = tariff_reply(d, doc); go != 1) return go;
  auto version = doc.get("toll_version").text();
  if (!version) return 0;
  if (has_control(*version)) return 0;  // it goes into every toll block's header
  uint8_t table[kTollTableMax];
  uint16_t len = 0;
  if (!read_table(doc.get("toll_data"), table, kTollTableMax, len)) return 0;
  UpdateInfo& u = d.updateinfo;
  store_version(u.toll_version, *version);
  start_table(u.toll_data, u.toll_data_len, u.toll_data_sent, u.toll_block_no, table, len);
  if (len > 0) sendTollInfo(d.meter_data_ctx);
  return 1;
}

int queryEmployeeInfo(AppServerContext& d) {
  MeterInfo m = d.meterinfo.copy();
  // Both come from the meter: percent-encoded so that nothing they hold can change the request.
  std::string q = "/queryemployeeinfo?company_regnum=" +
                  encoded(field(m.company_regnum, sizeof m.company_regnum).c_str()) +
                  "&employee_num=" + encoded(field(m.employee_num, sizeof m.employee_num).c_str());
  HttpReply r = get(d, q);
  if (!r.done()) {
    d.link.sendRequestMETER(kReqServerDown);
    return -1;
  }
  return on_employee_reply(d, r.text());
}

int on_employee_reply(AppServerContext& d, const char* body) {
  JsonDoc doc = JsonDoc::parse(body);
  auto id = doc.get("driver_id").text();
  if (!doc.ok() || !id || has_control(*id)) {
    d.link.sendRequestMETER(kReqDriverUnknown);
    return 1;
  }
  std::lock_guard lock(d.meterinfo.mutex);
  char* code = d.meterinfo.value.driver_code;
  std::memset(code, '#', 9);
  std::memset(code + 9, ' ', 9);
  std::memcpy(code + 9, id->data(), std::min<size_t>(id->size(), 9));
  return 0;
}

namespace {

Delivery judged(const HttpReply& r) {
  if (!r.done()) return Delivery::kTransport;
  return r.status >= 200 && r.status <= 299 ? Delivery::kDelivered : http_error_delivery(r.status);
}

}  // namespace

std::string notice_target(AppServerContext& d, uint8_t code, int error_no) {
  if (code == 22) return "/logfile?mdn=" + phone(d);
  return "/errorInfo?mdn=" + phone(d) + "&error_no=" + std::to_string(error_no);
}

Delivery error_report_exchange(AppServerContext& d, int error_no) {
  return judged(get(d, notice_target(d, 44, error_no)));
}

Delivery log_notice_exchange(AppServerContext& d, bool& confirmed) {
  HttpReply r = get(d, notice_target(d, 22, 0));
  JsonDoc doc = JsonDoc::parse(r.done() ? r.text() : "");
  auto result = doc.get("result").text();
  confirmed = result && result->substr(0, 2) == "ok";
  return judged(r);
}

int sendErrorInfo(AppServerContext& d, int error_no) {
  // -1 only when no answer came: a gateway's error status (which the notice sender retries as a
  // missing connection) is still an answer.
  return get(d, notice_target(d, 44, error_no)).done() ? 0 : -1;
}

int logFileDone(AppServerContext& d) {
  bool confirmed = false;
  log_notice_exchange(d, confirmed);
  if (confirmed) d.updateinfo.logfile_upload = 'N';
  return 0;
}

}  // namespace appmeter
