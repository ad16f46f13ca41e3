// The daemon's process-wide context: every record, state word, queue and the link state live
// here, so that a test can build its own daemon from start-up contents.
#pragma once

#include <stop_token>
#include <thread>
#include <vector>

#include "core/config.h"
#include "meter/meter_link.h"
#include "meter/meter_rx.h"
#include "meter/uart.h"

namespace appmeter {

struct Daemon {
  explicit Daemon(Config cfg);
  // Stops the worker threads and waits for them. In service nothing stops them: the daemon runs
  // until the board reboots.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Constant after start-up.
  const Config config;

  // The serial line. Its receive ring belongs to the intake thread; writes go through `link`
  // under link.tx_mutex.
  Uart uart;
  // Sequence numbers, transmit buffer and resend timer; guarded by link.tx_mutex.
  MeterLink link;

  // Intake thread only.
  FrameAssembler assembler;

  // Worker threads in start order; `stop` ends them (tests only).
  std::stop_source stop;
  std::vector<std::jthread> workers;
};

// Start-up after the configuration has been read: opens the line, initialises the HTTP library,
// starts the worker threads in their documented order and runs the intake loop until
// `d.stop` is requested. Exits the process with status 1 when a thread cannot be created.
void run_daemon(Daemon& d);

// Creates the worker threads in their documented order; a thread that cannot be created prints
// "Thread create failed. <name>" and ends the process with status 1.
void start_workers(Daemon& d);

// The whole daemon: reads the configuration file at `config_path` (a bad file prints one line
// and returns 2), prints the banner and runs. Returns only when the configuration is bad.
int daemon_main(const char* config_path);

// Hands one byte received from the meter to frame assembly and, for a complete frame, to the
// dispatcher.
void ProcAPPMeter(Daemon& d, uint8_t byte);

// Acts on one checked frame from the meter (`size` bytes from STX to ETX).
void dispatch_frame(Daemon& d, const uint8_t* frame, size_t size);

// Worker thread bodies; each returns only when `stop` is requested.
void meterTASK(Daemon& d, std::stop_token stop);

}  // namespace appmeter
