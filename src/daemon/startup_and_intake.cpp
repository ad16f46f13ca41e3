// Entry point of the daemon: start-up in its fixed order, the worker threads and the serial
// intake loop.

#include <curl/curl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/worker.h"
#include "daemon/daemon.h"

namespace appmeter {

namespace {

constexpr int kPollMillis = 1000;
constexpr size_t kReadBufferSize = 5120;
constexpr auto kLineRetry = std::chrono::milliseconds(1000);

// The allocator for a daemon whose live heap is well under a megabyte: one arena for all threads
// (a thread's own arena keeps what it freed for itself, so every sender held its own peak), no
// growing mmap threshold, and free memory above 64 KiB at the top of the heap given back. The
// supervisor trims the rest once a second (trim_memory).
void settle_allocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  mallopt(M_TOP_PAD, 16 * 1024);
}

using Task = void (*)(Daemon&, std::stop_token);

// A thread body that takes its subsystem's context, handed the daemon (which converts to it).
template <auto Body>
void on_daemon(Daemon& d, std::stop_token stop) {
  Body(d, stop);
}

struct WorkerEntry {
  const char* name;
  Task body;
};

// Worker threads in their documented start order; the fleet worker, which takes the blocking
// work off the intake thread, the notice sender and the keeper, which takes the syncs off it,
// come last.
constexpr WorkerEntry kWorkers[] = {
    {"dtgTASK", on_daemon<dtgTASK>},       {"tachoTASK", on_daemon<tachoTASK>},
    {"meterTASK", on_daemon<meterTASK>},   {"publicTASK", on_daemon<publicTASK>},
    {"molitTASK", on_daemon<molitTASK>},   {"fleetTASK", on_daemon<fleetTASK>},
    {"noticeTASK", on_daemon<noticeTASK>}, {"keeperTASK", on_daemon<keeperTASK>},
};

}  // namespace

void start_workers(Daemon& d) {
  // From here on the frames to keep wait for the keeper's thread, not for the intake thread.
  d.keeper.use_thread();
  for (const WorkerEntry& w : kWorkers) {
    try {
      d.workers.emplace_back([&d, body = w.body](std::stop_token) { body(d, d.stop.get_token()); });
    } catch (const std::system_error&) {
      std::printf("Thread create failed. %s\n", w.name);
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
}

namespace {

// Reads whatever the line holds into the receive ring, then hands every byte in it to the
// dispatcher. Returns false when the line has failed and must be reopened.
bool intake_once(Daemon& d, uint8_t* buf) {
  struct pollfd p {
    d.uart.fd(), POLLIN | POLLERR, 0
  };
  int ready = ::poll(&p, 1, kPollMillis);
  bool line_ok = true;
  if (ready > 0) {
    if (p.revents & POLLIN) {
      ssize_t n = ::read(p.fd, buf, kReadBufferSize);
      if (n > 0) {
        d.uart.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        line_ok = false;
      }
    } else if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      line_ok = false;
    }
  }
  while (d.uart.uart1_kbhit()) ProcAPPMeter(d, d.uart.uart1_getchar());
  return line_ok;
}

void intake_loop(Daemon& d) {
  uint8_t buf[kReadBufferSize];
  std::stop_token stop = d.stop.get_token();
  while (!stop.stop_requested()) {
    if (d.uart.fd() >= 0 && intake_once(d, buf)) continue;
    // The line is missing or has failed: never spin on it. Wait, then open it afresh.
    d.link.close_line();
    if (!pause_for(stop, kLineRetry)) break;
    d.link.reopen_line();
  }
}

}  // namespace

void ProcAPPMeter(Daemon& d, uint8_t byte) {
  switch (d.assembler.push(byte)) {
    case FrameAssembler::Outcome::kPending:
      break;
    case FrameAssembler::Outcome::kNak:
      d.trace.frame_in(d.assembler.frame(), d.assembler.size());
      d.link.sendNAKMETER(d.assembler.frame());
      break;
    case FrameAssembler::Outcome::kFrame:
      d.link.count_frame_in();
      d.trace.frame_in(d.assembler.frame(), d.assembler.size());
      dispatch_frame(d, d.assembler.frame(), d.assembler.size());
      break;
  }
}

void meterTASK(Daemon& d, std::stop_token stop) {
  while (pause_for(stop, std::chrono::seconds(1))) d.link.meter_timer_tick();
}

void run_daemon(Daemon& d) {
  init_dtg(d);
  init_tacho(d);
  ReadConfig(d);
  // Before the line is read and before any sender runs: what the meter was told was received
  // comes back from the spool (held rows, queued blocks, pending notices, the block sequence).
  open_spool(d);
  // Capture, when switched on already, starts before the first frame.
  d.trace.start();
  d.link.reopen_line();
  curl_global_init(CURL_GLOBAL_ALL);
  start_workers(d);
  intake_loop(d);
}

int daemon_main(const char* config_path) {
  settle_allocator();
  Config config;
  std::string error;
  if (!load_config(config_path, config, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // A peer that closes a connection must never end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  // Children are waited for: an inherited "ignore" would let the kernel reap them unseen, and a
  // failed upload would read as success.
  ::signal(SIGCHLD, SIG_DFL);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Starting...APPmeter daemon Version %s\r\n", kVersion);
  Daemon d(std::move(config));
  run_daemon(d);
  return 0;
}

}  // namespace appmeter
