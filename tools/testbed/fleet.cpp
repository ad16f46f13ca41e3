// The plausible fleet: member tables of the vehicle and fare replies, from which both the JSON
// texts and the bodies a daemon must make of them are written, and the two tariff tables.

#include "testbed/fleet.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace testbed {
namespace {

// One reply member that fills a slot of a body for the meter: text is copied left-aligned and
// padded with spaces; a number is written as zero-padded decimal of the slot's width.
struct Member {
  // Kept as a bare pointer and never copied, so a name must outlive the table; string literals do.
  const char* name;
  // Counted in bytes, not characters: a CP949 Hangul syllable takes two of them.
  size_t width;
  // Selects which of the two value fields counts; text() leaves number at 0, and number() leaves
  // text empty.
  bool is_text;
  std::string_view text;
  long number;
};

constexpr Member text(const char* name, size_t width, std::string_view value) {
  return {name, width, true, value, 0};
}
constexpr Member number(const char* name, size_t width, long value) {
  return {name, width, false, {}, value};
}

// Body of message 17: "car_version" (7 bytes at offset 0), then these, then 21 spaces.
const std::vector<Member>& vehicle_members() {
  // Built once, on the first call. The status reply and the expected message body both read this
  // one table, so a changed value shows up in both; the order matters only to the body, where it
  // fixes the offsets. The car number is 8 bytes long, so 12 spaces fill the rest of its slot. Its
  // literal is split because a hex escape would otherwise swallow the digits after it.
  static const std::vector<Member> members = {
      text("car_vin", 17, "KMHSIM00000000001"),
      text("car_type", 2, "01"),
      text("car_number", 20,
           "12\xB0\xA1"
           "1234"),  // CP949 Hangul GA between the digits
      text("company_regnum", 10, "1234567890"),
      text("company_name", 30, "\xC7\xD1\xBA\xFB\xC5\xC3\xBD\xC3"),  // CP949, a taxi company
      text("driver_id_1", 18, "123456789"),
      text("driver_id_2", 18, "987654321"),
      text("driver_id_3", 18, "555555555"),
      number("pulse_factor", 7, 637),
      number("speed_limit", 5, 110),
      number("wheel_factor", 5, 1000),
      text("unit_serial", 11, "10000000001"),
  };
  return members;
}

// Body of message 18: "fare_version" (7 bytes at offset 0), members 1 to 53, the vfare flag at
// offset 204, members 54 to 67, then 16 spaces.
const std::vector<Member>& fare_members() {
  // A lambda fills the table because parts of it come from loops; it runs once, at the first call.
  // The numbers at the line ends are positions counted from 1, while code that indexes the vector
  // counts from 0.
  static const std::vector<Member> members = [] {
    std::vector<Member> m = {
        text("fare_name", 20, FleetServer::kFareName),  // 1
        number("base_fare", 5, 4800),                   // 2
        number("base_distance", 5, 1600),               // 3
        number("distance_unit", 4, 131),                // 4
        number("time_unit", 4, 30),                     // 5
        number("unit_fare", 3, 100),                    // 6
        number("time_speed", 3, 15),                    // 7
        number("night_start", 2, 22),                   // 8
        number("night_end", 2, 4),                      // 9
        number("night_rate", 2, 20),                    // 10
        number("suburb_rate", 2, 20),                   // 11
    };
    static const char* const kRateNames[21] = {
        "rate_01", "rate_02", "rate_03", "rate_04", "rate_05", "rate_06", "rate_07",
        "rate_08", "rate_09", "rate_10", "rate_11", "rate_12", "rate_13", "rate_14",
        "rate_15", "rate_16", "rate_17", "rate_18", "rate_19", "rate_20", "rate_21"};
    // The values 7, 14, up to 147 all differ, so two swapped rates would change the body, and the
    // largest still fits three digits.
    for (int i = 0; i < 21; ++i) m.push_back(number(kRateNames[i], 3, 7L * (i + 1)));  // 12-32
    m.push_back(number("call_fare", 4, 1000));                                         // 33
    m.push_back(number("call_rate", 3, 0));                                            // 34
    m.push_back(number("holiday_rate", 2, 0));                                         // 35
    m.push_back(number("waiting_unit", 3, 30));                                        // 36
    m.push_back(number("premium_fare", 4, 7000));                                      // 37
    static const char* const kExtraNames[6] = {"extra_01", "extra_02", "extra_03",
                                               "extra_04", "extra_05", "extra_06"};
    // Values run 0, 10, up to 50; the zero one still fills its slot, as "000".
    for (int i = 0; i < 6; ++i) m.push_back(number(kExtraNames[i], 3, 10L * i));  // 38-43
    m.push_back(number("night_base_fare", 6, 5800));                              // 44
    m.push_back(number("night_base_distance", 4, 1600));                          // 45
    m.push_back(number("suburb_base_fare", 6, 5800));                             // 46
    m.push_back(number("suburb_base_distance", 4, 2000));                         // 47
    m.push_back(number("premium_base_fare", 6, 7000));                            // 48
    m.push_back(number("premium_base_distance", 4, 3000));                        // 49
    m.push_back(number("premium_distance_unit", 3, 151));                         // 50
    m.push_back(number("premium_time_unit", 3, 36));                              // 51
    m.push_back(number("max_fare", 6, 999000));                                   // 52
    m.push_back(number("min_fare", 6, 4800));                                     // 53
    m.push_back(text("vfare_name", 20, "\xBC\xAD\xBF\xEF\xB8\xF0\xB9\xFC"));      // 54, CP949
    // One value for each name below, in the same order; each is written five digits wide, so 151
    // becomes "00151".
    static const long kVfare[8] = {7000, 3000, 151, 36, 200, 0, 0, 0};
    static const char* const kVfareNames[8] = {"vfare_01", "vfare_02", "vfare_03", "vfare_04",
                                               "vfare_05", "vfare_06", "vfare_07", "vfare_08"};
    for (int i = 0; i < 8; ++i) m.push_back(number(kVfareNames[i], 5, kVfare[i]));  // 55-62
    m.push_back(number("vfare_rate", 3, 20));                                       // 63
    m.push_back(number("vfare_night_fare", 5, 8400));                               // 64
    m.push_back(number("vfare_suburb_fare", 5, 8400));                              // 65
    m.push_back(number("vfare_option_1", 3, 1));                                    // 66
    m.push_back(number("vfare_option_2", 3, 0));                                    // 67
    return m;
  }();
  return members;
}

// 7 bytes of version, 161 of members and 21 trailing spaces. A member added or widened in the
// table must be matched here.
constexpr size_t kVehicleBodySize = 189;
// 204 bytes up to the flag, 1 for the flag, 79 for members 54 to 67, and 16 trailing spaces.
constexpr size_t kFareBodySize = 300;
// The version's 7 bytes plus the 197 bytes of members 1 to 53. Changing a width among those
// members moves this offset.
constexpr size_t kVfareOffset = 204;
// Doubles as the 0-based index of member 54, the first one written after the flag.
constexpr size_t kMembersBeforeVfare = 53;

// Values go into the JSON without padding: a fare of 4800 is sent as 4800, while its five-byte
// slot in the body reads "04800". Turning one into the other is left to the daemon.
std::string json_value(const Member& m) {
  return m.is_text ? FleetServer::json_string(m.text) : std::to_string(m.number);
}

// Writes the member into the body at pos and returns the position after its slot.
size_t put(Bytes& body, size_t pos, const Member& m) {
  std::string slot;
  if (m.is_text) {
    // Text longer than the slot is cut at the width. Shorter text writes only its own bytes, and
    // the padding is the spaces the body was filled with beforehand.
    slot = std::string(m.text.substr(0, m.width));
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*ld", static_cast<int>(m.width), m.number);
    slot = buf;
    // The printf width is a minimum, so a number with too many digits would come out longer and
    // shift everything after it. For example, 1000 in a slot of width 3 throws here.
    if (slot.size() != m.width) throw std::logic_error(std::string("too wide: ") + m.name);
  }
  std::copy(slot.begin(), slot.end(), body.begin() + static_cast<long>(pos));
  return pos + m.width;
}

void put_text(Bytes& body, size_t pos, std::string_view s) {
  std::copy(s.begin(), s.end(), body.begin() + static_cast<long>(pos));
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Appends in table order after whatever is already there. Values are turned into JSON text here,
// as json_object() expects them.
void add(Members& out, const std::vector<Member>& members) {
  for (const Member& m : members) out.emplace_back(m.name, json_value(m));
}

std::string quoted(std::string_view s) {
  return FleetServer::json_string(s);
}

}  // namespace

std::string FleetServer::json_string(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the control-character test
    // below and be escaped. Unsigned, the CP949 bytes reach the reply unchanged.
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Bytes are written as decimal numbers: 2, 3 and 35 become [2,3,35]. No bytes give [].
std::string FleetServer::json_byte_list(const Bytes& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string FleetServer::json_object(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ",";
    // Only the name is quoted and escaped here. The value is pasted in as it is, so it must
    // already be JSON: strings go through quoted() first, numbers and arrays do not.
    out += json_string(members[i].first) + ":" + members[i].second;
  }
  return out + "}";
}

std::string FleetServer::default_status_reply(const std::string& mdn) {
  return status_reply(mdn, {}, {}, false);
}

std::string FleetServer::status_reply(const std::string& mdn, std::string_view fw_version,
                                      std::string_view fw_release, bool logfile_upload) {
  // The version alone decides whether firmware is offered. Without an offer the release argument
  // is ignored, and the reply carries the fixed pair AM1000 and 2307180 beside an "N".
  const bool offer = !fw_version.empty();
  Members m = {
      {"mdn", quoted(mdn)},
      {"firmware_update", quoted(offer ? "Y" : "N")},
      {"firmware_version", quoted(offer ? fw_version : "AM1000")},
      {"firmware_release", quoted(offer ? fw_release : "2307180")},
      {"fare_update", quoted("Y")},
      {"fare_version", quoted(kFareVersion)},
      {"fare_name", quoted(kFareName)},
      {"vfare_use", quoted(kVfareUse)},
      {"logfile_upload", quoted(logfile_upload ? "Y" : "N")},
      {"city_update", quoted("Y")},
      {"city_version", quoted(kCityVersion)},
      {"city_name", quoted(kCityName)},
      {"toll_id", std::to_string(kTollId)},
      {"toll_version", quoted(kTollVersion)},
      {"car_update", quoted("Y")},
      {"car_version", quoted(kCarVersion)},
  };
  add(m, vehicle_members());
  return json_object(m);
}

std::string FleetServer::firmware_path(std::string_view version, std::string_view release) {
  return std::string(kFirmwarePrefix) + std::string(version) + "_" + std::string(release) + ".zip";
}

std::string FleetServer::signature_path(std::string_view version, std::string_view release) {
  // The setters that drop an old offer build this name themselves by adding ".sig" to the archive
  // path, so a change of suffix has to be made there too.
  return firmware_path(version, release) + ".sig";
}

// Undoes the name part of firmware_path(): "AM1000_2307180.zip" gives "AM1000" and "2307180". Pass
// the bare file name, because kFirmwarePrefix is not stripped here.
std::optional<std::pair<std::string, std::string>> FleetServer::firmware_name_parts(
    std::string_view file_name) {
  constexpr std::string_view kSuffix = ".zip";
  // A name that is nothing but ".zip" is refused too, as is a signature's name, which ends in
  // ".sig".
  if (file_name.size() <= kSuffix.size() ||
      file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  // The first underscore splits the name, so a release may contain further ones but a version may
  // not: "A_B_1.zip" gives "A" and "B_1".
  size_t cut = stem.find('_');
  // Refuses a missing underscore, an empty version ("_1.zip") and an empty release ("A_.zip").
  if (cut == std::string_view::npos || cut == 0 || cut + 1 == stem.size()) return std::nullopt;
  return std::make_pair(std::string(stem.substr(0, cut)), std::string(stem.substr(cut + 1)));
}

std::string FleetServer::default_fare_reply(const std::string& mdn) {
  // The vfare flag is listed here because it is not in the member table; in the body it sits
  // between members 53 and 54.
  Members m = {
      {"mdn", quoted(mdn)},
      {"fare_update", quoted("Y")},
      {"vfare_use", quoted(kVfareUse)},
      {"fare_version", quoted(kFareVersion)},
  };
  add(m, fare_members());
  return json_object(m);
}

std::string FleetServer::default_city_reply(const std::string& mdn) {
  return json_object({
      {"mdn", quoted(mdn)},
      {"city_update", quoted("Y")},
      {"city_version", quoted(kCityVersion)},
      {"city_name", quoted(kCityName)},
      // Entry 0 is the table's size, entry 1 the table itself.
      {"city_data",
       "[" + std::to_string(kCityTableSize) + "," + json_byte_list(default_city_table()) + "]"},
  });
}

std::string FleetServer::default_toll_reply(const std::string& mdn) {
  return json_object({
      {"mdn", quoted(mdn)},
      {"toll_id", std::to_string(kTollId)},
      {"toll_version", quoted(kTollVersion)},
      {"toll_data",
       "[" + std::to_string(kTollTableSize) + "," + json_byte_list(default_toll_table()) + "]"},
  });
}

std::string FleetServer::default_employee_reply() {
  return json_object({{"result", quoted("ok")}, {"driver_id", quoted(kDriverId)}});
}

std::string FleetServer::default_result_reply() {
  return json_object({{"result", quoted("ok")}});
}

Bytes FleetServer::default_vehicle_body() {
  // Starting from spaces supplies both the padding of short texts and the 21 bytes left over at
  // the end.
  Bytes body(kVehicleBodySize, ' ');
  put_text(body, 0, kCarVersion);
  size_t pos = kCarVersion.size();
  for (const Member& m : vehicle_members()) pos = put(body, pos, m);
  return body;
}

Bytes FleetServer::default_fare_body() {
  Bytes body(kFareBodySize, ' ');
  put_text(body, 0, kFareVersion);
  size_t pos = kFareVersion.size();
  const std::vector<Member>& members = fare_members();
  for (size_t i = 0; i < members.size(); ++i) {
    // Reached with pos at 204, where the flag's single byte goes; member 54 then starts at 205.
    if (i == kMembersBeforeVfare) {
      body[kVfareOffset] = static_cast<uint8_t>(kVfareUse[0]);
      pos = kVfareOffset + 1;
    }
    pos = put(body, pos, members[i]);
  }
  return body;
}

// Every byte value occurs, STX, ETX and '#' among them, in an order that is not a plain count.
Bytes FleetServer::default_city_table() {
  Bytes t(kCityTableSize);
  // As 37 is odd, 256 consecutive entries of i * 37 take each byte value once. Adding i >> 8
  // shifts each further run of 256 by one, so it does not repeat the one before: entry 0 is 0,
  // entry 256 is 1.
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
  return t;
}

Bytes FleetServer::default_toll_table() {
  Bytes t(kTollTableSize);
  // Starts 5, 16, 27 and wraps at 256, so entry 23 is 2 (253 + 5 = 258). The pattern repeats every
  // 256 entries.
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 11 + 5);
  return t;
}

FleetServer::FleetServer(std::string mdn, std::string host, int port)
    : Service(std::move(host), port), mdn_(std::move(mdn)) {
  // Has to come after mdn_ is set, since the replies carry it.
  serve_defaults();
}

std::string FleetServer::status_reply() const {
  std::lock_guard lk(mutex_);
  return status_reply(mdn_, fw_version_, fw_release_, logfile_upload_);
}

// Replaces any earlier offer. An empty version amounts to no offer, and an empty signature means
// that no signature route is set.
void FleetServer::offer_firmware(std::string version, std::string release, Bytes zip,
                                 Bytes signature) {
  std::string old_path;
  {
    std::lock_guard lk(mutex_);
    // The old path must be worked out before the fields are overwritten, or the routes of the
    // previous offer could no longer be found.
    if (!fw_version_.empty()) old_path = firmware_path(fw_version_, fw_release_);
    fw_version_ = std::move(version);
    fw_release_ = std::move(release);
    fw_zip_ = std::move(zip);
    fw_sig_ = std::move(signature);
  }
  if (!old_path.empty()) {
    clear_route(old_path);
    // Cleared even if the same version is offered again, so that an earlier signature does not
    // linger beside a new archive that has none.
    clear_route(old_path + ".sig");
  }
  serve_defaults();
}

void FleetServer::withdraw_firmware() {
  std::string old_path;
  {
    std::lock_guard lk(mutex_);
    // With nothing on offer the path stays empty and no route is touched; the replies are simply
    // set again.
    if (!fw_version_.empty()) old_path = firmware_path(fw_version_, fw_release_);
    fw_version_.clear();
    fw_release_.clear();
    fw_zip_.clear();
    fw_sig_.clear();
  }
  if (!old_path.empty()) {
    clear_route(old_path);
    clear_route(old_path + ".sig");
  }
  serve_defaults();
}

void FleetServer::set_logfile_upload(bool on) {
  {
    // The lock ends with this block because serve_defaults() takes mutex_ itself.
    std::lock_guard lk(mutex_);
    logfile_upload_ = on;
  }
  serve_defaults();
}

// Brings the routes in line with the current state, so each setter calls it after its change. It
// only adds or replaces routes; those of a dropped offer must be cleared by the caller.
void FleetServer::serve_defaults() {
  auto json = [](std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  };
  {
    // Held while names and contents are read, so the archive and signature routes cannot mix two
    // offers.
    std::lock_guard lk(mutex_);
    if (!fw_version_.empty()) {
      Reply archive;
      archive.body.assign(fw_zip_.begin(), fw_zip_.end());
      archive.content_type = "application/zip";
      set_reply(firmware_path(fw_version_, fw_release_), std::move(archive));
      if (!fw_sig_.empty()) {
        Reply sig;
        sig.body.assign(fw_sig_.begin(), fw_sig_.end());
        sig.content_type = "application/octet-stream";
        set_reply(signature_path(fw_version_, fw_release_), std::move(sig));
      }
    }
  }
  // Set after the archive and signature routes, so a daemon that reads of new firmware in this
  // reply can already fetch it. status_reply() locks mutex_ itself, hence the call outside the
  // block above.
  set_reply(std::string(kStatusPath), json(status_reply()));
  set_reply(std::string(kFarePath), json(default_fare_reply(mdn_)));
  set_reply(std::string(kCityPath), json(default_city_reply(mdn_)));
  set_reply(std::string(kTollPath), json(default_toll_reply(mdn_)));
  set_reply(std::string(kEmployeePath), json(default_employee_reply()));
  set_reply(std::string(kErrorPath), json(default_result_reply()));
  set_reply(std::string(kLogfilePath), json(default_result_reply()));
}

}  // namespace testbed
