// File transfers with the meter, with the real programs: the firmware image fetched by wget from
// a stand-in firmware server, unpacked by unzip and pulled by the meter block by block; a file
// from the meter written under temp_dir and uploaded by curl to a real FTP server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "appserver/appserver.h"
#include "captured_line.h"
#include "daemon/daemon.h"
#include "ftp_server.h"
#include "metersim/metersim.h"
#include "sync_log.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

namespace fs = std::filesystem;
using metersim::Bytes;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr char kPhone[] = "01212345678";
constexpr char kFtpUser[] = "meterlg";
constexpr char kFtpPassword[] = "Pw\"x\\12345";  // 11 characters with a quote and a backslash

std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);  // holds 02 03 23
  return s;
}

// Descriptors this process holds open.
size_t open_descriptors() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

fs::path made(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

class FileTransferTest : public ::testing::Test {
 protected:
  FileTransferTest() {
    restart([](Config&) {});
  }

  // A fresh daemon whose configuration `change` has adjusted.
  template <typename Change>
  void restart(Change change) {
    Config c = make_config();
    change(c);
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(c);
    Daemon& d = *daemon_;
    d.link.reopen_line();
    std::memcpy(d.phone.number, kPhone, 12);
    d.phone.valid = true;
    Bytes st = metersim::status_data({});  // firmware AM1000, release 2307180
    std::memcpy(&d.appmeterinfo, st.data(), 128);
  }
  Config make_config() {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "home");
    Config c;
    c.serial_device = line_.slave_path();
    c.app_server_base = server_.base_url();
    c.firmware_server_base = server_.base_url();
    c.temp_dir = (dir_ / "tmp").string();
    c.home_dir = (dir_ / "home").string();
    c.phone_number_file = (dir_ / "tmp" / "phone_number").string();
    c.wget_program = "/usr/bin/wget";
    c.unzip_program = "/usr/bin/unzip";
    c.log_ftp_url = ftp_.url();
    c.log_ftp_user = kFtpUser;
    c.log_ftp_password = kFtpPassword;
    // curl through a wrapper that records its own command line from /proc while it runs.
    std::string wrapper = (dir_ / "curl.sh").string();
    write_file(wrapper, "#!/bin/sh\ncat /proc/$$/cmdline >> '" + (dir_ / "cmdlines").string() +
                            "'\necho >> '" + (dir_ / "cmdlines").string() +
                            "'\nexec /usr/bin/curl \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    c.curl_program = wrapper;
    return c;
  }

  // A shell script under the test's folder, run in place of one of the real programs.
  std::string program(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Serves a zip archive holding `members` (name, content) under /update/<stem>.zip.
  void serve_archive(const std::string& stem,
                     const std::vector<std::pair<std::string, std::string>>& members) {
    fs::path work = dir_ / ("zip-" + stem);
    fs::remove_all(work);
    fs::create_directories(work);
    std::string list;
    for (const auto& [name, content] : members) {
      write_file(work / name, content);
      list += " '" + name + "'";
    }
    std::string cmd = "cd '" + work.string() + "' && zip -q archive.zip" + list;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server_.set_reply("/update/" + stem + ".zip",
                      {200, read_file(work / "archive.zip"), "application/zip"});
  }

  void offer(const std::string& version, const std::string& release) {
    server_.set_reply("/queryappmeter",
                      {200, "{\"mdn\":\"" + std::string(kPhone) +
                                "\",\"firmware_update\":\"Y\",\"firmware_version\":\"" + version +
                                "\",\"firmware_release\":\"" + release + "\"}"});
  }

  std::vector<metersim::Frame> sent() {
    metersim::FrameParser parser;
    return parser.feed(line_.drain(std::chrono::milliseconds(30)));
  }
  // Feeds a frame from the meter to the dispatcher and returns what the daemon answered.
  std::vector<metersim::Frame> meter_sends(const Bytes& f) {
    for (uint8_t b : f) ProcAPPMeter(*daemon_, b);
    daemon_->fleet.run_pending(*daemon_);  // the fleet worker's jobs, on this thread
    return sent();
  }
  std::vector<metersim::Frame> ack(const metersim::Frame& f) {
    return meter_sends(metersim::build_ack("80", meter_seq_++, f));
  }
  std::vector<metersim::Frame> meter_frame(std::string_view code, std::string_view data,
                                           bool escaped = false) {
    return meter_sends(metersim::build_frame(code, meter_seq_++, data, escaped));
  }

  // Pulls the announced file like a meter: ACK each frame until message 16. Returns the bytes.
  std::string pull(metersim::Frame f, size_t* blocks = nullptr) {
    std::string data;
    size_t n = 0;
    while (f.code != "16") {
      EXPECT_TRUE(f.code == "14" || f.code == "15") << f.code;
      if (f.code == "15") {
        Bytes p = f.payload();
        data.append(p.begin(), p.end());
        ++n;
      }
      auto next = ack(f);
      if (next.size() != 1) {
        ADD_FAILURE() << "expected one frame, got " << next.size();
        break;
      }
      f = next[0];
    }
    if (blocks) *blocks = n;
    return data;
  }

  TempDir dir_;
  testbed::Service server_;
  test_support::FtpServer ftp_{made(dir_ / "ftp"), kFtpUser, kFtpPassword};
  test_support::CapturedLine line_;
  std::unique_ptr<Daemon> daemon_;
  uint32_t meter_seq_ = 500;
};

TEST_F(FileTransferTest, NewerFirmwareIsFetchedUnpackedAndPulledByTheMeter) {
  const std::string image = bytes_of(7000);
  serve_archive("AM1000_2307190", {{"AM1000_2307190.bin", image}, {"other.txt", "not for us"}});
  write_file(dir_ / "tmp" / "AM1000_2307190.bin", "stale image");
  write_file(dir_ / "home" / "AM1000_2307190.zip", "stale archive");
  offer("AM1000", "2307190");
  EXPECT_EQ(queryAppmeterInfo(*daemon_), 1);
  EXPECT_FALSE(fs::exists(dir_ / "home" / "AM1000_2307190.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "other.txt"));  // only the image is unpacked

  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].code, "14");
  EXPECT_EQ(f[0].raw.size(), 57u);
  EXPECT_EQ(f[0].length_field, "0038");
  EXPECT_EQ(f[0].field(14, 32), "AM1000_2307190.bin" + std::string(14, ' '));
  EXPECT_EQ(f[0].field(46, 8), "00007000");
  size_t blocks = 0;
  EXPECT_TRUE(pull(f[0], &blocks) == image);
  EXPECT_EQ(blocks, 3u);  // 3072 + 3072 + 856
  EXPECT_EQ(server_.request_count("/update/AM1000_2307190.zip"), 1u);
}

TEST_F(FileTransferTest, ImageSizesAtTheBlockEdges) {
  struct Case {
    const char* legend;
    size_t size;
    size_t blocks;
  } cases[] = {{"empty", 0, 0}, {"exactly one block", 3072, 1}, {"one byte more", 3073, 2}};
  int release = 2307200;
  for (const Case& c : cases) {
    std::string stem = "AM1000_" + std::to_string(++release);
    serve_archive(stem, {{stem + ".bin", bytes_of(c.size)}});
    offer("AM1000", std::to_string(release));
    ASSERT_EQ(queryAppmeterInfo(*daemon_), 1) << c.legend;
    auto f = sent();
    ASSERT_EQ(f.size(), 1u) << c.legend;
    size_t blocks = 0;
    EXPECT_EQ(pull(f[0], &blocks).size(), c.size) << c.legend;
    EXPECT_EQ(blocks, c.blocks) << c.legend;
  }
}

TEST_F(FileTransferTest, EmptyImageUsesUpASequenceNumberOnItsEmptyRead) {
  serve_archive("AM1000_2307190", {{"AM1000_2307190.bin", ""}});
  offer("AM1000", "2307190");
  ASSERT_EQ(queryAppmeterInfo(*daemon_), 1);
  auto ready = sent();
  ASSERT_EQ(ready.size(), 1u);
  auto done = ack(ready[0]);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, "16");
  EXPECT_EQ(done[0].raw.size(), 17u);
  EXPECT_EQ(done[0].length_field, "0000");
  // 14 took n, the empty read took n + 1 without sending, 16 carries n + 2.
  EXPECT_EQ(done[0].seq_number(), ready[0].seq_number() + 2);
}

TEST_F(FileTransferTest, OnlyTheAcknowledgementOfTheLastFrameMovesTheTransferOn) {
  serve_archive("AM1000_2307190", {{"AM1000_2307190.bin", bytes_of(5000)}});
  offer("AM1000", "2307190");
  ASSERT_EQ(queryAppmeterInfo(*daemon_), 1);
  auto ready = sent();
  ASSERT_EQ(ready.size(), 1u);
  auto first = ack(ready[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(ack(ready[0]).empty());          // a late repeat of the 14's acknowledgement
  EXPECT_EQ(daemon_->link.timer().active, 1);  // and it left the resend timer running
  auto second = ack(first[0]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].code, "15");
  EXPECT_TRUE(ack(first[0]).empty());
}

TEST_F(FileTransferTest, NoImageIsAnnouncedWhenTheFetchFails) {
  struct Case {
    const char* legend;
    std::function<void()> arrange;
  } cases[] = {
      {"firmware server unreachable",
       [&] {
         restart([](Config& c) { c.firmware_server_base = "http://127.0.0.1:1"; });
         serve_archive("AM1000_2307190", {{"AM1000_2307190.bin", "image"}});
       }},
      {"404",
       [&] {
         server_.set_reply("/update/AM1000_2307190.zip", {404, "missing"});
       }},
      {"not a zip",
       [&] {
         server_.set_reply("/update/AM1000_2307190.zip", {200, "PK? no", "application/zip"});
       }},
      {"a zip without the image",
       [&] {
         serve_archive("AM1000_2307190", {{"readme.txt", "hi"}});
       }},
      // The real programs, which do their work and then report a failure: only the exit status
      // tells the daemon.
      {"wget fetches the archive and exits 4",
       [&] {
         std::string wget = program("wget.sh", "/usr/bin/wget \"$@\"\nexit 4");
         restart([&](Config& c) { c.wget_program = wget; });
         serve_archive("AM1000_2307190", {{"AM1000_2307190.bin", "image"}});
       }},
      {"unzip unpacks the image and exits 2",
       [&] {
         std::string unzip = program("unzip.sh", "/usr/bin/unzip \"$@\"\nexit 2");
         restart([&](Config& c) { c.unzip_program = unzip; });
         serve_archive("AM1000_2307190", {{"AM1000_2307190.bin", "image"}});
       }},
  };
  const size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    write_file(dir_ / "tmp" / "AM1000_2307190.bin", "stale image from an earlier fetch");
    restart([](Config&) {});
    c.arrange();
    offer("AM1000", "2307190");
    EXPECT_EQ(queryAppmeterInfo(*daemon_), 0) << c.legend;
    EXPECT_TRUE(sent().empty()) << c.legend;
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "AM1000_2307190.bin")) << c.legend;
    EXPECT_EQ(open_descriptors(), descriptors) << c.legend;
  }
}

TEST_F(FileTransferTest, OnlyANewerReleaseOfTheMetersOwnLineIsFetched) {
  struct Case {
    const char* legend;
    std::string version, release;
  } cases[] = {
      {"the same release", "AM1000", "2307180"},
      {"an older release", "AM1000", "2307170"},
      {"another firmware line", "BM2000", "2399999"},
      {"a name that is not plain", "AM1000", "2399/../x"},
      {"too long together", "AM1000", std::string(21, '9')},
  };
  for (const Case& c : cases) {
    offer(c.version, c.release);
    EXPECT_EQ(queryAppmeterInfo(*daemon_), 0) << c.legend;
    EXPECT_TRUE(sent().empty()) << c.legend;
  }
  for (const auto& r : server_.requests()) EXPECT_NE(r.path.rfind("/update/", 0), 0u) << r.path;
}

TEST_F(FileTransferTest, ALogFileFromTheMeterReachesTheFtpServer) {
  const size_t descriptors = open_descriptors();
  const std::string log = bytes_of(5000);
  std::string name = "meter.log";
  auto r = meter_frame("14", name + std::string(32 - name.size(), ' ') + "00005000");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "80");
  for (size_t at = 0; at < log.size(); at += 3072) {
    r = meter_frame("15", log.substr(at, 3072), true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, "80");
  }
  EXPECT_EQ(fs::status(dir_ / "tmp" / name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  r = meter_frame("16", "");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "80");  // only after the upload ended
  EXPECT_TRUE(read_file(dir_ / "ftp" / name) == log);
  EXPECT_TRUE(read_file(dir_ / "tmp" / name) == log);  // the received file stays

  std::string cmdlines = read_file(dir_ / "cmdlines");
  EXPECT_NE(cmdlines.find(name), std::string::npos);
  EXPECT_EQ(cmdlines.find(kFtpPassword), std::string::npos);
  EXPECT_EQ(cmdlines.find("12345"), std::string::npos);

  // A repeat of the 16 uploads nothing a second time.
  EXPECT_EQ(meter_frame("16", "").at(0).code, "80");
  EXPECT_EQ(read_file(dir_ / "cmdlines"), cmdlines);
  EXPECT_EQ(open_descriptors(), descriptors);  // the file and the child's pipes are closed
}

TEST_F(FileTransferTest, AFailedUploadIsRefusedAndTriedAgainOnTheRepeat) {
  meter_frame("14", "retry.log" + std::string(23, ' ') + "00000003");
  meter_frame("15", "abc", true);
  fs::create_directory(dir_ / "ftp" / "retry.log");  // the server cannot store the file
  EXPECT_EQ(meter_frame("16", "").at(0).code, "81");
  fs::remove(dir_ / "ftp" / "retry.log");
  EXPECT_EQ(meter_frame("16", "").at(0).code, "80");  // the repeat uploads it
  EXPECT_EQ(read_file(dir_ / "ftp" / "retry.log"), "abc");
  const std::string runs = read_file(dir_ / "cmdlines");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2);  // one curl run per 16
  EXPECT_EQ(meter_frame("16", "").at(0).code, "80");         // and a further repeat uploads nothing
  EXPECT_EQ(read_file(dir_ / "cmdlines"), runs);
}

// The file and its entry in temp_dir are synced before the 16 is acknowledged; a sync that fails
// loses the file as a failed write does.
TEST_F(FileTransferTest, AReceivedFileIsSyncedWithItsFolderBeforeItsDoneIsAcknowledged) {
  const std::string tmp = fs::canonical(dir_ / "tmp").string();
  struct Case {
    const char* legend;
    bool failing;
    std::string answer;
  } cases[] = {{"syncs work", false, "80"}, {"the medium fails its syncs", true, "81"}};
  for (const Case& c : cases) {
    restart([](Config&) {});
    daemon_->syncs = test_support::SyncLog::calls();
    test_support::SyncLog::failing().store(c.failing);
    fs::remove(dir_ / "cmdlines");
    meter_frame("14", "synced.log" + std::string(22, ' ') + "00000003");
    meter_frame("15", "abc", true);
    EXPECT_EQ(meter_frame("16", "").at(0).code, c.answer) << c.legend;
    std::vector<std::string> want = {"fdatasync " + tmp + "/synced.log", "fsync " + tmp};
    if (c.failing) want.pop_back();  // the file's own sync failed: the folder is not synced
    EXPECT_EQ(test_support::SyncLog::entries(), want) << c.legend;
    EXPECT_EQ(fs::exists(dir_ / "tmp" / "synced.log"), !c.failing) << c.legend;
    EXPECT_EQ(fs::exists(dir_ / "cmdlines"), !c.failing) << c.legend << ": uploaded";
  }
  daemon_->syncs = {};
}

TEST_F(FileTransferTest, UploadsThatCannotSucceedAreNeverAcknowledgedAndAreBounded) {
  struct Case {
    const char* legend;
    std::function<void(Config&)> change;
  } cases[] = {
      {"the server refuses the login", [](Config& c) { c.log_ftp_password = "Wrong-Pass1"; }},
      {"the server is down", [](Config& c) { c.log_ftp_url = "ftp://127.0.0.1:1/"; }},
  };
  for (const Case& c : cases) {
    restart(c.change);
    fs::remove(dir_ / "cmdlines");
    meter_frame("14", "bounded.log" + std::string(21, ' ') + "00000003");
    meter_frame("15", "abc", true);
    for (int repeat = 0; repeat < kMaxUploadAttempts + 2; ++repeat) {
      EXPECT_EQ(meter_frame("16", "").at(0).code, "81") << c.legend;
    }
    std::string runs = read_file(dir_ / "cmdlines");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), kMaxUploadAttempts) << c.legend;
    EXPECT_TRUE(fs::exists(dir_ / "tmp" / "bounded.log")) << c.legend;
  }
}

// Everything under a folder, as paths relative to it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

TEST_F(FileTransferTest, RefusedNamesOpenNothingAndUploadNothing) {
  fs::create_symlink(dir_ / "elsewhere", dir_ / "tmp" / "linked.log");
  // A folder of that name, so that "a/b.log", if taken, would be written and uploaded.
  fs::create_directory(dir_ / "tmp" / "a");
  const std::set<std::string> before = tree(dir_ / "tmp");
  const std::string names[] = {"",
                               std::string(32, 'n'),
                               "a/b.log",
                               "..",
                               "../up.log",
                               ".hidden",
                               "-rf",
                               "phone_number",
                               "AM1000_2307190.bin",
                               "AM1000_2307190.zip",
                               "biz_3.dat",
                               "linked.log"};
  for (const std::string& name : names) {
    std::string field = name.substr(0, 32);
    field += std::string(32 - field.size(), ' ');
    EXPECT_EQ(meter_frame("14", field + "00000003").at(0).code, "80") << name;
    EXPECT_EQ(meter_frame("15", "xyz", true).at(0).code, "80") << name;
    EXPECT_EQ(meter_frame("16", "").at(0).code, "80") << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "cmdlines")) << read_file(dir_ / "cmdlines");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "phone_number"));
  EXPECT_EQ(tree(dir_ / "tmp"), before);
  EXPECT_FALSE(fs::exists(dir_ / "up.log"));
  EXPECT_TRUE(fs::is_empty(dir_ / "ftp"));
}

// A received file that did not reach the disk whole is never uploaded nor acknowledged: a
// file-size limit stands in for a full temp_dir.
TEST_F(FileTransferTest, AFileThatCouldNotBeWrittenWholeIsDeletedAndRefused) {
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = old_limit;
  small.rlim_cur = 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  meter_frame("14", "full.log" + std::string(24, ' ') + "00020000");
  for (int block = 0; block < 6; ++block) meter_frame("15", bytes_of(3072), true);
  auto done = meter_frame("16", "");

  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, "81");
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "full.log"));
  EXPECT_FALSE(fs::exists(dir_ / "cmdlines")) << "nothing was uploaded";
  EXPECT_EQ(meter_frame("16", "").at(0).code, "81") << "the repeat is refused too";
  EXPECT_TRUE(fs::is_empty(dir_ / "ftp"));
}

// Every message 14 starts afresh: a file whose upload failed is never uploaded under the next
// file's message 16.
TEST_F(FileTransferTest, EachReceivedFileStandsAlone) {
  meter_frame("14", "first.log" + std::string(23, ' ') + "00000003");
  meter_frame("15", "abc", true);
  fs::create_directory(dir_ / "ftp" / "first.log");  // the server cannot store it
  EXPECT_EQ(meter_frame("16", "").at(0).code, "81");
  fs::remove(dir_ / "ftp" / "first.log");
  // The next file's name is refused: nothing is open, so its 16 has nothing to upload.
  meter_frame("14", "../second.log" + std::string(19, ' ') + "00000003");
  meter_frame("15", "xyz", true);
  EXPECT_EQ(meter_frame("16", "").at(0).code, "80");
  std::string runs = read_file(dir_ / "cmdlines");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << "only the first attempt ran";
  EXPECT_TRUE(fs::is_empty(dir_ / "ftp"));
  // And a good third file goes up with a fresh count.
  meter_frame("14", "third.log" + std::string(23, ' ') + "00000003");
  meter_frame("15", "def", true);
  EXPECT_EQ(meter_frame("16", "").at(0).code, "80");
  EXPECT_EQ(read_file(dir_ / "ftp" / "third.log"), "def");
}

// Only the image of the release last fetched stays; archives go once unpacked.
TEST_F(FileTransferTest, FirmwareFilesDoNotPileUp) {
  write_file(dir_ / "tmp" / "meter.log", "received from the meter");
  write_file(dir_ / "tmp" / "AM1000_2307170.zip", "an archive left by a crash");
  for (const char* release : {"2307190", "2307200"}) {
    std::string stem = std::string("AM1000_") + release;
    serve_archive(stem, {{stem + ".bin", bytes_of(100)}});
    offer("AM1000", release);
    EXPECT_EQ(queryAppmeterInfo(*daemon_), 1) << release;
    sent();
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"AM1000_2307200.bin", "meter.log"}));
}

// With SIGCHLD ignored the kernel reaps children unseen; a failed upload must still read as
// failed.
TEST_F(FileTransferTest, AnUnseenChildIsNeverASuccess) {
  restart([&](Config& c) {
    c.curl_program = (dir_ / "fail.sh").string();
    write_file(c.curl_program, "#!/bin/sh\nexit 7\n");
    fs::permissions(c.curl_program, fs::perms::owner_all);
  });
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old_action);
  meter_frame("14", "unseen.log" + std::string(22, ' ') + "00000003");
  meter_frame("15", "abc", true);
  auto done = meter_frame("16", "");
  sigaction(SIGCHLD, &old_action, nullptr);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, "81");
}

}  // namespace
}  // namespace appmeter
