// The sample configuration shipped in the package: every key the daemon reads, each shown once,
// and the optional ones at their true defaults.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/config.h"
#include "test_support.h"

namespace appmeter {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Loads the packaging sample through load_config in two forms: verbatim, where it must fail, and
// reduced to its key lines with the leading # removed, where it must succeed. Both tests get the
// text from sample_text, which finds it through an environment variable, and skip when the text is
// empty. Each writes its form into its own temporary directory, so the source tree is only read.
std::string sample_text() {
  const char* source_dir = std::getenv("APPMETERD_SOURCE_DIR");
  return source_dir ? read_file(std::string(source_dir) + "/packaging/appmeterd.conf.sample") : "";
}

TEST(SampleConfig, AsShippedItIsRefusedUntilTheRequiredKeysAreFilledIn) {
  std::string sample = sample_text();
  if (sample.empty()) GTEST_SKIP() << "APPMETERD_SOURCE_DIR is not set";
  TempDir dir;
  write_file(dir / "appmeterd.conf", sample);
  Config c;
  std::string error;
  EXPECT_FALSE(load_config((dir / "appmeterd.conf").string(), c, error));
  // Matching the message keeps a refusal for some other reason, such as a syntax error, from
  // passing.
  EXPECT_NE(error.find("required key is missing"), std::string::npos) << error;
}

TEST(SampleConfig, UncommentedEveryKeyIsAcceptedAndTheOptionalOnesAreTheDefaults) {
  std::string sample = sample_text();
  if (sample.empty()) GTEST_SKIP() << "APPMETERD_SOURCE_DIR is not set";
  // "#key = value" lines are the keys; everything else is prose.
  const std::regex key_line("^#([a-z_]+) =( .*)?$");
  std::istringstream in(sample);
  std::string text;
  std::set<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The whole line must match: "#temp_dir = /x" yields temp_dir, while "# temp_dir = /x" is
    // prose because a space follows the #.
    if (std::regex_match(line, m, key_line)) {
      EXPECT_TRUE(keys.insert(m[1]).second) << m[1] << " shown twice";
      text += line.substr(1) + "\n";
    }
  }
  TempDir dir;
  write_file(dir / "appmeterd.conf", text);
  Config c;
  std::string error;
  ASSERT_TRUE(load_config((dir / "appmeterd.conf").string(), c, error)) << error << "\n" << text;
  // The 16 optional keys checked below are part of this total; the other nine are covered only by
  // the count and the successful load.
  EXPECT_EQ(keys.size(), 25u);

  const Config defaults;
  struct Optional {
    const char* key;
    std::string Config::*field;
  } optional[] = {
      {"serial_device", &Config::serial_device},
      {"phone_number_file", &Config::phone_number_file},
      {"settings_file", &Config::settings_file},
      {"temp_dir", &Config::temp_dir},
      {"home_dir", &Config::home_dir},
      {"wget_program", &Config::wget_program},
      {"unzip_program", &Config::unzip_program},
      {"curl_program", &Config::curl_program},
      {"reboot_program", &Config::reboot_program},
      {"ca_file", &Config::ca_file},
      {"status_file", &Config::status_file},
      {"spool_dir", &Config::spool_dir},
      {"firmware_public_key", &Config::firmware_public_key},
      {"trace_dir", &Config::trace_dir},
  };
  for (const Optional& o : optional) {
    // Without this, a key dropped from the sample could go unnoticed, its field still holding the
    // default.
    EXPECT_TRUE(keys.count(o.key)) << o.key;
    EXPECT_EQ(c.*o.field, defaults.*o.field) << o.key;
  }
  EXPECT_TRUE(keys.count("spool_max_kib"));
  EXPECT_EQ(c.spool_max_kib, defaults.spool_max_kib);
  EXPECT_TRUE(keys.count("trace_max_kib"));
  EXPECT_EQ(c.trace_max_kib, defaults.trace_max_kib);
}

}  // namespace
}  // namespace appmeter
