// The health counters, the status file's content and its atomic rewrite, and its reading for a
// person.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "captured_line.h"
#include "core/health.h"
#include "daemon/daemon.h"
#include "daemon_process.h"
#include "test_support.h"

namespace appmeter {
namespace {

using test_support::read_file;
using test_support::TempDir;

// The completed flag decides first: a transfer that got through is delivered or refused by its
// status, and a status of 0 still counts as refused. The one case of kFailed is the transfer that
// did not complete, so a service that answers badly is told apart from one that cannot be reached.
TEST(Health, HttpOutcomeByTransferAndStatus) {
  struct Case {
    const char* legend;
    bool completed;
    long status;
    Outcome expected;
  } cases[] = {
      {"200", true, 200, Outcome::kDelivered},
      {"204, still a success", true, 204, Outcome::kDelivered},
      {"302 is not taken", true, 302, Outcome::kRefused},
      {"404", true, 404, Outcome::kRefused},
      {"500", true, 500, Outcome::kRefused},
      {"completed without a status line", true, 0, Outcome::kRefused},
      {"no connection", false, 0, Outcome::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_outcome(c.completed, c.status), c.expected) << c.legend;
  }
}

// Each thread writes to a service of its own while the fourth service gets nothing, so a count
// that landed under the wrong service would show in either place.
TEST(Health, CountsEachServiceApartFromAnyThread) {
  Health h;
  constexpr int kPerThread = 1000;
  std::vector<std::thread> senders;
  // Three senders at once, as the authority, drive-event and DTG threads run.
  for (Service s : {Service::kAuthority, Service::kDriveEvents, Service::kDtg}) {
    senders.emplace_back([&h, s] {
      for (int i = 0; i < kPerThread; ++i) {
        // The multiples of ten from 0 to 990 fail, so a thread of 1000 records leaves 100 failures
        // and 900 deliveries.
        h.record(s, i % 10 == 0 ? Outcome::kFailed : Outcome::kDelivered);
      }
    });
  }
  for (std::thread& t : senders) t.join();
  // Recorded after the joins, so that this refusal is certain to be the DTG service's last
  // outcome; beside the running threads, the order would be a matter of chance.
  h.record(Service::kDtg, Outcome::kRefused);

  auto all = h.services();
  const ServiceCounts& fleet = all[static_cast<size_t>(Service::kFleet)];
  // A service without a record stays unseen, and its last success of 0 means that there was none.
  EXPECT_FALSE(fleet.seen);
  EXPECT_EQ(fleet.delivered + fleet.refused + fleet.failed, 0u);
  EXPECT_EQ(fleet.last_success, 0);
  for (Service s : {Service::kAuthority, Service::kDriveEvents, Service::kDtg}) {
    const ServiceCounts& c = all[static_cast<size_t>(s)];
    EXPECT_EQ(c.delivered, 900u) << service_name(s);
    EXPECT_EQ(c.failed, 100u) << service_name(s);
    // The Health was made before the threads, so its start time is a lower bound for a stamp taken
    // by record(); a stamp left at 0 would fall below it.
    EXPECT_GE(c.last_success, h.started) << service_name(s);
    EXPECT_GE(c.last_failure, h.started) << service_name(s);
  }
  const ServiceCounts& dtg = all[static_cast<size_t>(Service::kDtg)];
  EXPECT_EQ(dtg.refused, 1u);
  EXPECT_EQ(dtg.last, Outcome::kRefused);
}

// How a sender's judgement shows in the status file: an HTTP error or a refusal is "refused",
// only a missing answer is "failed"; every refusal and failure stamps the last failure.
TEST(Health, EachOutcomeIsCountedAndStampedWhereTheStatusFileShowsIt) {
  // Each judgement goes the whole way: outcome_of() turns it into an outcome, record() counts and
  // stamps it, and the formatted text is parsed back, so the check is on what a reader of the file
  // would see.
  struct Case {
    const char* legend;
    Delivery judged;
    Outcome outcome;
    const char* state;
    const char* counter;  // the one counter at 1
    bool stamps_success, stamps_failure;
  } cases[] = {
      {"delivered", Delivery::kDelivered, Outcome::kDelivered, "delivering", "delivered", true,
       false},
      {"refused by the service", Delivery::kRefused, Outcome::kRefused, "refused", "refused", false,
       true},
      {"an HTTP error status", Delivery::kHttpError, Outcome::kRefused, "refused", "refused", false,
       true},
      {"no answer", Delivery::kTransport, Outcome::kFailed, "failing", "failed", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of(c.judged), c.outcome) << c.legend;
    // A new Health for each case keeps the counters at 0 or 1 and the stamps free of the case
    // before.
    Health h;
    h.record(Service::kAuthority, outcome_of(c.judged));
    StatusReport r;
    r.services = h.services();
    auto m = parse_status(format_status(r));
    const std::string key = "service.authority.";
    EXPECT_EQ(m[key + "state"], c.state) << c.legend;
    for (const char* counter : {"delivered", "refused", "failed"}) {
      // A key that is absent from the map reads as an empty string, which equals neither "1" nor
      // "0", so a counter dropped from the file fails here instead of passing as zero.
      EXPECT_EQ(m[key + counter], std::string(counter) == c.counter ? "1" : "0")
          << c.legend << " " << counter;
    }
    // std::stoll throws on an empty string, so a stamp that is not in the file ends the test with
    // an error rather than reading as 0.
    auto stamp = [&](const char* name) { return std::stoll(m[key + name]); };
    if (c.stamps_success) {
      EXPECT_GE(stamp("last_success"), h.started) << c.legend;
    } else {
      EXPECT_EQ(stamp("last_success"), 0) << c.legend;
    }
    if (c.stamps_failure) {
      EXPECT_GE(stamp("last_failure"), h.started) << c.legend;
    } else {
      EXPECT_EQ(stamp("last_failure"), 0) << c.legend;
    }
    // The clock is read after the record, which bounds the stamps from above; whole seconds may be
    // equal, hence no strict comparison.
    EXPECT_LE(std::max(stamp("last_success"), stamp("last_failure")), wall_seconds()) << c.legend;
  }
}

// Several threads record into the same service at once (the DTG uploader's posts and the fleet
// worker's allocation requests both count for the DTG service): no count is lost.
TEST(Health, CountersSharedByThreadsLoseNothing) {
  Health h;
  constexpr int kThreads = 4;
  // A multiple of four, so that the split by i % 4 is exact: each thread gives 5000 failures, 5000
  // refusals and 10000 deliveries, and the four threads together 20000, 20000 and 40000.
  constexpr int kPerThread = 20000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&h] {
      for (int i = 0; i < kPerThread; ++i) {
        h.record(Service::kDtg, i % 4 == 0   ? Outcome::kFailed
                                : i % 4 == 1 ? Outcome::kRefused
                                             : Outcome::kDelivered);
      }
    });
  }
  // The counts are compared exactly, so all threads must have ended first; an update lost between
  // two threads would leave a sum too low.
  for (std::thread& t : senders) t.join();
  const ServiceCounts c = h.services()[static_cast<size_t>(Service::kDtg)];
  EXPECT_EQ(c.failed, static_cast<uint32_t>(kThreads * kPerThread / 4));
  EXPECT_EQ(c.refused, static_cast<uint32_t>(kThreads * kPerThread / 4));
  EXPECT_EQ(c.delivered, static_cast<uint32_t>(kThreads * kPerThread / 2));
}

TEST(StatusFileKey, APathOrTheDefaultUnderRun) {
  TempDir dir;
  struct Case {
    const char* legend;
    std::string line;  // appended to a valid configuration
    bool accepted;
    std::string path;
  } cases[] = {
      {"absent: the default", "", true, "/run/appmeterd/status"},
      {"a path", "status_file = /tmp/x/status\n", true, "/tmp/x/status"},
      {"empty", "status_file =\n", false, ""},
      {"given twice", "status_file = /a\nstatus_file = /b\n", false, ""},
  };
  for (const Case& c : cases) {
    // The base text must hold no status_file line of its own: the line appended by the "a path"
    // case would then be a second one, and a key given twice is refused.
    test_support::write_file(dir / "a.conf",
                             test_support::test_config(dir.path(), {{"status_file", ""}}) + c.line);
    Config config;
    std::string error;
    EXPECT_EQ(load_config((dir / "a.conf").string(), config, error), c.accepted) << c.legend;
    if (c.accepted) {
      EXPECT_EQ(config.status_file, c.path) << c.legend;
    } else {
      // A refusal has to name the key at fault, so that whoever edits the configuration can find
      // the line.
      EXPECT_NE(error.find("status_file"), std::string::npos) << c.legend << ": " << error;
    }
  }
}

// A daemon object on a simulated meter line, with its status file in a temporary folder. No
// supervisor thread runs here: the tests call health_tick() themselves, so each possible rewrite
// happens at a known point.
class StatusFile : public ::testing::Test {
 protected:
  // The line is opened here because the tests start from a meter_line of "open"; closing it later
  // must be a change of state.
  StatusFile() : d_(make_config()) { d_.link.reopen_line(); }
  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.status_file = (dir_ / "status").string();
    // The key, the password and the user name get distinctive values, so that searching the status
    // text for them cannot hit something else by accident.
    c.authority_key = std::string(64, 'e');
    c.log_ftp_password = "Pass-Word-9";
    c.log_ftp_user = "ftpuser";
    return c;
  }
  std::map<std::string, std::string> written() {
    return parse_status(read_file(d_.config.status_file));
  }
  // A rewrite puts a new file in the place of the old one, so a changed inode number shows that
  // the file was written, even when its text is the same. 0 stands for no file.
  ino_t inode() {
    struct stat st {};
    return ::stat(d_.config.status_file.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The order of these members matters: make_config() reads the folder and the line while d_ is
  // being constructed, so both must come before it. They are also destroyed after it, so the
  // daemon does not outlive its line or its folder.
  TempDir dir_;
  test_support::CapturedLine line_;
  Daemon d_;
};

TEST_F(StatusFile, ShowsStatesLinkCountersQueuesAndEveryServiceButNoSecret) {
  // Two frames from the meter; an ACK, a NAK and a data frame to it, which the timer repeats
  // twice; one refusal (81) from the meter.
  d_.link.count_frame_in();
  d_.link.count_frame_in();
  uint8_t header[14] = {0x02, '5', '8', '0', '0', '0', '0', '0', '0', '1', '2', '3', '0', 0};
  d_.link.sendACKMETER(header);
  d_.link.sendNAKMETER(header);
  // The callback writes nothing and returns a length of zero; what counts here is that a frame
  // goes out and is then left unanswered, so that the timer repeats it.
  d_.link.send_data_frame("18", true, [](uint32_t, uint8_t*) { return size_t{0}; });
  // Seven ticks are enough for two repeats and not for a third: meter_resends is expected at 2,
  // and meter_frames_out at 1 + 1 + 1 + 2 = 5.
  for (int s = 0; s < 7; ++s) d_.link.meter_timer_tick();
  d_.link.shorten_timer();
  d_.state_sys_proc.store(kNormal);
  d_.state_molit_proc.store(kMolitAuthed);
  d_.health.record(Service::kFleet, Outcome::kDelivered);
  // The failure comes after the delivery on purpose: the state follows the last outcome, so the
  // fleet service shows "failing" although it has one delivery to its count.
  d_.health.record(Service::kFleet, Outcome::kFailed);
  d_.health.record(Service::kAuthority, Outcome::kDelivered);

  health_tick(d_);
  std::string text = read_file(d_.config.status_file);
  auto m = parse_status(text);
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {"format", "1"},
      {"system_state", "4"},
      {"system", "normal operation"},
      {"authority_state", "3"},
      {"authority", "authenticated"},
      {"meter_line", "open"},
      {"meter_frames_in", "2"},
      {"meter_frames_out", "5"},  // ACK, NAK, the data frame and its two repeats
      {"meter_naks_in", "1"},
      {"meter_naks_out", "1"},
      {"meter_resends", "2"},
      {"meter_write_errors", "0"},
      {"queue_authority", "0/49"},
      {"queue_drive_events", "0/49"},
      {"queue_dtg", "0/19"},
      {"fleet_worker", "idle"},
      {"service.fleet.state", "failing"},
      {"service.fleet.delivered", "1"},
      {"service.fleet.failed", "1"},
      {"service.fleet.refused", "0"},
      {"service.authority.state", "delivering"},
      {"service.authority.delivered", "1"},
      {"service.drive_events.state", "idle"},
      {"service.drive_events.last_success", "0"},
      {"service.dtg.state", "idle"},
  };
  for (const Case& c : cases) EXPECT_EQ(m[c.key], c.value) << c.key << "\n" << text;
  // The daemon object lives in the test's own process, so the file must carry this pid.
  EXPECT_EQ(m["pid"], std::to_string(::getpid()));
  EXPECT_GE(std::stoll(m["service.fleet.last_success"]), d_.health.started);
  EXPECT_GE(std::stoll(m["service.fleet.last_failure"]), d_.health.started);
  EXPECT_TRUE(status_fresh(m, wall_seconds()));
  // Everything is a key=value line after the one comment line.
  EXPECT_EQ(text.rfind("# ", 0), 0u);
  // One newline for each distinct key plus the comment line. A key written twice, or a line that
  // does not parse, would upset the sum; so would a key looked up above but absent from the file,
  // since the lookup adds it to the map.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), m.size() + 1);

  for (const std::string& secret :
       {d_.config.authority_key, d_.config.log_ftp_password, d_.config.log_ftp_user}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  struct stat st {};
  ASSERT_EQ(::stat(d_.config.status_file.c_str(), &st), 0);
  // Any user may read the file, which is one more reason that no secret may appear in it; only its
  // owner may write it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The inode number tells a rewrite from a file left alone, which the content could not do when
// nothing in it has changed.
TEST_F(StatusFile, RewrittenOnAChangeOfStateAndEveryFewSecondsOnly) {
  health_tick(d_);
  ino_t first = inode();
  ASSERT_NE(first, 0u);
  // Nothing changed: the next second leaves the file alone.
  health_tick(d_);
  EXPECT_EQ(inode(), first);
  // A counter alone is no change of state.
  d_.link.count_frame_in();
  health_tick(d_);
  EXPECT_EQ(inode(), first);
  // The link has counted one frame by now, but the file still holds the figure from the first
  // write.
  EXPECT_EQ(written()["meter_frames_in"], "0");

  // The steps build on one another and their order counts: the drive-event service must be failing
  // before a delivery can turn it back to "delivering".
  struct Step {
    const char* legend;
    void (*change)(Daemon&);
    const char* key;
    const char* value;
  } steps[] = {
      {"system state", [](Daemon& d) { d.state_sys_proc.store(kPrompting); }, "system_state", "2"},
      {"authority state", [](Daemon& d) { d.state_molit_proc.store(kMolitRefused); },
       "authority_state", "1"},
      {"a service starts failing",
       [](Daemon& d) { d.health.record(Service::kDriveEvents, Outcome::kFailed); },
       "service.drive_events.state", "failing"},
      {"and delivers again",
       [](Daemon& d) { d.health.record(Service::kDriveEvents, Outcome::kDelivered); },
       "service.drive_events.state", "delivering"},
      {"the meter line closes", [](Daemon& d) { d.link.close_line(); }, "meter_line", "closed"},
      {"a firmware release is refused",
       [](Daemon& d) { d.health.record_firmware_refused("AM1000_2307190", "bad signature"); },
       "firmware_refused", "1"},
  };
  for (const Step& s : steps) {
    ino_t before = inode();
    s.change(d_);
    health_tick(d_);
    EXPECT_NE(inode(), before) << s.legend;
    EXPECT_EQ(written()[s.key], s.value) << s.legend;
  }
  // Counters catch up at the periodic rewrite.
  d_.health.status_written_ms -= kStatusEverySeconds * 1000;
  // Moving status_written_ms back by one full period makes the last write look old enough, so this
  // tick rewrites the file with no change of state and no sleep in the test.
  health_tick(d_);
  EXPECT_EQ(written()["meter_frames_in"], "1");
}

TEST_F(StatusFile, ReadersSeeAWholeFileWhileItIsRewritten) {
  const std::string& path = d_.config.status_file;
  // Two versions of clearly different lengths.
  StatusReport small;
  // The two reports differ in their queue entries alone, 200 more in the large one, so a mixture
  // or a cut-off copy equals neither text.
  StatusReport large = small;
  for (int i = 0; i < 200; ++i) large.queues.push_back({"q" + std::to_string(i), 1, 2});
  const std::string texts[] = {format_status(small), format_status(large)};
  // The file must exist before the reader starts, or a read that finds nothing would be counted as
  // torn.
  ASSERT_TRUE(write_status_file(path, texts[0]));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string got = read_file(path);
      if (got != texts[0] && got != texts[1]) ++torn;
      ++reads;
    }
  });
  // The two texts take turns, so a short file replaces a long one and the reverse; writing in
  // place would leave a tail of the long one or a part of it to be seen.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_status_file(path, texts[i % 2]));
  while (reads.load() < 50) std::this_thread::yield();
  // Set after at least fifty reads, so that a count of no torn reads cannot come from a reader
  // that hardly ran.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // No temporary file stays behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++files;
  }
  // The one entry left is the status file itself.
  EXPECT_EQ(files, 1u);
}

TEST_F(StatusFile, AFolderThatIsMissingWritesNothing) {
  std::string path = (dir_ / "no-such-folder" / "status").string();
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      names.push_back(e.path().string());
    }
    return names;
  };
  const auto before = entries();
  EXPECT_FALSE(write_status_file(path, "format=1\n"));
  EXPECT_EQ(entries(), before) << "no folder made, no temporary file left anywhere";
  // The supervisor goes on and tries again at its next second: once the folder is there, the
  // file is written.
  Config c = d_.config;
  c.status_file = path;
  // A second daemon whose path lies in the missing folder; the fixture's own daemon is not ticked,
  // so it adds no file to the listing.
  Daemon d(c);
  health_tick(d);
  // A failed write leaves the time of the last write at 0. The next tick therefore still finds a
  // write due and need not wait for the period to pass.
  EXPECT_EQ(d.health.status_written_ms, 0);
  EXPECT_EQ(entries(), before);
  std::filesystem::create_directory(dir_ / "no-such-folder");
  health_tick(d);
  EXPECT_NE(d.health.status_written_ms, 0);
  EXPECT_EQ(parse_status(read_file(path))["format"], "1");
}

// All times are fixed and the present is passed in, so the text for a person can be compared to
// the second.
TEST(StatusForAPerson, EveryServiceAtAGlanceAndAStaleFileMarked) {
  StatusReport r;
  r.written = 1766385600;  // 2025-12-22 06:40:00 UTC
  r.started = r.written - 3600;
  r.system_state = kNormal;
  r.authority_state = kMolitAuthed;
  // The values go by position: three counts, the last success, the last failure, whether the
  // service was seen, and its last outcome. The last outcome sets the state, so one failure among
  // five deliveries still reads "delivering".
  r.services[static_cast<size_t>(Service::kFleet)] = {
      5, 0, 1, r.written - 10, r.written - 100, true, Outcome::kDelivered};
  r.services[static_cast<size_t>(Service::kAuthority)] = {
      0, 2, 3, 0, r.written - 5, true, Outcome::kFailed};
  r.spool_configured = true;
  r.spool_writable = true;
  r.spool_bytes = 40960;
  // The file gives bytes and the text for a person KiB: 8192 * 1024 = 8388608 bytes shows as 8192,
  // and 40960 bytes as 40.
  r.spool_limit = 8192 * 1024;
  r.spool_waiting = 7;
  r.spool_replayed = 12;
  r.spool_corrupt = 1;
  r.spool_given_up = 3;
  r.spool_given_up_dropped = 2;
  r.spool_unknown = 4;
  auto m = parse_status(format_status(r));
  EXPECT_EQ(m["spool"], "ok");
  EXPECT_EQ(m["spool_bytes"], "40960");
  EXPECT_EQ(m["spool_limit"], "8388608");
  EXPECT_EQ(m["spool_waiting"], "7");
  EXPECT_EQ(m["spool_replayed"], "12");
  EXPECT_EQ(m["spool_corrupt"], "1");
  EXPECT_EQ(m["spool_given_up"], "3");
  EXPECT_EQ(m["spool_given_up_dropped"], "2");
  EXPECT_EQ(m["spool_unknown"], "4");

  // Read three seconds after the file was written, so the fleet's success ten seconds before the
  // writing is 13 s ago.
  std::string fresh = describe_status(m, r.written + 3);
  EXPECT_EQ(fresh.find("STALE"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("normal operation"), std::string::npos) << fresh;
  struct Row {
    const char* start;
  } rows[] = {
      {"fleet         delivering          5        0       1  2025-12-22 06:39:50 UTC (13 s ago)"},
      {"authority     failing             0        2       3  never"},
      {"drive_events  idle                0        0       0  never"},
      {"dtg           idle"},
      {"spool       ok; 40 of 8192 KiB; 7 waiting; 12 replayed at start-up, 1 damaged skipped\n"
       "given up    3 set aside on the medium (appmeterd-status --given-up lists them), 2 "
       "dropped for room\n\n"},
  };
  for (const Row& row : rows) EXPECT_NE(fresh.find(row.start), std::string::npos) << fresh;

  // One second past the limit, the nearest whole second at which the file must be marked.
  std::string stale = describe_status(m, r.written + kStatusStaleSeconds + 1);
  EXPECT_NE(stale.find("STALE"), std::string::npos) << stale;
  EXPECT_FALSE(status_fresh(m, r.written + kStatusStaleSeconds + 1));
  // A text that holds just a comment gives no time to judge by, so it does not count as fresh.
  EXPECT_FALSE(status_fresh(parse_status("# empty\n"), r.written));
}

TEST(StatusForAPerson, RefusedFirmwareReleasesAreCountedWithTheLastOne) {
  Health h;
  StatusReport r;
  r.written = 1766385600;  // 2025-12-22 06:40:00 UTC
  // With no refusal the keys are still written, with "0" and "none" as their values, while the
  // text for a person leaves the firmware line out.
  auto none = parse_status(format_status(r));
  EXPECT_EQ(none["firmware_refused"], "0");
  EXPECT_EQ(none["firmware_refused_release"], "none");
  EXPECT_EQ(none["firmware_refused_reason"], "none");
  EXPECT_EQ(none["firmware_refused_last"], "0");
  EXPECT_EQ(describe_status(none, r.written).find("firmware"), std::string::npos);

  h.record_firmware_refused("AM1000_2307190", "no signature");
  // The count grows with each refusal, but the release and the reason are those of the latest one;
  // the first release does not appear in the results below.
  h.record_firmware_refused("AM1000_2307191", "bad signature");
  r.firmware = h.firmware_refusals();
  EXPECT_EQ(r.firmware.count, 2u);
  EXPECT_GE(r.firmware.last, h.started);
  // The real stamp is the wall clock's, so after it has been checked it is replaced by a fixed
  // one: thirty seconds before 06:40:00 gives the 06:39:30 expected in the text.
  r.firmware.last = r.written - 30;
  auto m = parse_status(format_status(r));
  EXPECT_EQ(m["firmware_refused"], "2");
  EXPECT_EQ(m["firmware_refused_release"], "AM1000_2307191");
  EXPECT_EQ(m["firmware_refused_reason"], "bad signature");
  EXPECT_EQ(m["firmware_refused_last"], std::to_string(r.written - 30));
  std::string text = describe_status(m, r.written);
  EXPECT_NE(text.find("firmware    2 release(s) refused; the last AM1000_2307191 (bad signature) "
                      "2025-12-22 06:39:30 UTC (30 s ago)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace appmeter
