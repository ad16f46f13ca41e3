// testbed: serves stand-in network services on loopback until interrupted, printing a line per
// request.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testbed/drive_events.h"
#include "testbed/testbed.h"

namespace {

// For failures while running: an archive that cannot be opened, or an exception from setting up
// the services.
constexpr int kExitFailed = 1;
// For a command line that cannot be used, including a misnamed firmware archive.
constexpr int kExitUsage = 2;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: testbed --fleet [--host ADDRESS] [--port N] [--mdn DIGITS] [--quiet]\n"
               "               [--firmware-zip PATH [--firmware-sig PATH]] [--logfile-upload]\n"
               "               [--drive-events]\n"
               "               [--authority --cert-dir DIR]\n"
               "               [--dtg ADDRESS]\n"
               "  --fleet         serve the fleet app server for one vehicle (a vehicle-data\n"
               "                  update, a fare table, a city table of 8192 bytes, a toll table)\n"
               "  --host ADDRESS  loopback address to listen on (default 127.0.0.1)\n"
               "  --port N        port (default 0: any free port)\n"
               "  --mdn DIGITS    the vehicle's phone number (default 01212345678)\n"
               "  --quiet         print only the address line, no line per request\n"
               "  --firmware-zip PATH  offer the firmware archive PATH, named\n"
               "                  <version>_<release>.zip: the status reply announces that\n"
               "                  version and release, the archive is served at\n"
               "                  /update/<its file name>\n"
               "  --firmware-sig PATH  serve PATH as that archive's detached signature, at\n"
               "                  /update/<its file name>.sig (without it: 404)\n"
               "  --logfile-upload  the status reply asks for the meter's log file\n"
               "  --drive-events  also serve the drive-event API, on a free port of the same\n"
               "                  address\n"
               "  --authority     also serve the authority over HTTPS on ADDRESS: authentication\n"
               "                  on port 55000, reports on 45000 (each report printed whole)\n"
               "  --cert-dir DIR  where the authority's test CA is made; the daemon trusts\n"
               "                  DIR/ca.pem (its ca_file)\n"
               "  --dtg ADDRESS   also serve the DTG collection service: the allocation at\n"
               "                  ADDRESS:30000 (the daemon's authority_host) and the upload\n"
               "                  server it names, on a free port of ADDRESS\n");
}

// Printable ASCII as it is, every other byte as \xNN.
std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Needed where char is signed: a byte such as 0xB0 would be negative there and print as more
    // than two hex digits. As it is, it gives \xB0, four characters that fit the buffer.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool fleet = false;
  bool quiet = false;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string mdn(testbed::FleetServer::kDefaultMdn);
  std::string firmware_zip;
  std::string firmware_sig;
  bool logfile_upload = false;
  bool drive_events = false;
  bool authority = false;
  std::string cert_dir;
  std::string dtg_host;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--authority") {
      authority = true;
    } else if (arg == "--cert-dir" && has_value) {
      cert_dir = argv[++i];
    } else if (arg == "--fleet") {
      fleet = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--host" && has_value) {
      host = argv[++i];
    } else if (arg == "--port" && has_value) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || p < 0 || p > 65535) {
        std::fprintf(stderr, "testbed: bad --port %s\n", argv[i]);
        return kExitUsage;
      }
      port = static_cast<int>(p);
    } else if (arg == "--mdn" && has_value) {
      mdn = argv[++i];
    } else if (arg == "--firmware-zip" && has_value) {
      firmware_zip = argv[++i];
    } else if (arg == "--firmware-sig" && has_value) {
      firmware_sig = argv[++i];
    } else if (arg == "--logfile-upload") {
      logfile_upload = true;
    } else if (arg == "--dtg" && has_value) {
      dtg_host = argv[++i];
    } else if (arg == "--drive-events") {
      drive_events = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return kExitUsage;
    }
  }
  if (!fleet || (authority && cert_dir.empty()) ||
      (!firmware_sig.empty() && firmware_zip.empty())) {
    usage(stderr);
    return kExitUsage;
  }
  std::optional<std::pair<std::string, std::string>> firmware;
  testbed::Bytes archive;
  if (!firmware_zip.empty()) {
    firmware = testbed::FleetServer::firmware_name_parts(
        std::filesystem::path(firmware_zip).filename().string());
    if (!firmware) {
      std::fprintf(stderr, "testbed: --firmware-zip %s is not named <version>_<release>.zip\n",
                   firmware_zip.c_str());
      return kExitUsage;
    }
    std::ifstream in(firmware_zip, std::ios::binary);
    if (!in.is_open()) {
      std::fprintf(stderr, "testbed: cannot open %s\n", firmware_zip.c_str());
      return kExitFailed;
    }
    archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "testbed: cannot read %s\n", firmware_zip.c_str());
      return kExitFailed;
    }
  }
  testbed::Bytes signature;
  if (!firmware_sig.empty()) {
    std::ifstream in(firmware_sig, std::ios::binary);
    if (!in.is_open()) {
      std::fprintf(stderr, "testbed: cannot open %s\n", firmware_sig.c_str());
      return kExitFailed;
    }
    signature.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "testbed: cannot read %s\n", firmware_sig.c_str());
      return kExitFailed;
    }
  }

  // Block the stop signals before any thread exists, so only sigwait below receives them. A
  // shell starting us in the background ignores SIGINT; an ignored signal never reaches sigwait.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    testbed::FleetServer server(mdn, host, port);
    if (firmware) server.offer_firmware(firmware->first, firmware->second, archive, signature);
    if (logfile_upload) server.set_logfile_upload(true);
    std::optional<testbed::DriveEventApi> drive;
    if (drive_events) drive.emplace(host, 0);
    std::optional<testbed::TestCa> ca;
    std::optional<testbed::Authority> authority_server;
    if (authority) {
      ca = testbed::TestCa::create(cert_dir, {host});
      authority_server.emplace(host, testbed::TlsFiles{ca->cert_file, ca->key_file});
    }
    std::optional<testbed::DtgCollection> dtg;
    if (!dtg_host.empty()) dtg.emplace(dtg_host);
    std::mutex print_mutex;
    if (!quiet) {
      auto print_answer = [&print_mutex](const testbed::Request& r, const testbed::Reply& reply,
                                         bool sent) {
        std::lock_guard lk(print_mutex);
        if (reply.hang_up || !sent) {
          std::printf("%s %s -> no reply\n", r.method.c_str(), shown(r.target()).c_str());
        } else {
          std::printf("%s %s -> %d, %zu bytes\n", r.method.c_str(), shown(r.target()).c_str(),
                      reply.status, reply.body.size());
        }
        std::fflush(stdout);
      };
      server.on_answer(print_answer);
      if (drive) drive->on_answer(print_answer);
      if (authority_server) {
        authority_server->auth().on_answer(print_answer);
        authority_server->reports().on_answer(
            [&print_mutex, print_answer](const testbed::Request& r, const testbed::Reply& reply,
                                         bool sent) {
              print_answer(r, reply, sent);
              std::lock_guard lk(print_mutex);
              std::printf("%s\n", r.body.c_str());
              std::fflush(stdout);
            });
      }
      if (dtg) {
        dtg->alloc().on_answer(print_answer);
        dtg->upload().on_answer(print_answer);
      }
    }
    std::printf("testbed: fleet app server at %s\n", server.base_url().c_str());
    if (firmware) {
      std::printf("testbed: firmware %s release %s offered, %zu bytes at %s%s\n",
                  firmware->first.c_str(), firmware->second.c_str(), archive.size(),
                  server.base_url().c_str(),
                  testbed::FleetServer::firmware_path(firmware->first, firmware->second).c_str());
      if (!signature.empty()) {
        std::printf(
            "testbed: its signature, %zu bytes at %s%s\n", signature.size(),
            server.base_url().c_str(),
            testbed::FleetServer::signature_path(firmware->first, firmware->second).c_str());
      }
    }
    if (logfile_upload) std::printf("testbed: the status reply asks for the log file\n");
    if (drive) std::printf("testbed: drive-event API at %s\n", drive->base_url().c_str());
    if (authority_server) {
      std::printf("testbed: authority at %s and %s, CA %s\n",
                  authority_server->auth().base_url().c_str(),
                  authority_server->reports().base_url().c_str(), ca->ca_file.c_str());
    }
    if (dtg) {
      std::printf("testbed: DTG allocation at %s%s, uploads to %s\n",
                  dtg->alloc().base_url().c_str(),
                  std::string(testbed::DtgCollection::kAllocPath).c_str(),
                  dtg->upload().base_url().c_str());
    }
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.on_answer(nullptr);
    if (drive) drive->on_answer(nullptr);
    if (authority_server) {
      authority_server->auth().on_answer(nullptr);
      authority_server->reports().on_answer(nullptr);
    }
    if (dtg) {
      dtg->alloc().on_answer(nullptr);
      dtg->upload().on_answer(nullptr);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitFailed;
  }
}
