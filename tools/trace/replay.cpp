// The lab replay: meter, services and child programs from the trace, the daemon under test
// between them, and the comparison of what it did with what the trace shows.

#include "trace/replay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "metersim/metersim.h"
#include "testbed/testbed.h"

// Rebuilds the surroundings of a recorded daemon in a lab folder and checks that the daemon under
// test behaves as the trace shows. Recorded hosts are mapped to loopback addresses first, because
// the certificate, the services, the reply bodies and the configuration use that mapping. Services
// then answer from queues of recorded replies, shell scripts take the place of the child programs,
// and the daemon is started last. The meter's recorded frames are sent to it, each timed against
// the daemon's own frames, and in the end the trace it wrote is compared with the original.
extern char** environ;

namespace tracetool {

namespace fs = std::filesystem;
namespace tf = appmeter::trace;
using namespace std::chrono;

namespace {

struct Origin {
  std::string scheme, host;
  int port = 0;
  std::string path;  // up to '?'
};

// Without "://" the result stays empty with port 0. Otherwise scheme "https", "h:8443" and
// "/a?x=1" give host "h", port 8443 and path "/a". A missing port becomes 443 for https and 80 for
// other schemes, and a missing path becomes "/", so equal origins compare equal however they were
// written.
Origin parse_url(const std::string& url) {
  Origin o;
  size_t s = url.find("://");
  if (s == std::string::npos) return o;
  o.scheme = url.substr(0, s);
  size_t start = s + 3;
  size_t slash = url.find('/', start);
  std::string hostport =
      url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  std::string rest = slash == std::string::npos ? "/" : url.substr(slash);
  o.path = rest.substr(0, rest.find('?'));
  size_t colon = hostport.rfind(':');
  if (colon != std::string::npos) {
    o.host = hostport.substr(0, colon);
    o.port = std::atoi(hostport.c_str() + colon + 1);
  } else {
    o.host = hostport;
    o.port = o.scheme == "https" ? 443 : 80;
  }
  return o;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty search text would match at each position and the loop would not end. It can occur: a
  // host setting absent from the trace's configuration is mapped under the empty name.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "ba" into "baa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Replaces the file's content; `perms::none` leaves the permissions as they are. The temporary
// stream is closed at the end of its statement, so the content is written out before the
// permissions change.
void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::none) {
  std::ofstream(p, std::ios::binary) << text;
  if (perms != fs::perms::none) fs::permissions(p, perms);
}

// For tx and rx records, whose first field holds the raw bytes of the frame.
metersim::Frame frame_of(const tf::Record& r) {
  const std::string& raw = r.field(0);
  return metersim::parse_frame(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// The replies one lab service gives, in the order the trace recorded them, by method and path.
// An attempt that got no answer (an outage, a timeout) is answered by hanging up. How many
// attempts an outage took follows from the retry's jitter, so the lab does not insist on them:
// once the replay is well past the moment a failed attempt was recorded and an answer follows it
// in the trace, that answer is given.
struct Queued {
  testbed::Reply reply;
  bool failed = false;
  int64_t offset = 0;  // microseconds into the trace
};
// Shared between the service's connection threads, which call answer(), and replay(), which sets
// start and speed under the same mutex. The queues are filled without the lock, before a handler
// that reads them is installed.
struct Recorded {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::deque<Queued>> replies;
  // Whether the last reply handed out for the key was a failure. It decides what happens once the
  // queue is empty.
  std::map<std::pair<std::string, std::string>, bool> last_failed;
  steady_clock::time_point start;  // the lab's moment for the trace's first record
  double speed = 1;

  // Takes the next recorded reply for the method and path; the query plays no part. An attempt
  // beyond the recorded ones gets a 404, or a hang-up when the last reply given was a failed one.
  // A method not recorded for the path finds an empty queue and gets the 404.
  testbed::Reply answer(const testbed::Request& q) {
    std::lock_guard lock(mutex);
    auto key = std::make_pair(q.method, q.path);
    auto& queue = replies[key];
    // Elapsed lab time converted to trace time, to compare with the recorded offsets: at speed 4,
    // 3 seconds in the lab are 12 seconds of the trace.
    auto now = static_cast<int64_t>(
        static_cast<double>(duration_cast<microseconds>(steady_clock::now() - start).count()) *
        speed);
    // Guards the skipping below. Without it an outage that lasts to the end of the trace would be
    // dropped from the queue, and the daemon would get a 404 instead of a hang-up.
    auto answered_later = [&queue] {
      for (const Queued& e : queue) {
        if (!e.failed) return true;
      }
      return false;
    };
    // The margin is 2 seconds of trace time. With a failure recorded at 10 s and an answer after
    // it, an attempt at 11 s is hung up on, while one at 12.5 s drops the failure and gets the
    // answer.
    while (!queue.empty() && queue.front().failed && queue.front().offset + 2000000 < now &&
           answered_later()) {
      queue.pop_front();
    }
    if (queue.empty()) {
      testbed::Reply gone{404, "{\"replay\":\"no recorded reply\"}"};
      if (last_failed[key]) gone.hang_up = true;  // the outage goes on
      return gone;
    }
    Queued e = std::move(queue.front());
    queue.pop_front();
    last_failed[key] = e.failed;
    return e.reply;
  }
};

// The daemon under test as a child process; ended when this goes.
class Child {
 public:
  Child(std::vector<std::string> words, const fs::path& config, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so descriptor 1 is already the log file when it is
    // copied to 2, and both streams share one file offset.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The lab's servers and pseudo-terminal stay the lab's.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The configuration file becomes the last argument. It has to be added before the pointers are
    // collected, since growing the vector may move the strings they point into.
    words.push_back(config.string());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // posix_spawnp returns an error number and may leave the pid unspecified on failure, so it is
    // set back to -1, the value started() and the destructor test for.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Asks the process to end and waits, with no time limit, until it has, so the daemon is gone
  // before the lab around it is taken down.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  // With WNOHANG, waitpid gives 0 as long as the process runs. Once it has ended, the call
  // collects its status and returns the pid, which counts as not running.
  bool running() {
    int status;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A stand-in for one child program: it ends with the exit statuses the trace recorded, in order
// (and as a failure once they are used up), after as long as the original took.
std::string stand_in(const std::string& role, const std::vector<std::pair<int, double>>& runs,
                     const fs::path& images) {
  std::string s =
      "#!/bin/sh\n"
      "# Stand-in for " +
      role +
      " in a replay: the outcomes the trace recorded, in order.\n"
      "n=$(cat \"$0.count\" 2>/dev/null || echo 0)\n"
      "echo $((n + 1)) > \"$0.count\"\n"
      "status=1\n"
      "case $n in\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", runs[i].second);
    s += std::to_string(i) + ") status=" + std::to_string(runs[i].first) + "; sleep " + secs +
         " ;;\n";
  }
  s += "esac\n";
  // Reading the input to its end also keeps the writer from meeting a closed pipe.
  if (role == "curl") s += "cat >/dev/null\n";  // its configuration comes on standard input
  if (role == "wget") {
    s += "if [ $status = 0 ]; then while [ $# -gt 1 ]; do\n"
         "  if [ \"$1\" = -O ]; then : > \"$2\"; fi; shift\n"
         "done; fi\n";
  }
  // "$3" is IMAGE and "$5" is DIR, so the script depends on exactly this argument order. An image
  // that was not saved from the trace makes the copy fail and gives status 9.
  if (role == "unzip") {
    // unzip -o ARCHIVE IMAGE -d DIR: the image the daemon sent the meter, from the trace.
    s += "if [ $status = 0 ]; then cp '" + images.string() + "'/\"$3\" \"$5/$3\" || status=9; fi\n";
  }
  return s + "exit $status\n";
}

// The files the daemon sent the meter ("14", "15" blocks, "16"), by name, from the trace.
void save_images(const Trace& t, const fs::path& dir) {
  fs::create_directories(dir);
  // `last_seq` is the sequence number of the last "15" frame. A block sent again with the same
  // number is left out, so numbers 05, 06, 06, 07 add three blocks and not four.
  std::string name, data, last_seq;
  bool open = false;
  for (const tf::Record& r : t.records) {
    if (r.kind != tf::kKindTx) continue;
    metersim::Frame f = frame_of(r);
    if (f.code == "14") {
      std::string n = f.field(metersim::kDataOffset, 32);
      // The name is padded with spaces to its 32 characters. For a name of spaces alone the search
      // gives npos, and npos + 1 is 0, so the whole string is erased.
      n.erase(n.find_last_not_of(' ') + 1);
      name = n;
      data.clear();
      // The name becomes a file name in `dir`, so an empty one, one with a slash or one that
      // starts with a dot is not saved; its blocks and its "16" are then passed over.
      open = !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
    } else if (f.code == "15" && open && f.seq != last_seq) {
      metersim::Bytes p = f.payload();
      data.append(p.begin(), p.end());
    } else if (f.code == "16" && open) {
      write_text(dir / name, data);
      open = false;
    }
    if (f.code == "15") last_seq = f.seq;
  }
}

}  // namespace

// Gives `ran` with an empty difference when the daemon matched, `ran` with the first difference
// when it did not, and `error` without `ran` when the lab could not be set up or the daemon not
// started.
ReplayResult replay(const Trace& trace, const ReplayOptions& o) {
  ReplayResult result;
  auto say = [&o](const std::string& line) {
    if (o.progress != nullptr) {
      std::fprintf(o.progress, "replay: %s\n", line.c_str());
      std::fflush(o.progress);
    }
  };
  auto conf = [&trace](const char* key) {
    auto it = trace.config.find(key);
    return it == trace.config.end() ? std::string() : it->second;
  };
  try {
    fs::create_directories(o.lab);
    fs::path lab = fs::absolute(o.lab);
    for (const char* sub : {"tmp", "home", "bin", "spool"}) fs::create_directories(lab / sub);
    // The lab folder may come from an earlier replay. Trace files left there would be loaded
    // together with this run's and compared as if the daemon had just written them.
    fs::remove_all(lab / "trace");
    fs::create_directory(lab / "trace");
    fs::permissions(lab / "trace", fs::perms::owner_all);
    write_text(lab / "trace" / tf::kSwitchFile, "");

    // Lab addresses: one loopback address for each host the trace names, ports as recorded.
    const std::string authority = conf("authority_host");
    std::map<std::string, std::string> lab_host;
    int next = 201;
    // Gives a host its lab address on first sight and the same one afterwards. The authority asks
    // for number 200 and the others for 201, 202 and so on; two settings that name one host share
    // an address.
    auto host_for = [&](const std::string& h) {
      auto [it, added] = lab_host.emplace(h, "");
      if (added) it->second = testbed::Authority::unique_loopback(h == authority ? 200 : next++);
      return it->second;
    };
    host_for(authority);
    for (const char* key : {"app_server_base", "firmware_server_base", "drive_event_api_base"}) {
      host_for(parse_url(conf(key)).host);
    }
    std::vector<const tf::Record*> exchanges;
    for (const tf::Record& r : trace.records) {
      // Exchanges with the outcome "nohandle" get no service and no queued reply.
      if (r.kind == tf::kKindHttp && r.field(tf::kHttpOutcome) != "nohandle") {
        exchanges.push_back(&r);
        host_for(parse_url(r.field(tf::kHttpUrl)).host);
      }
    }
    // The port is written out even when the recorded URL left it to the scheme, in the same form
    // as the service keys below, so the configured base leads to the service that holds its
    // replies.
    auto lab_base = [&](const char* key) {
      Origin b = parse_url(conf(key));
      return b.scheme + "://" + lab_host[b.host] + ":" + std::to_string(b.port);
    };
    // Recorded bodies may name field hosts. Putting the lab addresses in their place keeps a
    // daemon that follows them on the lab's services.
    auto lab_text = [&](std::string text) {
      for (const auto& [field, here] : lab_host) text = replace_all(text, field, here);
      return text;
    };

    // The services, each with the replies recorded for it.
    std::vector<std::string> names;
    // The certificate is made once, at the first https exchange, and has to cover the address of
    // each later one too. That is why the mapping is completed before this list is taken.
    for (const auto& [field, here] : lab_host) names.push_back(here);
    std::optional<testbed::TestCa> ca;
    std::map<std::string, std::unique_ptr<testbed::Service>> services;
    std::map<std::string, std::shared_ptr<Recorded>> recorded;
    std::map<std::string, std::set<std::string>> paths;
    // Exchanges of one scheme, host and port share a service and a `Recorded`. The trace's order
    // is kept, and with it the order of the replies in each queue.
    for (const tf::Record* r : exchanges) {
      Origin u = parse_url(r->field(tf::kHttpUrl));
      std::string key = u.scheme + "://" + lab_host[u.host] + ":" + std::to_string(u.port);
      if (!services.count(key)) {
        std::optional<testbed::TlsFiles> tls;
        if (u.scheme == "https") {
          if (!ca) ca = testbed::TestCa::create(lab / "ca", names);
          tls = testbed::TlsFiles{ca->cert_file, ca->key_file};
        }
        services[key] = std::make_unique<testbed::Service>(lab_host[u.host], u.port, tls);
        recorded[key] = std::make_shared<Recorded>();
      }
      testbed::Reply reply;
      int64_t took = std::strtoll(r->field(tf::kHttpMicros).c_str(), nullptr, 10);
      // Microseconds become milliseconds, divided by the speed: 1500000 at speed 3 is a delay of
      // 500 ms. The 30 second limit below applies after that division.
      reply.delay = milliseconds(static_cast<int64_t>(static_cast<double>(took) / 1000 / o.speed));
      if (reply.delay > 30s) reply.delay = 30s;
      // An exchange with another outcome is hung up on after the same delay, so a recorded timeout
      // still keeps the daemon waiting as long as it did in the field, up to the limit.
      if (r->field(tf::kHttpOutcome) == "done") {
        reply.status = std::atoi(r->field(tf::kHttpStatus).c_str());
        reply.body = lab_text(r->field(tf::kHttpReply));
        // Replaces the default "application/json" of `Reply`; with an empty type the service sends
        // "text/plain".
        reply.content_type = "";
      } else {
        reply.hang_up = true;
      }
      bool failed = reply.hang_up;
      recorded[key]->replies[{r->field(tf::kHttpMethod), u.path}].push_back(
          {std::move(reply), failed, r->micros - trace.base()});
      paths[key].insert(u.path);
    }
    for (auto& [key, service] : services) {
      // The handler holds a shared pointer of its own. `recorded` is declared after `services` and
      // so is destroyed first, while the services' threads may still be answering from it.
      std::shared_ptr<Recorded> rec = recorded[key];
      for (const std::string& path : paths[key]) {
        service->set_handler(path, [rec](const testbed::Request& q) { return rec->answer(q); });
      }
    }
    say("services on " + std::to_string(services.size()) + " lab addresses");

    // Child programs: stand-ins that end as the recorded ones did.
    save_images(trace, lab / "images");
    std::map<std::string, std::vector<std::pair<int, double>>> runs;
    for (const tf::Record& r : trace.records) {
      if (r.kind != tf::kKindProg) continue;
      // The first line of the recorded arguments is the program. It is matched with the trace's
      // own configuration to find which role it played.
      std::string program = r.field(tf::kProgArgv).substr(0, r.field(tf::kProgArgv).find('\n'));
      for (const char* role : {"wget", "unzip", "curl", "reboot"}) {
        if (program == conf((std::string(role) + "_program").c_str())) {
          // A run the trace marks as timed out ends with 124 in place of its recorded exit status.
          int status =
              r.field(tf::kProgTimeout).empty() ? std::atoi(r.field(tf::kProgExit).c_str()) : 124;
          double secs = std::strtod(r.field(tf::kProgMicros).c_str(), nullptr) / 1e6 / o.speed;
          runs[role].push_back({status, std::min(secs, 30.0)});
        }
      }
    }
    for (const char* role : {"wget", "unzip", "curl", "reboot"}) {
      // Removes the run counter of an earlier replay in this folder; otherwise the script would go
      // on from the old number and miss the first recorded outcomes.
      fs::remove(lab / "bin" / (std::string(role) + ".count"));
      write_text(lab / "bin" / role, stand_in(role, runs[role], lab / "images"),
                 fs::perms::owner_all);
    }

    // The telephone number the daemon read.
    std::string phone = "01000000000";
    // The first "phone" note counts; without one the default number above stays.
    for (const tf::Record& r : trace.records) {
      if (r.kind == tf::kKindNote && r.field(0) == "phone") {
        phone = r.field(1);
        break;
      }
    }
    write_text(lab / "phone_number", phone + "\n");

    metersim::Meter meter;
    // The recorded ACKs and NAKs are sent by the loop below, so the simulator must not add its
    // own.
    meter.set_auto_ack(false);
    meter.set_install(false);
    std::string user = conf("log_ftp_user");
    // A recorded user name is taken over only when it has 7 characters, and the identifier below
    // only when it has 10; otherwise a fixed value of that length is used.
    if (user.size() != 7) user = "replay1";
    std::string appmeter_id = conf("appmeter_id");
    if (appmeter_id.size() != 10) appmeter_id = "0000000000";
    // The paths lead into the lab folder and the serial device is the simulated meter's. `ca_file`
    // is empty when the trace has no https exchange, since no certificate was made then.
    std::string config =
        "# A replay of a field trace in the lab.\n"
        "app_server_base = " +
        lab_base("app_server_base") + "\n" +
        "firmware_server_base = " + lab_base("firmware_server_base") + "\n" +
        "drive_event_api_base = " + lab_base("drive_event_api_base") + "\n" +
        "log_ftp_url = ftp://127.0.0.1:2102/\n"
        "log_ftp_user = " +
        user + "\n" +
        "log_ftp_password = Replay-Pas1\n"
        "authority_host = " +
        lab_host[authority] + "\n" + "authority_key = " + std::string(64, '0') + "\n" +
        "appmeter_id = " + appmeter_id + "\n" + "serial_device = " + meter.slave_path() + "\n" +
        "phone_number_file = " + (lab / "phone_number").string() + "\n" +
        "settings_file = " + (lab / "appmeter.ini").string() + "\n" +
        "temp_dir = " + (lab / "tmp").string() + "\n" + "home_dir = " + (lab / "home").string() +
        "\n" + "wget_program = " + (lab / "bin" / "wget").string() + "\n" +
        "unzip_program = " + (lab / "bin" / "unzip").string() + "\n" +
        "curl_program = " + (lab / "bin" / "curl").string() + "\n" +
        "reboot_program = " + (lab / "bin" / "reboot").string() + "\n" +
        "ca_file = " + (ca ? ca->ca_file : std::string()) + "\n" +
        "status_file = " + (lab / "status").string() + "\n" +
        "spool_dir = " + (lab / "spool").string() + "\n" +
        "trace_dir = " + (lab / "trace").string() + "\n";
    write_text(lab / "appmeterd.conf", config);

    // The clock starts here, after the slow preparations such as making certificates. Started
    // earlier, it would let answer() take recorded failures for long past and skip them.
    for (auto& [key, rec] : recorded) {
      std::lock_guard lock(rec->mutex);
      rec->start = steady_clock::now();
      rec->speed = o.speed;
    }
    if (o.daemon.empty()) {
      result.error = "no daemon to run";
      return result;
    }
    // Declared after the services and the meter and so destroyed before them: on each way out, an
    // exception included, the daemon is ended while its peers still exist.
    Child daemon(o.daemon, lab / "appmeterd.conf", lab / "daemon.log");
    if (!daemon.started()) {
      result.error = o.daemon.front() + ": cannot be started";
      return result;
    }
    say("daemon started; the meter plays " + std::to_string(trace.records.size()) + " records");

    // The meter's side. Each frame waits for the daemon's frame that the trace shows before it,
    // then keeps the recorded gap (divided by the speed).
    std::map<std::string, std::vector<metersim::Frame>> lab_frames;  // the daemon's, by code
    // An index into the meter's received frames, just behind the last match for the code, so one
    // frame is not counted twice.
    std::map<std::string, size_t> cursor;  // where each code's search goes on
    // Finds the daemon's frame number `ordinal` of a code, counted from 0, and waits up to `wait`
    // for each one still lacking. If codes 10, 20, 10 have arrived, ordinal 1 of "10" is the frame
    // at index 2 and the cursor moves to 3. After a timeout the cursor stays, so a later call goes
    // on from the same place.
    auto lab_frame = [&](const std::string& code,
                         size_t ordinal) -> std::optional<metersim::Frame> {
      auto& got = lab_frames[code];
      while (got.size() <= ordinal) {
        auto i = meter.wait_for_index([&code](const metersim::Frame& f) { return f.code == code; },
                                      o.wait, cursor[code]);
        if (!i) return std::nullopt;
        got.push_back(meter.received()[*i]);
        cursor[code] = *i + 1;
      }
      return got[ordinal];
    };
    std::map<std::string, size_t> sent_count;                      // the trace's tx, by code
    // A frame repeated with the same code and number replaces the earlier entry, so an answer is
    // matched to the latest sending before it.
    std::map<std::pair<std::string, std::string>, size_t> by_seq;  // (code, seq) -> ordinal
    std::optional<std::pair<std::string, size_t>> last_tx;
    int64_t last_tx_at = 0, last_rx_at = 0;
    steady_clock::time_point last_send{};
    size_t waits_failed = 0;
    auto scaled = [&o](int64_t micros) {
      return microseconds(static_cast<int64_t>(static_cast<double>(micros) / o.speed));
    };
    for (const tf::Record& r : trace.records) {
      if (r.kind == tf::kKindTx) {
        metersim::Frame f = frame_of(r);
        size_t ordinal = sent_count[f.code]++;
        by_seq[{f.code, f.seq}] = ordinal;
        // In a run of the daemon's frames the last one replaces those before it, and the meter's
        // next frame waits for that one.
        last_tx = {f.code, ordinal};
        last_tx_at = r.micros;
        continue;
      }
      if (r.kind != tf::kKindRx) continue;
      auto when = steady_clock::now();
      if (last_tx) {
        // A frame that does not come is counted but does not stop the replay: the meter goes on,
        // and the comparison at the end shows what was missing.
        if (!lab_frame(last_tx->first, last_tx->second)) ++waits_failed;
        when = steady_clock::now() + scaled(std::max<int64_t>(0, r.micros - last_tx_at));
        last_tx.reset();  // waited for once
      }
      // Both gaps must have passed. With the meter's frames at 10.0 s and 11.0 s and the daemon's
      // at 10.4 s, speed 2 puts the second at least 0.3 s after the daemon's frame arrived and 0.5
      // s after the meter's last one.
      if (last_send != steady_clock::time_point{}) {
        when = std::max(when, last_send + scaled(r.micros - last_rx_at));
      }
      metersim::Frame f = frame_of(r);
      metersim::Bytes bytes(f.raw);
      // An answer with a wrong checksum is not rebuilt but sent byte for byte, so the daemon meets
      // the same damage as in the field. One whose acknowledged frame is not found in the trace
      // also goes out as recorded.
      if ((f.code == "80" || f.code == "81") && f.checksum_ok) {
        // The meter answers the daemon's frame as it came in the lab (its own sequence number).
        auto it = by_seq.find({f.acked_code(), f.acked_seq()});
        if (it != by_seq.end()) {
          if (auto answered = lab_frame(it->first.first, it->second)) {
            bytes = metersim::build_ack(f.code, f.seq_number(), *answered,
                                        f.field(metersim::kDataOffset, metersim::kTimeWidth));
          } else {
            ++waits_failed;
          }
        }
      }
      std::this_thread::sleep_until(when);
      meter.send_raw(bytes);
      // Taken after the sending, so a delay moves the following frames back instead of letting
      // them bunch up.
      last_send = steady_clock::now();
      last_rx_at = r.micros;
    }
    say("the meter's side is played" +
        (waits_failed ? ", " + std::to_string(waits_failed) + " waits for the daemon gave up"
                      : std::string()));

    // What the trace shows after the meter's last frame, then a little more.
    int64_t end = trace.records.empty() ? 0 : trace.records.back().micros;
    // The 5 seconds are not divided by the speed. If the trace goes on for 30 s after the meter's
    // last frame, speed 10 gives 3 + 5 = 8 seconds.
    auto deadline = steady_clock::now() + scaled(std::max<int64_t>(0, end - last_rx_at)) + 5s;
    Trace got;
    std::string error;
    for (;;) {
      // The daemon may still be writing, so its trace is read again every 250 ms. The loop ends
      // early once nothing differs; at the deadline the difference from the latest reading is the
      // result. A trace that cannot be loaded yet counts as a difference.
      bool loaded = load({(lab / "trace").string()}, got, error);
      result.difference = loaded ? first_difference(trace, got) : "the daemon wrote no trace";
      if (result.difference.empty() || steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(250ms);
    }
    // Only a progress message: the result still rests on the comparison.
    if (!daemon.running()) say("the daemon ended before the replay did (see daemon.log)");
    // Set after the comparison, so an early return or an exception on the way leaves the result
    // marked as not run.
    result.ran = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace tracetool
