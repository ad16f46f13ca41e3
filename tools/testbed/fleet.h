// The fleet app server stand-in: the seven paths the daemon uses, each answering by default as a
// plausible fleet would for one vehicle, and each replaceable through the Service calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testbed/service.h"

namespace testbed {

using Bytes = std::vector<uint8_t>;

// The plausible fleet, for a meter that reports older versions of everything (metersim's
// defaults, version "0000001"):
//   /queryappmeter     no firmware update, no log upload; fare, city and toll updates announced;
//                      newer vehicle data: "car_version" followed by the 12 members of the
//                      vehicle body, in document order
//   /queryfareinfo     the fare table: "fare_version" followed by the 67 members of the fare
//                      body in document order (member 1 is named "fare_name", member 54 is text)
//   /querycityinfo     a city table of 8192 bytes (three blocks of 3072, 3072 and 2048)
//   /querytollinfo     a toll table of 1500 bytes (one block)
//   /queryemployeeinfo the driver id "123456789"
//   /errorInfo, /logfile  {"result":"ok"}
// On request it also offers a firmware archive (offer_firmware(): the status reply says so and
// the archive, with its signature if one is given, is served under /update/) and asks for the
// meter's log file (set_logfile_upload()). Texts bound for the meter are ASCII or CP949 bytes (raw
// in the JSON strings); every number fits its slot and none is negative. The tables hold every byte
// value, STX, ETX and '#' included, so their blocks need escaping.
class FleetServer : public Service {
 public:
  static constexpr std::string_view kStatusPath = "/queryappmeter";
  static constexpr std::string_view kFarePath = "/queryfareinfo";
  static constexpr std::string_view kCityPath = "/querycityinfo";
  static constexpr std::string_view kTollPath = "/querytollinfo";
  static constexpr std::string_view kEmployeePath = "/queryemployeeinfo";
  static constexpr std::string_view kErrorPath = "/errorInfo";
  static constexpr std::string_view kLogfilePath = "/logfile";
  // Firmware archives are served under this prefix, by their file name.
  static constexpr std::string_view kFirmwarePrefix = "/update/";

  static constexpr std::string_view kDefaultMdn = "01212345678";
  // What the default replies announce.
  static constexpr std::string_view kCarVersion = "2307010";
  static constexpr std::string_view kFareVersion = "2307010";
  static constexpr std::string_view kFareName = "\xBC\xAD\xBF\xEF\xC1\xDF\xC7\xFC";  // CP949
  static constexpr std::string_view kVfareUse = "N";
  static constexpr std::string_view kCityVersion = "2307010";
  static constexpr std::string_view kCityName =
      "\xBC\xAD\xBF\xEF\xC6\xAF\xBA\xB0\xBD\xC3";  // CP949, 10 bytes
  static constexpr int kTollId = 2;
  static constexpr std::string_view kTollVersion = "2307010";
  static constexpr std::string_view kDriverId = "123456789";
  static constexpr size_t kCityTableSize = 8192;
  static constexpr size_t kTollTableSize = 1500;

  // Serves the default replies for the vehicle whose phone number is `mdn`.
  ~FleetServer() override { close(); }
  explicit FleetServer(std::string mdn = std::string(kDefaultMdn), std::string host = "127.0.0.1",
                       int port = 0);

  const std::string& mdn() const { return mdn_; }
  // Sets the standing default reply of every path again (queued replies stay queued). The
  // firmware offer and the log-upload flag stay as they were set.
  void serve_defaults();

  // Offers firmware `version` (the line) at `release`: the status reply says
  // "firmware_update":"Y" with this "firmware_version" and "firmware_release" (its members keep
  // their places), and the archive's bytes are served at firmware_path(version, release) as
  // application/zip. A non-empty `signature` is served as the archive's detached signature at
  // signature_path(version, release), application/octet-stream; without one that path answers
  // 404, as for a release published unsigned. Replaces an earlier offer and its signature.
  void offer_firmware(std::string version, std::string release, Bytes zip, Bytes signature = {});
  // Back to no firmware offer: the default status members, the archive's path answers 404.
  void withdraw_firmware();
  // The status reply's "logfile_upload": "Y" when on, "N" (the default) when off.
  void set_logfile_upload(bool on);
  // The standing status reply as the offer and the flag make it.
  std::string status_reply() const;

  // "/update/<version>_<release>.zip".
  static std::string firmware_path(std::string_view version, std::string_view release);
  // The archive's path plus ".sig".
  static std::string signature_path(std::string_view version, std::string_view release);
  // The version and release of an archive named "<version>_<release>.zip": the version is the
  // part before the first '_', the release the rest before ".zip"; nothing when the name is not
  // of that form (no '_', no ".zip", or an empty part).
  static std::optional<std::pair<std::string, std::string>> firmware_name_parts(
      std::string_view file_name);

  // The default reply bodies.
  static std::string default_status_reply(const std::string& mdn);
  // The status reply with a firmware offer (empty version: none) and the log-upload flag.
  static std::string status_reply(const std::string& mdn, std::string_view fw_version,
                                  std::string_view fw_release, bool logfile_upload);
  static std::string default_fare_reply(const std::string& mdn);
  static std::string default_city_reply(const std::string& mdn);
  static std::string default_toll_reply(const std::string& mdn);
  static std::string default_employee_reply();
  static std::string default_result_reply();  // /errorInfo and /logfile

  // What a daemon sends the meter for the default replies, worked out from the same member
  // tables: the 189-byte body of message 17, the 300-byte body of message 18, and the city and
  // toll tables (unescaped) of messages 19 and 24.
  static Bytes default_vehicle_body();
  static Bytes default_fare_body();
  static Bytes default_city_table();
  static Bytes default_toll_table();

  // A reply object with the given members in order: each value is a JSON text already (a quoted
  // string, a number, a list), written as it stands.
  static std::string json_object(const std::vector<std::pair<std::string, std::string>>& members);
  // A JSON string of these bytes: '"', '\\' and bytes below 0x20 escaped, every other byte
  // (CP949 included) as it is.
  static std::string json_string(std::string_view bytes);
  // A JSON list of the byte values, e.g. "[1,2,255]".
  static std::string json_byte_list(const Bytes& bytes);

 private:
  std::string mdn_;
  mutable std::mutex mutex_;             // guards the offer and the flag
  std::string fw_version_, fw_release_;  // empty: no offer
  Bytes fw_zip_;
  Bytes fw_sig_;  // empty: none served
  bool logfile_upload_ = false;
};

}  // namespace testbed
