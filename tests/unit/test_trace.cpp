// The field trace: the switch, what each record holds, secrets masked, the files' bound and
// modes, the full buffer, the folder checks, the settings and the status file's lines; and the
// reader's lines, window and comparison.

#include "core/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/health.h"
#include "core/trace_format.h"
#include "daemon_process.h"
#include "metersim/frame.h"
#include "test_support.h"
#include "trace/trace_read.h"

namespace {

namespace fs = std::filesystem;
namespace tf = appmeter::trace;
using namespace std::chrono_literals;
using appmeter::Config;
using appmeter::Trace;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const std::string kKey(64, 'c');
// A space becomes %20 in a query, so the secret can turn up in two spellings and both have to be
// masked.
constexpr char kPassword[] = "Pass word/1";  // a space and a slash: its query form differs

// Fills in the folder and its bound, the two secrets the trace has to mask, and the addresses it
// is to record. The folder itself is not created here; a test does that when it needs one.
Config config_in(const fs::path& dir, uint32_t max_kib = 1024) {
  Config c;
  c.trace_dir = dir.string();
  c.trace_max_kib = max_kib;
  c.authority_key = kKey;
  c.log_ftp_password = kPassword;
  c.authority_host = "127.0.0.1";
  c.app_server_base = "http://127.0.0.1:33030";
  return c;
}

bool wait_until(const std::function<bool()>& f) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (f()) return true;
  }
  // One last look after the deadline, so that a change made during the final 10 ms sleep still
  // counts.
  return f();
}

// The files come in no particular order, so the joined text is good for checking that something is
// absent, not for reading records in sequence.
std::string all_files(const fs::path& dir) {
  std::string text;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != tf::kSwitchFile) text += read_file(e.path());
  }
  return text;
}

metersim::Bytes frame(std::string_view code, uint32_t seq, std::string_view data) {
  return metersim::build_frame(code, seq, data);
}

TEST(Trace, OffUntilSwitchedOnThenEveryKindWithSecretsMaskedUntilSwitchedOff) {
  TempDir tmp;
  Config c = config_in(tmp / "trace");
  Trace t(c);
  t.start();
  EXPECT_FALSE(t.on());
  // Handed over while the switch is off; the checks below expect neither its text nor a second
  // "rx" record.
  auto f = frame("57", 1, "before the switch");
  t.frame_in(f.data(), f.size());
  t.flush();

  EXPECT_FALSE(fs::exists(tmp / "trace"));  // nothing is made until it is asked for
  fs::create_directory(tmp / "trace");      // as a field engineer does: mkdir, then the switch
  write_file(tmp / "trace" / tf::kSwitchFile, "");
  // No call tells the trace about the switch; it has to notice the file by itself, so the test
  // polls for up to 5 s.
  ASSERT_TRUE(wait_until([&] { return t.on(); }));
  auto in = frame("58", 2, "status\x01\xbc");
  auto out = frame("80", 7,
                   "20270103101010000002"
                   "58");
  t.frame_in(in.data(), in.size());
  t.frame_out(out.data(), out.size());
  appmeter::HttpRequest q;
  // The exchange carries the key in the URL, the password as it is in a header, and its escaped
  // form in the body, so each of these places is tried for masking.
  q.url = "https://127.0.0.1:55000/app-meter/auth/appmt?KEY=" + kKey + "&x=1";
  q.headers = {"Content-Type: application/json", "X-Pass: " + std::string(kPassword)};
  q.post = true;
  q.body = "{\"pw\":\"Pass%20word/1\"}";
  appmeter::HttpReply r;
  r.outcome = appmeter::HttpReply::Outcome::kDone;
  r.status = 200;
  t.exchanged(q, r, 1500us);
  // The input for curl holds the password. It is expected to be replaced as a whole, with its
  // length as the one thing left.
  const std::string curl_input = "user = \"meterlg:Pass word/1\"\n";
  t.program({"/usr/bin/curl", "-K", "-", "-T", "a.log"}, curl_input,
            appmeter::ProgramResult{true, false, 0}, 2ms);
  t.note("phone", "01212345678");
  // Flushed before the switch is removed, so that the records above are written while the trace is
  // still on.
  t.flush();
  fs::remove(tmp / "trace" / tf::kSwitchFile);
  ASSERT_TRUE(wait_until([&] { return !t.on(); }));

  struct stat st;
  ASSERT_EQ(::stat((tmp / "trace").c_str(), &st), 0);
  // The folder was made above without asking for a special mode, and must be closed to group and
  // others by now.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = all_files(tmp / "trace");
  // Searches the raw bytes of the files and does not go through the reader, so a secret left in
  // any part of them would be found.
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("Pass word/1"), std::string::npos);
  EXPECT_EQ(text.find("Pass%20word/1"), std::string::npos);
  EXPECT_EQ(text.find("before the switch"), std::string::npos);

  tracetool::Trace read;
  std::string error;
  ASSERT_TRUE(tracetool::load({(tmp / "trace").string()}, read, error)) << error;
  std::vector<std::string> kinds;
  for (const auto& rec : read.records) kinds.push_back(rec.kind);
  // The header record opens the trace and "off" closes it. The list has one "rx", the frame handed
  // over after the switch.
  EXPECT_EQ(kinds, (std::vector<std::string>{"trace", "rx", "tx", "http", "prog", "note", "off"}));
  EXPECT_EQ(read.config["app_server_base"], "http://127.0.0.1:33030");
  const auto& rx = read.records[1];
  EXPECT_EQ(rx.field(0), std::string(in.begin(), in.end()));  // any bytes go through
  const auto& http = read.records[3];
  // Just the key is replaced; the path and the "x=1" after it stay readable.
  EXPECT_EQ(http.field(tf::kHttpUrl),
            "https://127.0.0.1:55000/app-meter/auth/appmt?KEY=" + std::string(tf::kMask) + "&x=1");
  EXPECT_EQ(http.field(tf::kHttpStatus), "200");
  EXPECT_EQ(http.field(tf::kHttpMicros), "1500");
  EXPECT_EQ(read.records[4].field(tf::kProgInput),
            "<" + std::to_string(curl_input.size()) + " bytes, masked>");
  for (const auto& e : fs::directory_iterator(tmp / "trace")) {
    if (e.path().filename().string().rfind(tf::kFilePrefix, 0) != 0) continue;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  EXPECT_GT(t.stats().bytes, 0u);
  EXPECT_EQ(t.stats().dropped, 0u);
}

TEST(Trace, KeepsItsBoundByDeletingWholeOldFiles) {
  TempDir tmp;
  fs::create_directory(tmp / "trace");
  write_file(tmp / "trace" / tf::kSwitchFile, "");
  Trace t(config_in(tmp / "trace", 64));
  t.start();
  ASSERT_TRUE(t.on());  // the switch was there at start-up: on from the first frame
  auto f = frame("70", 1, std::string(300, 'x'));
  // 2000 frames with 300 bytes of data each come to more than 600,000 bytes against a bound of
  // 65,536, so old files have to be deleted again and again during the loop.
  for (int i = 0; i < 2000; ++i) {
    t.frame_in(f.data(), f.size());
    // Flushing after every hundred frames keeps the buffer from filling up, since this test
    // expects no dropped records.
    if (i % 100 == 0) t.flush();
  }
  t.flush();
  uint64_t total = 0;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp / "trace")) {
    if (e.path().filename() == tf::kSwitchFile) continue;
    total += fs::file_size(e.path());
    ++files;
  }
  EXPECT_LE(total, 64u * 1024);
  // The lower limit shows that making room removes a part of the trace and not the whole of it.
  EXPECT_GE(total, 40u * 1024);  // three full quarters at least
  EXPECT_LE(files, 5u);
  EXPECT_EQ(t.stats().bytes, total);
  EXPECT_EQ(t.stats().dropped, 0u);
}

TEST(Trace, AFullBufferDropsRecordsAndCountsThemInTheFileAndTheStats) {
  TempDir tmp;
  fs::create_directory(tmp / "trace");
  write_file(tmp / "trace" / tf::kSwitchFile, "");
  // The second argument sets a small buffer of 4096 bytes; the 50 frames below carry over 50,000
  // bytes.
  Trace t(config_in(tmp / "trace"), 4096);
  t.start();
  auto f = frame("70", 1, std::string(1000, 'y'));
  // The writer waits a moment before it takes a batch: these come faster than that.
  for (int i = 0; i < 50; ++i) t.frame_in(f.data(), f.size());
  t.flush();
  // Read before the next frame is handed over, so that it can be compared with the count that
  // frame brings into the file.
  uint64_t dropped = t.stats().dropped;
  EXPECT_GT(dropped, 0u);
  t.frame_in(f.data(), f.size());  // the count is written with the next batch
  t.flush();
  tracetool::Trace read;
  std::string error;
  ASSERT_TRUE(tracetool::load({(tmp / "trace").string()}, read, error)) << error;
  uint64_t counted = 0, frames = 0;
  for (const auto& r : read.records) {
    if (r.kind == tf::kKindDropped) counted += std::stoull(r.field(0));
    if (r.kind == tf::kKindRx) ++frames;
  }
  EXPECT_EQ(counted, dropped);
  // 50 frames from the loop and one after it: each was either written or counted as dropped.
  EXPECT_EQ(frames + dropped, 51u);
}

TEST(Trace, EveryRecordFromManyThreadsIsWrittenOrCountedAsDropped) {
  TempDir tmp;
  fs::create_directory(tmp / "trace");
  write_file(tmp / "trace" / tf::kSwitchFile, "");
  // The bound on the files is 64 MiB, far above the roughly 1.6 MB of frame data, so no file is
  // deleted and no record goes missing that way. The 16 KiB buffer is small, so drops may occur
  // and have to be counted.
  Trace t(config_in(tmp / "trace", 64 * 1024), 16 * 1024);
  t.start();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      auto f = frame("71", static_cast<uint32_t>(i), std::string(200, 'z'));
      // The four threads share one Trace with no lock of their own, so frame_out has to cope with
      // simultaneous calls.
      for (int n = 0; n < kEach; ++n) t.frame_out(f.data(), f.size());
    });
  }
  for (auto& th : threads) th.join();
  t.flush();
  // Sent as an incoming frame, so it is recorded as "rx" and does not add to the "tx" records
  // counted below.
  auto f = frame("99", 1, "");
  t.frame_in(f.data(), f.size());  // carries the last count of dropped records
  t.flush();
  tracetool::Trace read;
  std::string error;
  ASSERT_TRUE(tracetool::load({(tmp / "trace").string()}, read, error)) << error;
  uint64_t written = 0, counted = 0;
  for (const auto& r : read.records) {
    written += r.kind == tf::kKindTx;
    if (r.kind == tf::kKindDropped) counted += std::stoull(r.field(0));
  }
  EXPECT_EQ(counted, t.stats().dropped);
  // 4 threads with 2000 frames each make 8000. How many were dropped varies from run to run, but
  // the sum may not.
  EXPECT_EQ(written + counted, uint64_t{kThreads} * kEach);
}

TEST(Trace, NeverCapturesIntoAFolderThatIsNotItsOwn) {
  struct Case {
    const char* legend;
    // Gets an empty temporary folder, sets up the case inside it and returns the path to
    // configure.
    std::function<fs::path(const fs::path&)> make;  // returns the trace_dir
  };
  // The real folder behind the link does hold a switch file, so a trace that followed the link
  // would come on.
  const Case cases[] = {
      {"a symbolic link to a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         write_file(d / "real" / tf::kSwitchFile, "");
         fs::create_directory_symlink(d / "real", d / "link");
         return d / "link";
       }},
      {"a file in the folder's place",
       [](const fs::path& d) {
         write_file(d / "plain", "");
         return d / "plain";
       }},
      {"a folder whose parent is missing", [](const fs::path& d) { return d / "no" / "trace"; }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Trace t(config_in(c.make(tmp.path())));
    t.start();
    EXPECT_FALSE(t.on()) << c.legend;
  }
  // A folder open to others is closed to them, as the spool's is.
  TempDir tmp;
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms::all);
  write_file(tmp / "open" / tf::kSwitchFile, "");
  Trace t(config_in(tmp / "open"));
  t.start();
  // An over-open folder is not a reason to refuse: the trace comes on, and the mode goes from 0777
  // to 0700.
  EXPECT_TRUE(t.on());
  EXPECT_EQ(fs::status(tmp / "open").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Trace, WithoutAFolderNothingRunsAndTheStatusSaysNone) {
  Config c;
  c.trace_dir = "";
  Trace t(c);
  t.start();
  auto f = frame("57", 1, "x");
  // With no folder configured these calls must simply do nothing.
  t.frame_in(f.data(), f.size());
  t.flush();
  EXPECT_FALSE(t.stats().configured);
  struct Case {
    bool configured, on;
    const char* line;
  };
  for (const Case& k : {Case{false, false, "trace=none"}, Case{true, false, "trace=off"},
                        Case{true, true, "trace=on"}}) {
    appmeter::StatusReport r;
    r.trace_configured = k.configured;
    r.trace_on = k.on;
    r.trace_bytes = 1234;
    r.trace_dropped = 5;
    std::string text = appmeter::format_status(r);
    EXPECT_NE(text.find(std::string(k.line) + "\n"), std::string::npos) << text;
    // The two counters are written in all three states, also when no folder is configured.
    EXPECT_NE(text.find("trace_bytes=1234\ntrace_dropped=5\n"), std::string::npos) << text;
    std::string shown = appmeter::describe_status(appmeter::parse_status(text), r.written);
    // Adding 6 steps over "trace=", so "trace=none" is looked for as "none" behind the label.
    EXPECT_NE(shown.find(std::string("trace       ") + (k.line + 6)), std::string::npos) << shown;
  }
}

TEST(TraceConfig, KeysAndTheirForms) {
  struct Case {
    const char* lines;
    bool ok;
    std::string dir;
    uint32_t kib;
  };
  // The limits are tried on both sides: 64 and 1048576 are accepted, 63 and 1048577 refused, and a
  // number with a suffix is refused as well. "DEFAULT" stands for the trace folder under the
  // test's own directory, and an empty trace_dir is kept as empty.
  const Case cases[] = {
      {"", true, "DEFAULT", 1024},
      {"trace_dir = /home/root/trace\ntrace_max_kib = 64\n", true, "/home/root/trace", 64},
      {"trace_max_kib = 1048576\ntrace_dir =\n", true, "", 1048576},
      {"trace_max_kib = 63\n", false, "", 0},
      {"trace_max_kib = 1048577\n", false, "", 0},
      {"trace_max_kib = 1k\n", false, "", 0},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_file(tmp / "conf", test_support::test_config(tmp.path()) + c.lines);
    Config cfg;
    std::string error;
    EXPECT_EQ(appmeter::load_config((tmp / "conf").string(), cfg, error), c.ok) << c.lines;
    if (!c.ok) {
      // The message has to name the key at fault.
      EXPECT_NE(error.find("trace_max_kib"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(cfg.trace_dir, c.dir == "DEFAULT" ? (tmp / "trace").string() : c.dir);
    EXPECT_EQ(cfg.trace_max_kib, c.kib);
  }
}

TEST(TraceFormat, FieldsGoThroughWhateverTheyHold) {
  // The last case is a backslash followed by text that looks like an escape; it must come back as
  // those characters and not as "A". The fourth is built with a length because it starts with a
  // zero byte.
  const std::string cases[] = {"",
                               "plain",
                               "tab\there",
                               "line\nend",
                               "back\\slash",
                               std::string("\0\x02\x03\xff", 4),
                               "\\x41 is not A"};
  std::string line = "42\ttx";
  for (const std::string& c : cases) {
    line += '\t';
    tf::escape_into(line, c);
  }
  // A newline ends a record in the file, so one inside a field must not appear as such.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  tf::Record r;
  ASSERT_TRUE(tf::parse_record(line, r));
  EXPECT_EQ(r.micros, 42);
  EXPECT_EQ(r.kind, "tx");
  // The equal count shows that the tab inside a field did not split it and that the empty first
  // field was not lost.
  ASSERT_EQ(r.fields.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r.fields[i], cases[i]) << i;
  // A line cut off while being written must be refused: a record needs a number, a tab and a kind
  // that is not empty.
  for (const char* torn : {"", "\t", "x\ttx", "12", "12\t"}) {
    EXPECT_FALSE(tf::parse_record(torn, r)) << torn;
  }
}

// A small trace written by hand: a header, a note, frames both ways, an exchange.
std::string record(int64_t micros, std::string_view kind, std::vector<std::string> fields) {
  std::string out = std::to_string(micros) + "\t" + std::string(kind);
  for (const std::string& f : fields) {
    out += '\t';
    tf::escape_into(out, f);
  }
  return out + "\n";
}

std::string bytes(const metersim::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The two arguments make the variants for the comparison: `time` goes into the frames and the
// query alike, and `ack_code` changes the answer to the identity frame alone. The record times
// stay the same.
std::string small_trace(std::string_view ack_code = "80",
                        std::string_view time = "20270103101010") {
  auto request = metersim::build_request("12", 0, time);
  auto identity = frame("57", 1, std::string(time) + "KMHSIM");
  metersim::Frame parsed = metersim::parse_frame(identity);
  auto ack = metersim::build_ack(ack_code, 1, parsed, time);
  return record(1000000, "trace",
                {"1", "1700000000", "230718D", "app_server_base=http://h:1", "authority_host=a"}) +
         record(1000100, "note", {"phone", "01212345678"}) +
         record(2000000, "tx", {bytes(request)}) + record(2500000, "rx", {bytes(identity)}) +
         record(2501000, "tx", {bytes(ack)}) +
         record(3000000, "http",
                {"GET", "http://h:1/queryappmeter?mdn=01212345678&t=" + std::string(time),
                 "Host: h:1", "", "done", "200", "1200", "ok", ""});
}

tracetool::Trace loaded(const fs::path& file, const std::string& text) {
  write_file(file, text);
  tracetool::Trace t;
  std::string error;
  // An EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(tracetool::load({file.string()}, t, error)) << error;
  return t;
}

TEST(TraceTool, ShowsFramesAsTheMeterSimulatorDescribesThem) {
  TempDir tmp;
  tracetool::Trace t = loaded(tmp / "t", small_trace());
  ASSERT_EQ(t.records.size(), 6u);
  // The offset counts from the header record: 2,000,000 less 1,000,000 microseconds is 1.000 s.
  EXPECT_EQ(
      tracetool::show(t.records[2], t.base()),
      "     1.000  D->M 12 #000000 request: send identity and status time=\"20270103101010\"");
  // The first 12 characters are the ten columns of the offset and two spaces, left out here.
  EXPECT_EQ(
      tracetool::show(t.records[3], t.base()).substr(12),
      "M->D " + metersim::describe(metersim::parse_frame(frame("57", 1, "20270103101010KMHSIM")),
                                   metersim::Direction::to_daemon));
  EXPECT_EQ(tracetool::show(t.records[5], t.base()),
            "     2.000  HTTP GET http://h:1/queryappmeter?mdn=01212345678&t=20270103101010 -> "
            "200, 1 ms");
  // A code picks its frames and the acknowledgements of it; a window picks by offset.
  tracetool::Filter by_code;
  // The acknowledgement has code 80 itself; it is picked because it answers the 57.
  by_code.codes = {"57"};
  std::vector<std::string> kinds;
  for (const auto& r : t.records) {
    if (by_code.matches(r, t.base())) kinds.push_back(r.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"rx", "tx"}));
  tracetool::Filter window;
  // The identity frame lies at 1.5 s and its acknowledgement at 1.501 s, inside the window; the
  // request at 1.0 s and the exchange at 2.0 s are outside.
  window.from = 1.4;
  window.to = 1.6;
  tracetool::Trace cut = loaded(tmp / "cut", tracetool::export_window(t, window));
  kinds.clear();
  for (const auto& r : cut.records) kinds.push_back(r.kind);
  // The header and the telephone number come along, so that the window replays alone.
  EXPECT_EQ(kinds, (std::vector<std::string>{"trace", "note", "rx", "tx"}));
}

TEST(TraceTool, TheFirstDifferenceIgnoresOnlyWhatMustDifferBetweenRuns) {
  TempDir tmp;
  tracetool::Trace a = loaded(tmp / "a", small_trace());
  // Other times in the frames and the query: the same.
  tracetool::Trace b = loaded(tmp / "b", small_trace("80", "20270104111111"));
  EXPECT_EQ(tracetool::first_difference(a, b), "");
  // A NAK where the trace has an ACK: the difference, with the frames before it.
  tracetool::Trace c = loaded(tmp / "c", small_trace("81"));
  std::string d = tracetool::first_difference(a, c);
  // The daemon's frames are counted from 1: the request is the first and the acknowledgement the
  // second.
  EXPECT_NE(d.find("first difference: the meter line, the daemon's frame 2"), std::string::npos)
      << d;
  EXPECT_NE(d.find("expected: D->M 80"), std::string::npos) << d;
  EXPECT_NE(d.find("got:      D->M 81"), std::string::npos) << d;
  EXPECT_NE(d.find("M->D 57"), std::string::npos) << d;
  // A request missing.
  std::string text = small_trace();
  // Cuts the text where the exchange record begins, so the remaining lines are whole and the trace
  // still loads.
  tracetool::Trace e = loaded(tmp / "e", text.substr(0, text.rfind("3000000\thttp")));
  d = tracetool::first_difference(a, e);
  EXPECT_NE(d.find("the fleet app server, request 1"), std::string::npos) << d;
  EXPECT_NE(d.find("got:      nothing more"), std::string::npos) << d;
}

}  // namespace
