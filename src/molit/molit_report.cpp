// The authority's power, button and trip documents built from the event records of message 71,
// and the trip files that gather a trip's unit records until its end.

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/config.h"
#include "link/meter_frame.h"
#include "molit/molit.h"
#include "util/HCode_Conv.h"
#include "util/durable.h"
#include "util/unique_file.h"
#include "util/util.h"

namespace appmeter {

namespace {

// Record layouts: 64 bytes, little-endian, unaligned; byte 3 is the record type. Every field
// is read with memcpy at its offset.
namespace power {
constexpr size_t kTime = 4, kState = 24, kDailySeq = 25;
}
namespace button {
constexpr size_t kTime = 4, kButton = 8, kState = 9, kLongitudeE6 = 10, kLatitudeE6 = 18,
                 kDailySeq = 43;
}
namespace unit {
constexpr size_t kTripNo = 1, kIdx = 4, kTime = 6, kLongitude = 10, kLatitude = 18, kSpeed = 26,
                 kDist = 34, kPayFlags = 42, kRemainDist = 43, kRemainSec = 51, kAddedPay = 52,
                 kSumPay = 54, kFlags = 58, kFlags2 = 59, kTripNoAlt = 60;
}
namespace trip_end {
constexpr size_t kTripNo = 1, kTime = 4, kPay = 8, kCall = 12, kEtc = 14, kExt = 18, kInTime = 19,
                 kInLongitude = 23, kInLatitude = 27, kOutTime = 31, kOutLongitude = 35,
                 kOutLatitude = 39, kOnDist = 43, kEmptyDist = 47, kType = 51, kTrepay = 52,
                 kSurgeRate = 53, kRatePlanType = 54, kRatePlanDtlType = 55, kPltfomSeType = 56,
                 kPltfomFeeType = 57, kTripNoAlt = 58;
}
constexpr uint8_t kTripUnitType = 7;
constexpr uint8_t kTripEndType = 8;
constexpr uint16_t kNone16 = 65535;
constexpr size_t kRecordTypeOffset = 3;

template <typename T>
T field(const uint8_t* record, size_t offset) {
  T v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

bool skipped_button(uint8_t b) {
  return b == 91 || b == 92;
}

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;
struct PrintedDeleter {
  void operator()(char* p) const { cJSON_free(p); }
};

// Building a document can run out of memory at any member. `ok` goes false at the first member
// that could not be made or attached (the member is released), and such a document is never
// printed: a report with members missing would pass for the meter's record.
cJSON* attach(bool& ok, cJSON* obj, const char* key, cJSON* item) {
  if (item == nullptr || obj == nullptr || !cJSON_AddItemToObject(obj, key, item)) {
    cJSON_Delete(item);
    ok = false;
    return nullptr;
  }
  return item;
}
cJSON* append(bool& ok, cJSON* list, cJSON* item) {
  if (item == nullptr || list == nullptr || !cJSON_AddItemToArray(list, item)) {
    cJSON_Delete(item);
    ok = false;
    return nullptr;
  }
  return item;
}
void add_string(bool& ok, cJSON* obj, const char* key, const std::string& value) {
  attach(ok, obj, key, cJSON_CreateString(value.c_str()));
}
void add_number(bool& ok, cJSON* obj, const char* key, double value) {
  attach(ok, obj, key, cJSON_CreateNumber(value));
}

// The text of a whole document; empty when any member was lost or printing failed.
std::string printed(const Json& tree, bool ok) {
  if (!ok || !tree) return std::string();
  std::unique_ptr<char, PrintedDeleter> text(cJSON_Print(tree.get()));
  return text ? std::string(text.get()) : std::string();
}

std::string local_time(uint32_t t) {
  char out[15];
  datetime_str(static_cast<time_t>(t), out);
  return out;
}

// "%.8f" when lo <= v < hi (or v <= hi when `inclusive`), else 0 printed the same way. Written
// so that NaN and the infinities fail the test. A negative zero passes it and is printed as 0:
// adding +0.0 turns -0.0 into +0.0 and changes no other value.
std::string ranged(double v, double hi, bool inclusive = false) {
  bool in = v >= 0.0 && (inclusive ? v <= hi : v < hi);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", in ? v + 0.0 : 0.0);
  return buf;
}

std::string printf_text(const char* fmt, long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The members every document begins with, "dailySeq" last.
Json common_members(MolitContext& d, long daily_seq, bool& ok) {
  MeterInfo m = d.meterinfo.copy();
  char phone[12];
  d.phone.copy(phone);
  char license[kDriverIdWidth + 1];
  getDriverID(m.driver_code, license, kDriverIdWidth);
  char reg_no[kstoutf8_capacity(sizeof m.car_reg_no)];
  KStoUTF8(m.car_reg_no, reg_no, sizeof m.car_reg_no);
  size_t brn_len = strnlen(m.company_regnum, sizeof m.company_regnum);

  Json doc(cJSON_CreateObject());
  ok = doc != nullptr;
  add_string(ok, doc.get(), "appId", d.config.appmeter_id);
  add_string(ok, doc.get(), "license", ascii_text(license, std::strlen(license)));
  add_string(ok, doc.get(), "brn", ascii_text(m.company_regnum, brn_len));
  add_string(ok, doc.get(), "regNo", reg_no);
  add_string(ok, doc.get(), "phone", phone);
  add_number(ok, doc.get(), "type", strdec(m.car_type, sizeof m.car_type));
  add_number(ok, doc.get(), "dailySeq", static_cast<double>(daily_seq));
  return doc;
}

void add_unit(bool& ok, cJSON* units, const uint8_t* r) {
  using namespace unit;
  cJSON* u = append(ok, units, cJSON_CreateObject());
  uint8_t pay = r[kPayFlags];
  uint8_t f = r[kFlags];
  uint8_t f2 = r[kFlags2];
  std::string pay_type;
  static constexpr char kLetters[] = "STDFGEZ";  // bits 0..6; bit 7 is not a fare kind
  for (int bit = 0; bit < 7; ++bit) {
    if (pay & (1u << bit)) pay_type += kLetters[bit];
  }
  auto bit = [](uint8_t v, int b) { return static_cast<double>((v >> b) & 1u); };
  add_number(ok, u, "idx", field<uint16_t>(r, kIdx));
  add_string(ok, u, "dt", local_time(field<uint32_t>(r, kTime)));
  add_string(ok, u, "longitude", ranged(field<double>(r, kLongitude), 150));
  add_string(ok, u, "latitude", ranged(field<double>(r, kLatitude), 50));
  add_string(ok, u, "spd", ranged(field<double>(r, kSpeed), 250));
  add_string(ok, u, "lnk", "");
  add_string(ok, u, "dist", ranged(field<double>(r, kDist), 100));
  add_string(ok, u, "payType", pay_type);
  add_string(ok, u, "remainDist", ranged(field<double>(r, kRemainDist), 5000, true));
  add_number(ok, u, "remainSec", r[kRemainSec]);
  add_number(ok, u, "addedPay", field<uint16_t>(r, kAddedPay));
  add_number(ok, u, "sumPay", field<uint32_t>(r, kSumPay));
  add_number(ok, u, "isAdded", bit(f, 0));
  add_number(ok, u, "isLimitSpd", bit(f, 1));
  add_number(ok, u, "isNight", bit(f, 2));
  add_number(ok, u, "isOutside", bit(f, 3));
  add_number(ok, u, "isDist", bit(f, 4));
  add_number(ok, u, "isCmpnd", bit(f, 5));
  add_number(ok, u, "cmpndType", (f & 0x40) ? 2 : 1);
  add_number(ok, u, "isOutGps", bit(f, 7));
  add_number(ok, u, "isOutPow", bit(f2, 0));
  add_number(ok, u, "isWait", bit(f2, 1));
}

void add_final_pay(bool& ok, cJSON* doc, const uint8_t* r) {
  using namespace trip_end;
  cJSON* p = attach(ok, doc, "finalPayInfo", cJSON_CreateObject());
  auto f32 = [r](size_t at) { return static_cast<double>(field<float>(r, at)); };
  add_string(ok, p, "dt", local_time(field<uint32_t>(r, kTime)));
  add_number(ok, p, "pay", field<uint32_t>(r, kPay));
  add_number(ok, p, "call", field<uint16_t>(r, kCall));
  add_number(ok, p, "etc", field<uint32_t>(r, kEtc));
  add_number(ok, p, "ext", r[kExt]);
  add_string(ok, p, "inDt", local_time(field<uint32_t>(r, kInTime)));
  add_string(ok, p, "inLongitude", ranged(f32(kInLongitude), 150));
  add_string(ok, p, "inLatitude", ranged(f32(kInLatitude), 50));
  add_string(ok, p, "outDt", local_time(field<uint32_t>(r, kOutTime)));
  add_string(ok, p, "outLongitude", ranged(f32(kOutLongitude), 150));
  add_string(ok, p, "outLatitude", ranged(f32(kOutLatitude), 50));
  add_string(ok, p, "onDist", two_decimals(f32(kOnDist)));
  add_string(ok, p, "emptyDist", two_decimals(f32(kEmptyDist)));
  add_number(ok, p, "type", r[kType]);
  add_number(ok, p, "trepay", r[kTrepay]);
  add_number(ok, p, "surgeRate", r[kSurgeRate]);
  add_string(ok, p, "ratePlanType", printf_text("%010lld", r[kRatePlanType]));
  add_number(ok, p, "ratePlanDtlType", r[kRatePlanDtlType]);
  add_number(ok, p, "pltfomSeType", r[kPltfomSeType]);
  add_number(ok, p, "pltfomFeeType", r[kPltfomFeeType]);
}

}  // namespace

std::string ascii_text(const char* bytes, size_t n) {
  // The fields are ASCII on the meter's side; a byte outside it would make the document invalid
  // UTF-8, so each such byte is sent as '?'.
  std::string out(bytes, n);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return out;
}

size_t molit_reports_for(int state, size_t power_len, const uint8_t* btn, size_t btn_len,
                         size_t trip_end_len) {
  if (state == kMolitRefused) return 0;
  size_t n = power_len / kEventRecordSize + trip_end_len / kEventRecordSize;
  for (size_t at = 0; at + kEventRecordSize <= btn_len; at += kEventRecordSize) {
    if (!skipped_button(btn[at + button::kButton])) ++n;
  }
  return n;
}

std::string power_document(MolitContext& d, const uint8_t* r) {
  uint16_t seq = field<uint16_t>(r, power::kDailySeq);
  bool ok = true;
  Json doc = common_members(d, seq == kNone16 ? 0 : seq, ok);
  cJSON* infos = attach(ok, doc.get(), "infos", cJSON_CreateObject());
  add_string(ok, infos, "dt", local_time(field<uint32_t>(r, power::kTime)));
  add_string(ok, infos, "state", printf_text("%lld", r[power::kState]));
  return printed(doc, ok);
}

std::string button_document(MolitContext& d, const uint8_t* r) {
  bool ok = true;
  Json doc = common_members(d, field<uint16_t>(r, button::kDailySeq), ok);
  cJSON* infos = attach(ok, doc.get(), "infos", cJSON_CreateObject());
  add_string(ok, infos, "dt", local_time(field<uint32_t>(r, button::kTime)));
  add_string(ok, infos, "btn", printf_text("%02lld", r[button::kButton]));
  add_string(ok, infos, "state", printf_text("%lld", r[button::kState]));
  add_string(ok, infos, "longitude",
             ranged(field<double>(r, button::kLongitudeE6) / 1000000.0, 150));
  add_string(ok, infos, "latitude", ranged(field<double>(r, button::kLatitudeE6) / 1000000.0, 50));
  return printed(doc, ok);
}

bool molit_documents(MolitContext& d, int report_kind, const uint8_t* area, size_t count,
                     std::vector<std::string>& out) {
  out.clear();
  for (size_t at = 0; at + kEventRecordSize <= count; at += kEventRecordSize) {
    const uint8_t* r = area + at;
    if (report_kind == kButtonReport && skipped_button(r[button::kButton])) continue;
    out.push_back(report_kind == kPowerReport ? power_document(d, r) : button_document(d, r));
    if (out.back().empty()) {
      out.clear();
      return false;
    }
  }
  return true;
}

void make_power_message(MolitContext& d, const uint8_t* area, size_t count) {
  if (d.state_molit_proc.load() == kMolitRefused) return;
  std::vector<std::string> docs;
  if (!molit_documents(d, kPowerReport, area, count, docs)) return;
  for (const std::string& text : docs) gen_molit_message(d, kPowerReport, text.data(), text.size());
}

void make_btn_message(MolitContext& d, const uint8_t* area, size_t count) {
  if (d.state_molit_proc.load() == kMolitRefused) return;
  std::vector<std::string> docs;
  if (!molit_documents(d, kButtonReport, area, count, docs)) return;
  for (const std::string& text : docs)
    gen_molit_message(d, kButtonReport, text.data(), text.size());
}

int trip_number(const uint8_t* r) {
  const bool end = r[kRecordTypeOffset] == kTripEndType;
  uint16_t n = field<uint16_t>(r, end ? trip_end::kTripNo : unit::kTripNo);
  if (n != kNone16) return n;
  return field<uint16_t>(r, end ? trip_end::kTripNoAlt : unit::kTripNoAlt);
}

std::string trip_document(MolitContext& d, int n, const uint8_t* file, size_t size) {
  bool ok = true;
  Json doc = common_members(d, n, ok);
  cJSON* units = attach(ok, doc.get(), "units", cJSON_CreateArray());
  // A torn last record (the size not a multiple of 64) is not read.
  for (size_t at = 0; at + kEventRecordSize <= size; at += kEventRecordSize) {
    const uint8_t* r = file + at;
    if (r[kRecordTypeOffset] == kTripUnitType) {
      add_unit(ok, units, r);
    } else if (r[kRecordTypeOffset] == kTripEndType) {
      add_final_pay(ok, doc.get(), r);
    }
  }
  return printed(doc, ok);
}

// ---- Trip files.

namespace {

bool read_whole(int fd, uint8_t* out, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

bool write_whole(int fd, const uint8_t* in, size_t n, off_t at) {
  while (n > 0) {
    ssize_t put = ::pwrite(fd, in, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    n -= static_cast<size_t>(put);
    at += put;
  }
  return true;
}

// Trip files are kept where the spool is, in its folder "trips": on the medium that survives a
// power cut. A daemon without a spool (built by a test without start-up) keeps them in temp_dir.
std::string trip_folder(const MolitContext& d) {
  return d.spool.configured() ? d.config.spool_dir + "/trips" : d.config.temp_dir;
}

std::string trip_file_name(int trip) {
  return "biz_" + std::to_string(trip) + ".dat";
}

Molit::TripPending* pending_of(Molit& m, int trip) {
  for (Molit::TripPending& p : m.trips_pending) {
    if (p.trip == trip) return &p;
  }
  return nullptr;
}

}  // namespace

TripWriter::TripWriter(MolitContext& d) : d_(d), lock_(d.molit.trip_mutex) {}

TripWriter::~TripWriter() {
  if (!done_) rollback();
}

std::string TripWriter::path(int trip) const {
  return trip_folder(d_) + "/" + trip_file_name(trip);
}

TripWriter::Touched* TripWriter::file(int n, bool create) {
  for (Touched& t : touched_) {
    if (t.trip == n && (t.fd || !create)) return &t;
  }
  for (auto it = touched_.begin(); it != touched_.end(); ++it) {
    if (it->trip == n) {  // seen missing while reading; now it is written
      touched_.erase(it);
      break;
    }
  }
  std::string p = path(n);
  // One open, never through a link: what is checked below is the file that is used. A file that
  // is not there is created exclusively, so it is known to be new.
  bool existed = true;
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    if (!create) {
      Touched missing;
      missing.trip = n;
      touched_.push_back(std::move(missing));
      return &touched_.back();
    }
    // The folder is made on first use, its entry synced in the spool's folder.
    if (d_.spool.configured() && !make_durable_folder(d_.syncs, trip_folder(d_))) return nullptr;
    fd = UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    existed = false;
  }
  if (!fd) return nullptr;
  struct stat st {};
  // Only a plain file of the daemon's own user is a trip file; another user's file in the shared
  // folder is neither read nor written.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return nullptr;
  }
  long long size = static_cast<long long>(st.st_size);
  long long whole = size - size % static_cast<long long>(kEventRecordSize);
  if (whole != size && ::ftruncate(fd.get(), whole) != 0) return nullptr;  // a torn last record
  Touched t;
  t.trip = n;
  t.fd = std::move(fd);
  t.existed = existed;
  t.size = whole;
  touched_.push_back(std::move(t));
  return &touched_.back();
}

int TripWriter::write_biz_message(const uint8_t* area, size_t count) {
  int last = 0;
  for (size_t at = 0; at + kEventRecordSize <= count; at += kEventRecordSize) {
    const uint8_t* r = area + at;
    int n = trip_number(r);
    Touched* t = file(n, true);
    if (t == nullptr) return -1;
    const long long place =
        static_cast<long long>(field<uint16_t>(r, unit::kIdx)) * kEventRecordSize;
    std::array<uint8_t, kEventRecordSize> old{};
    struct stat st {};
    if (::fstat(t->fd.get(), &st) != 0) return -1;
    const bool present = place + static_cast<long long>(kEventRecordSize) <= st.st_size;
    if (present && !read_whole(t->fd.get(), old.data(), old.size(), place)) return -1;
    t->written = true;  // synced before the acknowledgement, even when the bytes are there
    if (present && std::memcmp(old.data(), r, kEventRecordSize) == 0) {
      last = n;  // a repeat: the same bytes are there already
      continue;
    }
    t->changed = true;
    if (place == 0 && present) {
      // The first unit of another trip with the same number (a file left from an earlier day):
      // the file starts afresh, and what it held is not to be restored.
      if (::ftruncate(t->fd.get(), 0) != 0) return -1;
      t->size = 0;
      t->saved.clear();
    } else if (place < t->size) {
      bool kept = false;
      for (const auto& s : t->saved) kept = kept || s.first == place;
      if (!kept) t->saved.emplace_back(place, old);
    }
    if (!write_whole(t->fd.get(), r, kEventRecordSize, place)) return -1;
    last = n;
  }
  return last;
}

bool TripWriter::make_biz_message(const uint8_t* area, size_t count) {
  for (size_t at = 0; at + kEventRecordSize <= count; at += kEventRecordSize) {
    const uint8_t* r = area + at;
    int n = trip_number(r);
    std::vector<uint8_t> bytes;
    bool consumed = false;
    for (const Built& b : built_) consumed = consumed || (b.trip == n && b.read_file);
    Touched* t = nullptr;
    if (!consumed) {
      t = file(n, false);
      if (t == nullptr) return false;
      // Units already in a queued document are not reported again, unless new ones came since.
      const Molit::TripPending* p = pending_of(d_.molit, n);
      if (p != nullptr && !p->rewritten && !t->changed) t = nullptr;
    }
    if (t != nullptr && t->fd) {
      struct stat st {};
      if (::fstat(t->fd.get(), &st) != 0) return false;
      // Read a block at a time; only trip records are kept (holes read as records of no type).
      uint8_t buf[64 * kEventRecordSize];
      const off_t end = st.st_size - st.st_size % static_cast<off_t>(kEventRecordSize);
      for (off_t from = 0; from < end;) {
        size_t n_bytes = static_cast<size_t>(std::min<off_t>(sizeof buf, end - from));
        if (!read_whole(t->fd.get(), buf, n_bytes, from)) return false;
        for (size_t i = 0; i < n_bytes; i += kEventRecordSize) {
          const uint8_t type = buf[i + kRecordTypeOffset];
          if (type == kTripUnitType || type == kTripEndType) {
            bytes.insert(bytes.end(), buf + i, buf + i + kEventRecordSize);
          }
        }
        from += static_cast<off_t>(n_bytes);
      }
    }
    built_.push_back({n, t != nullptr});
    bytes.insert(bytes.end(), r, r + kEventRecordSize);
    documents_.push_back(trip_document(d_, n, bytes.data(), bytes.size()));
    if (documents_.back().empty()) return false;  // out of memory: refused, files kept
  }
  return true;
}

bool TripWriter::sync(bool entries) {
  bool created = false;
  for (const Touched& t : touched_) {
    if (!t.written) continue;
    if (d_.syncs.fdatasync(t.fd.get()) != 0) return false;
    created = created || !t.existed || entries;
  }
  if (!created) return true;
  // A new file's name is on the medium only once its folder is.
  return sync_folder(d_.syncs, trip_folder(d_));
}

void TripWriter::kept_units(int trip, uint64_t id) {
  if (id != 0) d_.molit.trip_unit_ids[trip].push_back(id);
}

void TripWriter::commit(uint64_t first_spool_id) {
  Molit& m = d_.molit;
  for (const Touched& t : touched_) {
    Molit::TripPending* p = t.changed ? pending_of(m, t.trip) : nullptr;
    if (p != nullptr) p->rewritten = true;
  }
  // Units kept so far go with the trip's next document: marked once it has left.
  auto take_units = [&m](int trip, Molit::TripPending& p) {
    auto it = m.trip_unit_ids.find(trip);
    if (it == m.trip_unit_ids.end()) return;
    p.unit_ids.insert(p.unit_ids.end(), it->second.begin(), it->second.end());
    m.trip_unit_ids.erase(it);
  };
  for (size_t i = 0; i < documents_.size(); ++i) {
    const std::string& doc = documents_[i];
    int n = built_[i].trip;
    gen_molit_message(d_, kTripReport, doc.data(), doc.size(), n,
                      first_spool_id == 0 ? 0 : first_spool_id + i);
    Molit::TripPending* p = pending_of(m, n);
    if (p == nullptr) {
      m.trips_pending.push_back({n, 0, false, {}});
      p = &m.trips_pending.back();
    }
    ++p->documents;
    if (built_[i].read_file) p->rewritten = false;  // what the file holds is in this document
    take_units(n, *p);
  }
  release();
}

void TripWriter::rollback() {
  for (Touched& t : touched_) {
    if (!t.fd) continue;
    if (!t.existed) {
      ::unlink(path(t.trip).c_str());
      continue;
    }
    for (const auto& s : t.saved) {
      if (!write_whole(t.fd.get(), s.second.data(), s.second.size(), s.first)) break;
    }
    if (::ftruncate(t.fd.get(), t.size) != 0) {
      // Nothing more can be done for this file; the message is refused all the same.
    }
  }
  release();
}

void TripWriter::release() {
  touched_.clear();
  documents_.clear();
  built_.clear();
  done_ = true;
  if (lock_.owns_lock()) lock_.unlock();
}

void trip_report_restored(MolitContext& d, int trip) {
  Molit& m = d.molit;
  std::lock_guard lock(m.trip_mutex);
  Molit::TripPending* p = pending_of(m, trip);
  if (p == nullptr) {
    m.trips_pending.push_back({trip, 0, false, {}});
    p = &m.trips_pending.back();
  }
  ++p->documents;
  auto it = m.trip_unit_ids.find(trip);
  if (it != m.trip_unit_ids.end()) {
    p->unit_ids.insert(p->unit_ids.end(), it->second.begin(), it->second.end());
    m.trip_unit_ids.erase(it);
  }
}

bool restore_trip_units(MolitContext& d, const std::vector<const spool::Replayed::Item*>& items) {
  // The folder is made here, so that a trip's first units need no sync of their own.
  if (d.spool.configured() && !make_durable_folder(d.syncs, trip_folder(d))) return false;
  if (items.empty()) return true;
  TripWriter w(d);
  for (const spool::Replayed::Item* item : items) {
    const std::vector<uint8_t>& b = item->bytes;
    if (b.size() < spool::kTripUnitsHead) continue;
    const size_t records = (b.size() - spool::kTripUnitsHead) / kEventRecordSize;
    if (w.write_biz_message(b.data() + spool::kTripUnitsHead, records * kEventRecordSize) < 0) {
      return false;  // put back as it was (the writer's rollback); the items stay
    }
  }
  if (!w.sync(true)) return false;
  w.commit();
  return true;
}

void trip_units_restored(MolitContext& d, int trip, uint64_t id) {
  std::lock_guard lock(d.molit.trip_mutex);
  d.molit.trip_unit_ids[trip].push_back(id);
}

void trip_report_left(MolitContext& d, int trip) {
  Molit& m = d.molit;
  std::lock_guard lock(m.trip_mutex);
  for (auto it = m.trips_pending.begin(); it != m.trips_pending.end(); ++it) {
    if (it->trip != trip) continue;
    if (it->documents > 0) --it->documents;
    if (it->documents > 0) return;
    // Its units have reached the authority in the documents: the spool need not keep them.
    for (uint64_t id : it->unit_ids) d.spool.delivered(id);
    // Removed for good: a file that came back after a power cut would add its units to the
    // document of the meter's repeat of the trip end.
    if (!it->rewritten) remove_durably(d.syncs, trip_folder(d), trip_file_name(trip));
    m.trips_pending.erase(it);
    return;
  }
}

}  // namespace appmeter
