// Signed firmware releases, end to end: the daemon as a process with the real wget and unzip, a
// stand-in firmware server on loopback serving the archive and its detached signature, the
// simulated meter on a pseudo-terminal, and keys and signatures made by the openssl program as
// docs/board.md says. Each case: what the meter is told, what the status file says, what is left
// in temp_dir, and what was asked of the firmware server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/health.h"
#include "daemon_process.h"
#include "metersim/metersim.h"
#include "signing.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::SigningKey;
using test_support::write_file;

constexpr char kVersion[] = "AM1000";
constexpr char kRelease[] = "2307190";  // newer than metersim's 2307180
constexpr char kStem[] = "AM1000_2307190";

// What the firmware server serves beside the archive.
enum class Sig {
  kSigners,       // the signer's signature of the archive as signed
  kOtherArchive,  // the signer's signature of another release's archive
  kOtherSigner,   // another key's signature of the archive
  kMissing,       // none: 404
  kEmpty,         // 200 with an empty body
  kGarbage,       // 200 with 64 bytes that are no signature
};

struct Case {
  const char* name;
  bool daemon_has_key;
  SigningKey::Kind kind;
  bool archive_changed_after_signing;
  Sig sig;
  // Expected:
  bool taken;
  const char* reason;  // in the status file when refused
};

const Case kCases[] = {
    {"SignedEd25519AndGood", true, SigningKey::Kind::kEd25519, false, Sig::kSigners, true, ""},
    {"SignedP256AndGood", true, SigningKey::Kind::kP256, false, Sig::kSigners, true, ""},
    {"ArchiveChangedAfterSigning", true, SigningKey::Kind::kEd25519, true, Sig::kSigners, false,
     "bad signature"},
    {"SignatureOfAnotherArchive", true, SigningKey::Kind::kEd25519, false, Sig::kOtherArchive,
     false, "bad signature"},
    {"SignatureMissing404", true, SigningKey::Kind::kEd25519, false, Sig::kMissing, false,
     "no signature"},
    {"SignatureEmpty", true, SigningKey::Kind::kEd25519, false, Sig::kEmpty, false, "no signature"},
    {"SignatureGarbage", true, SigningKey::Kind::kP256, false, Sig::kGarbage, false,
     "bad signature"},
    {"KeyOfAnotherSigner", true, SigningKey::Kind::kEd25519, false, Sig::kOtherSigner, false,
     "bad signature"},
    {"NoKeyConfigured", false, SigningKey::Kind::kEd25519, false, Sig::kSigners, true, ""},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::string image_bytes(char salt) {
  std::string image(7000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + salt);
  return image;
}

// A release archive <stem>.zip in `dir`, holding <stem>.bin with `image`, made by zip.
fs::path make_archive(const fs::path& dir, const std::string& stem, const std::string& image) {
  fs::create_directories(dir);
  write_file(dir / (stem + ".bin"), image);
  std::string cmd = "cd '" + dir.string() + "' && rm -f '" + stem + ".zip' && zip -q '" + stem +
                    ".zip' '" + stem + ".bin'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir / (stem + ".zip");
}

metersim::Bytes bytes(const std::string& s) {
  return metersim::Bytes(s.begin(), s.end());
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The status file once it shows `key` with `value` (the daemon rewrites it within a second of a
// refusal), or as it last was.
std::map<std::string, std::string> status_when(const fs::path& file, const std::string& key,
                                               const std::string& value) {
  std::map<std::string, std::string> m;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    m = appmeter::parse_status(read_file(file));
    if (m[key] == value) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return m;
}

class SignedFirmware : public ::testing::TestWithParam<Case> {
 protected:
  // Serves the release as the case says, with the signature kind `sig`.
  void serve(const Case& c) {
    SigningKey signer(dir_.path(), "signer", c.kind);
    daemon_key_ = signer.public_key();
    const std::string image = image_bytes(0);
    fs::path archive = make_archive(dir_ / "release", kStem, image);
    std::string signature = signer.sign(archive);
    if (c.archive_changed_after_signing) {
      std::string changed = image;
      changed[3500] ^= 0x20;  // a valid archive still: only the signature tells
      archive = make_archive(dir_ / "release", kStem, changed);
    }
    switch (c.sig) {
      case Sig::kSigners:
        break;
      case Sig::kOtherArchive:
        signature = signer.sign(make_archive(dir_ / "older", "AM1000_2307185", image_bytes(1)));
        break;
      case Sig::kOtherSigner:
        signature = SigningKey(dir_.path(), "other", c.kind).sign(archive);
        break;
      case Sig::kMissing:
      case Sig::kEmpty:
        signature.clear();
        break;
      case Sig::kGarbage:
        signature = std::string(64, '\x5a');
        break;
    }
    served_image_ = read_file(dir_ / "release" / (std::string(kStem) + ".bin"));
    fleet_.offer_firmware(kVersion, kRelease, bytes(read_file(archive)), bytes(signature));
    if (c.sig == Sig::kEmpty) {
      fleet_.set_reply(testbed::FleetServer::signature_path(kVersion, kRelease),
                       testbed::Reply{200, "", "application/octet-stream"});
    }
  }

  void start(bool with_key) {
    fs::create_directories(temp_dir());
    write_file(dir_ / "phone_number", "01212345678");
    std::map<std::string, std::string> keys = {
        {"serial_device", meter_.slave_path()},      {"app_server_base", fleet_.base_url()},
        {"firmware_server_base", fleet_.base_url()}, {"temp_dir", temp_dir().string()},
        {"wget_program", "/usr/bin/wget"},           {"unzip_program", "/usr/bin/unzip"}};
    if (with_key) keys["firmware_public_key"] = daemon_key_.string();
    write_file(dir_ / "appmeterd.conf", test_support::test_config(dir_.path(), keys));
    daemon_.emplace(dir_ / "appmeterd.conf");
  }

  fs::path temp_dir() const { return dir_ / "tmp"; }
  size_t requests_for(const std::string& path) const { return fleet_.requests(path).size(); }

  test_support::TempDir dir_;
  metersim::Meter meter_;
  testbed::FleetServer fleet_;
  fs::path daemon_key_;
  std::string served_image_;
  std::optional<test_support::DaemonProcess> daemon_;
};

TEST_P(SignedFirmware, TakenOnlyWhenTheSignatureVerifies) {
  const Case& c = GetParam();
  serve(c);
  start(c.daemon_has_key);
  metersim::ScenarioOptions options;
  metersim::ScenarioResult r =
      metersim::find_scenario(c.taken ? "firmware" : "update")->run(meter_, options);
  ASSERT_TRUE(r.ok) << r.line << "\n" << daemon_->output();

  // What the meter is told.
  if (c.taken) {
    auto got = meter_.file_from_daemon();
    ASSERT_TRUE(got && got->complete);
    EXPECT_EQ(got->name, std::string(kStem) + ".bin");
    EXPECT_TRUE(std::string(got->data.begin(), got->data.end()) == served_image_);
    EXPECT_EQ(meter_.status().fw_release, kRelease);
  } else {
    // Nothing announced; the update phase went on as when no firmware is offered, to 20.
    EXPECT_TRUE(meter_.received("14").empty());
    EXPECT_FALSE(meter_.file_from_daemon().has_value());
    EXPECT_EQ(meter_.status().fw_release, "2307180");
    EXPECT_FALSE(meter_.received("18").empty());
    EXPECT_FALSE(meter_.received("20").empty());
  }

  // What the status file says.
  auto status = status_when(dir_ / "status", "firmware_refused", c.taken ? "0" : "1");
  EXPECT_EQ(status["firmware_refused"], c.taken ? "0" : "1");
  EXPECT_EQ(status["firmware_refused_release"], c.taken ? "none" : kStem);
  EXPECT_EQ(status["firmware_refused_reason"], c.taken ? "none" : c.reason);

  // What is left in temp_dir: the image being the meter's, or nothing at all.
  std::set<std::string> left = files_in(temp_dir());
  if (c.taken) {
    EXPECT_EQ(left, std::set<std::string>{std::string(kStem) + ".bin"});
  } else {
    EXPECT_TRUE(left.empty()) << *left.begin();
  }

  // What the firmware server was asked: the archive once, its signature once (never without a
  // key), and the same release not again during the update phase.
  EXPECT_EQ(requests_for(testbed::FleetServer::firmware_path(kVersion, kRelease)), 1u);
  EXPECT_EQ(requests_for(testbed::FleetServer::signature_path(kVersion, kRelease)),
            c.daemon_has_key ? 1u : 0u);
  for (const testbed::Request& req : fleet_.requests()) {
    EXPECT_TRUE(c.daemon_has_key || !req.path.ends_with(".sig")) << req.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SignedFirmware, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// A refused release is not remembered for ever: the next status query fetches it again (a
// signature published late is then taken), and it is counted again.
TEST_F(SignedFirmware, ARefusedReleaseIsFetchedAgainAtTheNextStatusQuery) {
  serve({"", true, SigningKey::Kind::kEd25519, false, Sig::kMissing, false, ""});
  start(true);
  metersim::ScenarioOptions options;
  metersim::ScenarioResult r = metersim::find_scenario("update")->run(meter_, options);
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(status_when(dir_ / "status", "firmware_refused", "1")["firmware_refused"], "1");
  const std::string archive_path = testbed::FleetServer::firmware_path(kVersion, kRelease);
  EXPECT_EQ(requests_for(archive_path), 1u);

  meter_.send("58", metersim::status_message_data(meter_.status()));
  auto status = status_when(dir_ / "status", "firmware_refused", "2");
  EXPECT_EQ(status["firmware_refused"], "2");
  EXPECT_EQ(status["firmware_refused_reason"], "no signature");
  EXPECT_EQ(requests_for(archive_path), 2u);
  EXPECT_EQ(requests_for(testbed::FleetServer::signature_path(kVersion, kRelease)), 2u);
  EXPECT_TRUE(meter_.received("14").empty());
  EXPECT_TRUE(files_in(temp_dir()).empty());
}

// A key the daemon cannot read stops it at start-up: one line naming the file, the line and the
// key, exit status 2, before the banner and before anything is opened.
TEST(SignedFirmwareKey, AnUnreadableKeyEndsTheDaemonWithStatus2) {
  test_support::TempDir dir;
  std::string path = (dir / "appmeterd.conf").string();
  write_file(path, test_support::test_config(
                       dir.path(), {{"firmware_public_key", (dir / "missing.pem").string()}}));
  test_support::DaemonProcess daemon(path);
  EXPECT_EQ(daemon.wait_exit(10s), 2);
  std::string out = daemon.output();
  EXPECT_NE(out.find(path + ":"), std::string::npos) << out;
  EXPECT_NE(out.find(": firmware_public_key: cannot read the key file: No such file or directory"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Starting"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
