// Named conversations with the daemon: short tables of what the meter sends and what answer it
// expects, run by the command-line program and usable from tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "metersim/messages.h"
#include "metersim/meter.h"

namespace metersim {

// How long the daemon may take over one step of a file transfer by default; it allows for the
// upload of a received file, which the daemon bounds at two minutes.
inline constexpr std::chrono::milliseconds kTransferTimeout{130000};

struct ScenarioOptions {
  // How long an answer to a frame of ours may take.
  std::chrono::milliseconds answer_timeout{5000};
  // How long to wait for the daemon to speak first (it may wait for its phone number).
  std::chrono::milliseconds prompt_timeout{60000};
  // How long to give the daemon to open the line when it has nothing to say first.
  std::chrono::milliseconds settle_time{1500};
  // How long the daemon may take over the update phase, from the ACK of the status (58) to
  // request 20.
  std::chrono::milliseconds update_timeout{60000};
  // How long one step of a file transfer may take: the announcement of the firmware image
  // (after a status query, a download and an unpacking), the image itself, and the daemon's
  // answer to each frame of the log file (its ACK of the file's end waits for its upload).
  std::chrono::milliseconds transfer_timeout{kTransferTimeout};
  // What the startup scenario reports. The update scenario reports the meter's own identity and
  // status (Meter::identity(), Meter::status()), which change as the daemon's tables are
  // installed.
  Identity identity;
  Status status;
  // Where step progress goes; nullptr for none.
  std::FILE* progress = nullptr;
  // Called as each phase of a long scenario (the whole shift) begins, with the phase's name:
  // tests take services down and up here.
  std::function<void(std::string_view phase)> on_phase;
};

struct ScenarioResult {
  bool ok = false;
  // One line: the summary when ok, the reason otherwise.
  std::string line;
};

// A scenario's run() takes every frame received since the meter's records were last cleared
// into account; clear_records() before running one on a meter with a history.
struct Scenario {
  std::string_view name;
  std::string_view about;
  ScenarioResult (*run)(Meter&, const ScenarioOptions&);
};

// Every scenario, in the order the program lists them.
std::span<const Scenario> scenarios();
// nullptr when there is no scenario of that name.
const Scenario* find_scenario(std::string_view name);

// The meter's side of the start-up, as standing answers: request 12 is answered with the
// identity (57), request 13 with the status (58), each as the meter holds it when the request
// comes (so a later 58 reports what has been installed since). The first form makes id and st
// the meter's own first. Replaces handlers for 12 and 13.
void answer_startup(Meter& m, const Identity& id, const Status& st);
void answer_startup(Meter& m);

// Sends the log file the meter holds (Meter::log_file()) with Meter::send_file(); true when the
// daemon acknowledged its end. Not on the reader thread.
bool send_log_file(Meter& m, std::chrono::milliseconds step_timeout = kTransferTimeout);
// The meter's answer to request 21 ("send your log file"), as a standing answer: the log file
// goes out on the meter's task thread, and once the daemon has acknowledged its end the meter
// reports it delivered with message "22". Replaces a handler for 21.
void answer_log_request(Meter& m, std::chrono::milliseconds step_timeout = kTransferTimeout);

}  // namespace metersim
