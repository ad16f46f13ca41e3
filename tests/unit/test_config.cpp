// The configuration file: accepted forms, defaults, and one clear line for every kind of error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/config.h"
#include "daemon_process.h"
#include "signing.h"
#include "test_support.h"

namespace appmeter {
namespace {

using test_support::TempDir;
using test_support::test_config;
using test_support::write_file;

// Feeds small configuration files to load_config and checks either the resulting Config fields or
// the error text. Each test starts from a complete file built by test_config, changes a few keys
// through a map of overrides, writes the result into a fresh TempDir and loads it. Successful
// loads are checked for defaults and completed addresses, refused ones for an error that names the
// cause. Tables of cases drive most tests, and every row loads into its own Config, so nothing
// carries over from one row to the next.
TEST(Config, ValidFileWithDefaultsAndNormalisedBases) {
  TempDir dir;
  // An empty override leaves the key out of the file, so the last three entries exercise defaults
  // rather than empty values.
  write_file(dir / "a.conf", test_config(dir.path(), {{"app_server_base", "http://fleet.example"},
                                                      {"firmware_server_base", "http://fw:81"},
                                                      {"log_ftp_url", "ftp://logs/"},
                                                      {"drive_event_api_base", "http://de"},
                                                      {"serial_device", ""},
                                                      {"reboot_program", ""},
                                                      {"ca_file", ""}}));
  Config c;
  std::string error;
  ASSERT_TRUE(load_config((dir / "a.conf").string(), c, error)) << error;
  EXPECT_EQ(c.app_server_base, "http://fleet.example:33030");
  EXPECT_EQ(c.firmware_server_base, "http://fw:81");
  EXPECT_EQ(c.log_ftp_url, "ftp://logs:2102/");
  EXPECT_EQ(c.drive_event_api_base, "http://de:8080");
  EXPECT_EQ(c.serial_device, "/dev/ttyHSL6");
  EXPECT_EQ(c.reboot_program, "reboot");
  EXPECT_EQ(c.ca_file, "");
  EXPECT_EQ(c.log_ftp_password, "Secret-1234");
  EXPECT_EQ(c.spool_max_kib, 8192u);
}

// The accepted range is 64 to 1048576 inclusive, tested at both ends and one step outside each.
TEST(Config, SpoolFolderDefaultsToHomeAndItsBoundIsChecked) {
  struct Case {
    const char* legend;
    std::map<std::string, std::string> keys;
    bool ok;
    std::string dir;  // relative to home_dir "/h"; "" when refused
    uint32_t kib;
  } cases[] = {
      {"defaults: spool inside home_dir", {}, true, "/h/spool", 8192},
      {"a folder of its own", {{"spool_dir", "/data/spool"}}, true, "/data/spool", 8192},
      {"the smallest bound", {{"spool_max_kib", "64"}}, true, "/h/spool", 64},
      {"the largest bound", {{"spool_max_kib", "1048576"}}, true, "/h/spool", 1048576},
      {"below the smallest", {{"spool_max_kib", "63"}}, false, "", 0},
      {"above the largest", {{"spool_max_kib", "1048577"}}, false, "", 0},
      {"not a number", {{"spool_max_kib", "8M"}}, false, "", 0},
      {"a sign", {{"spool_max_kib", "+100"}}, false, "", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The row is const, so its keys are copied before home_dir is added.
    auto keys = c.keys;
    keys["home_dir"] = "/h";
    write_file(dir / "a.conf", test_config(dir.path(), keys));
    Config cfg;
    std::string error;
    // A wrong verdict ends the whole test here, because the checks below depend on it.
    ASSERT_EQ(load_config((dir / "a.conf").string(), cfg, error), c.ok) << c.legend << error;
    if (!c.ok) {
      // Out-of-range numbers and malformed text share this one message.
      EXPECT_NE(error.find("spool_max_kib: expected"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(cfg.spool_dir, c.dir) << c.legend;
    EXPECT_EQ(cfg.spool_max_kib, c.kib) << c.legend;
  }
}

TEST(Config, EachKindOfErrorNamesFileLineAndKey) {
  struct Case {
    const char* legend;
    std::string lines;  // put after a comment line, ahead of a complete file; "" = no file
    std::string key;    // dropped from the complete file so that only `lines` give it
    std::string expected;
  } cases[] = {
      {"missing file", "", "", ":0: cannot open"},
      {"unknown key", "colour = blue\n", "", ":2: colour: unknown key"},
      {"malformed value", "appmeter_id = 12345\n", "appmeter_id", ":2: appmeter_id: expected"},
      {"trailing slash", "app_server_base = http://a/\n", "app_server_base",
       ":2: app_server_base: expected"},
      {"bad port", "drive_event_api_base = http://a:99999\n", "drive_event_api_base",
       ":2: drive_event_api_base: expected"},
      {"wrong scheme", "log_ftp_url = http://a/\n", "log_ftp_url", ":2: log_ftp_url: expected"},
      {"no equals sign", "just words\n", "", ":2: malformed line"},
      {"section header", "[daemon]\n", "", ":2: sections are not used"},
      {"key given twice", "temp_dir = /a\ntemp_dir = /b\n", "temp_dir", ":3: temp_dir: given"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = (dir / "appmeterd.conf").string();
    if (!c.lines.empty()) {
      // Removing the key under test leaves the inserted lines as its only source; otherwise the
      // complete file would give it again.
      std::string rest = test_config(dir.path(), {{c.key, ""}});
      write_file(path, "# header\n" + c.lines + rest);
    }
    Config cfg;
    std::string error;
    EXPECT_FALSE(load_config(path, cfg, error)) << c.legend;
    // Searching backwards from position 0 can match only at the start, so this requires the path
    // to be a prefix.
    EXPECT_EQ(error.rfind(path, 0), 0u) << c.legend << ": " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.legend << ": " << error;
    // Even a trailing newline is refused.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.legend;
  }
}

// A missing key has no line of its own, so only its name and the reason are checked.
TEST(Config, MissingRequiredKeyIsNamed) {
  TempDir dir;
  write_file(dir / "a.conf", test_config(dir.path(), {{"authority_host", ""}}));
  Config c;
  std::string error;
  EXPECT_FALSE(load_config((dir / "a.conf").string(), c, error));
  EXPECT_NE(error.find("authority_host: required key is missing"), std::string::npos) << error;
}

// The firmware signing key is read and checked at start-up: a key the daemon could not use is a
// configuration error on the key's own line, never a refusal of every release later.
TEST(Config, FirmwarePublicKeyIsReadAndCheckedAtStartUp) {
  TempDir dir;
  test_support::SigningKey ed(dir.path(), "ed", test_support::SigningKey::Kind::kEd25519);
  test_support::SigningKey p256(dir.path(), "p256", test_support::SigningKey::Kind::kP256);
  test_support::SigningKey rsa(dir.path(), "rsa", test_support::SigningKey::Kind::kRsa);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "garbage.pem",
             "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
  struct Case {
    const char* legend;
    std::string value;
    std::string error;  // "" when accepted
  } cases[] = {
      {"an Ed25519 public key", ed.public_key().string(), ""},
      {"an ECDSA P-256 public key", p256.public_key().string(), ""},
      {"none", "", ""},
      {"no such file", (dir / "missing.pem").string(),
       ":2: firmware_public_key: cannot read the key file: No such file or directory"},
      {"a folder", dir.path().string(),
       ":2: firmware_public_key: cannot read the key file: not a regular file"},
      {"a FIFO, never waited on", (dir / "fifo").string(),
       ":2: firmware_public_key: cannot read the key file: not a regular file"},
      {"the private key", ed.private_key().string(),
       ":2: firmware_public_key: the key file is not a PEM public key"},
      {"garbage in PEM armour", (dir / "garbage.pem").string(),
       ":2: firmware_public_key: the key file is not a PEM public key"},
      {"an RSA key", rsa.public_key().string(),
       ":2: firmware_public_key: the key file holds neither an Ed25519 nor an ECDSA P-256 key"},
  };
  for (const Case& c : cases) {
    std::string path = (dir / "appmeterd.conf").string();
    write_file(path, "# header\nfirmware_public_key = " + c.value + "\n" + test_config(dir.path()));
    Config cfg;
    std::string error;
    bool ok = load_config(path, cfg, error);
    EXPECT_EQ(ok, c.error.empty()) << c.legend << ": " << error;
    if (ok) {
      EXPECT_EQ(cfg.firmware_public_key, c.value) << c.legend;
      EXPECT_EQ(cfg.firmware_public_key_pem,
                c.value.empty() ? "" : test_support::read_file(c.value))
          << c.legend;
    } else {
      EXPECT_EQ(error.rfind(path, 0), 0u) << c.legend << ": " << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.legend << ": " << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.legend;
    }
  }
  // Without the key releases are taken unsigned, as before.
  Config defaults;
  EXPECT_TRUE(defaults.firmware_public_key.empty());
  EXPECT_TRUE(defaults.firmware_public_key_pem.empty());
}

// Both values have to be ones that load_config refuses, since only a failed load gives an error
// text to search.
TEST(Config, SecretsNeverAppearInErrors) {
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {"authority_key", "QQ" + std::string(62, '9')},
      {"log_ftp_password", "TopSecretPw99"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "a.conf", test_config(dir.path(), {{c.key, c.value}}));
    Config cfg;
    std::string error;
    EXPECT_FALSE(load_config((dir / "a.conf").string(), cfg, error)) << c.key;
    // The key must still be named, so hiding the value does not leave the message without a cause.
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
    EXPECT_EQ(error.find(c.value), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace appmeter
