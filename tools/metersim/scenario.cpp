// The scenarios: each is a table of steps (what the meter does, what answer it waits for).

#include "metersim/scenario.h"

#include "metersim/records.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "metersim/dtg_rows.h"

namespace metersim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the meter sends in a step: the frame as built (empty when it sends nothing).
using Action = std::function<Bytes(Meter&, const ScenarioOptions&)>;

// Settle is the one kind that tolerates silence, and run_steps() leaves it out of the count of
// answers even when a frame does come.
enum class Wait {
  answer,    // answer_timeout; missing is a failure
  prompt,    // prompt_timeout; missing is a failure
  settle,    // settle_time; missing is fine
  transfer,  // transfer_timeout; missing is a failure
};

// The text members are views and own nothing, so whatever they point to must outlive the step.
// Literals do; dtg_scenario() builds its texts at run time and has to keep them alive itself.
struct Step {
  std::string_view what;
  Action act;               // nullptr: send nothing
  std::string_view expect;  // code of the awaited frame from the daemon; empty: any frame
  bool echoes = false;      // the awaited 80/81 must name the frame just sent
  Wait wait = Wait::answer;
};

// The frame is built when the step runs, not when the table is made, so every run takes a fresh
// sequence number and a static table can be used again. The code is captured as a view and must
// outlive the action. The frame is returned so that run_steps() can match the answer to its
// number.
Action send_message(std::string_view code, std::function<Bytes(const ScenarioOptions&)> data) {
  return [code, data](Meter& m, const ScenarioOptions& o) {
    Bytes frame = m.make_frame(code, data(o));
    m.send_raw(frame);
    return frame;
  };
}

// Only the checksum is wrong, so the code and sequence number in the returned frame are still the
// ones the daemon's NAK has to name.
Action send_corrupted(std::string_view code, std::function<Bytes(const ScenarioOptions&)> data) {
  return [code, data](Meter& m, const ScenarioOptions& o) {
    Bytes frame = m.corrupt_checksum(m.make_frame(code, data(o)));
    m.send_raw(frame);
    return frame;
  };
}

// What the sizes leave over goes last: with {5, 10} the line carries 5 bytes, then 10, then the
// rest, with the gap between them. The returned frame is the whole one, so its ACK is matched like
// any other.
Action send_in_pieces(std::string_view code, std::function<Bytes(const ScenarioOptions&)> data,
                      std::vector<size_t> pieces, milliseconds gap) {
  return [code, data, pieces, gap](Meter& m, const ScenarioOptions& o) {
    Bytes frame = m.make_frame(code, data(o));
    m.send_split(frame, pieces, gap);
    return frame;
  };
}

Bytes just_time(const ScenarioOptions&) {
  return timed_data({});
}
Bytes nothing(const ScenarioOptions&) {
  return {};
}
// Message "03": the time and a flag; '0' is an ordinary time report.
Bytes time_report(const ScenarioOptions&) {
  static constexpr uint8_t kOrdinary[] = {'0'};
  return timed_data(kOrdinary);
}
Bytes identity(const ScenarioOptions& o) {
  return timed_data(identity_data(o.identity));
}
Bytes status(const ScenarioOptions& o) {
  return timed_data(status_data(o.status));
}

std::string ms_text(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// Runs the steps; `next_index`, when given, says where in received() the first step looks (else
// at everything received since the records were last cleared) and receives the index after the
// last frame a step found.
ScenarioResult run_steps(Meter& m, const ScenarioOptions& o, std::string_view name,
                         const std::vector<Step>& steps, size_t* next_index = nullptr) {
  std::string answers;
  int checked = 0;
  // Each awaited frame is looked for after the one the previous step found, so a frame that came
  // before its step began (the daemon speaking first) still counts.
  size_t since = next_index ? *next_index : 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (o.progress) std::fprintf(o.progress, "-- %.*s\n", int(s.what.size()), s.what.data());
    auto start = Clock::now();
    // A step that sends nothing leaves an empty Frame here, so a step with `echoes` set needs an
    // action, or there is no number for the answer to name.
    Frame sent = s.act ? parse_frame(s.act(m, o)) : Frame{};
    milliseconds timeout = s.wait == Wait::answer     ? o.answer_timeout
                           : s.wait == Wait::prompt   ? o.prompt_timeout
                           : s.wait == Wait::transfer ? o.transfer_timeout
                                                      : o.settle_time;
    std::string code(s.expect);
    bool echoes = s.echoes;
    std::optional<Frame> got;
    // wait_for_index() gives back only the position, so the predicate also copies the matching
    // frame out. It runs under the record's lock and must not call the Meter.
    auto found = m.wait_for_index(
        [&](const Frame& f) {
          if (!code.empty() && f.code != code) return false;
          // Both number and code have to match, so an ACK left over from an earlier frame cannot
          // satisfy this step.
          if (echoes && (f.acked_seq() != sent.seq || f.acked_code() != sent.code)) return false;
          got = f;
          return true;
        },
        timeout, since);
    if (!found) {
      // Nothing was found, so `since` stays put and the next step searches from the same place.
      if (s.wait == Wait::settle) continue;
      std::string want = code.empty() ? std::string("any frame") : code;
      if (echoes) want += " naming " + sent.code + " #" + sent.seq;
      return {false, std::string(name) + ": step " + std::to_string(i + 1) + " (" +
                         std::string(s.what) + "): no " + want + " from the daemon within " +
                         std::to_string(timeout.count()) + " ms"};
    }
    // Frames passed over on the way to the match are not looked at again. If 12, 80 and 13 are at
    // 0, 1 and 2, the step awaiting 12 sets this to 1, and the step awaiting 13 skips the 80 and
    // sets it to 3.
    since = *found + 1;
    if (s.wait == Wait::settle) continue;
    ++checked;
    if (!answers.empty()) answers += ", ";
    // Measured from the start of the step, sending included. A frame that was already recorded
    // when the step began shows as almost no time.
    answers += got->code + " after " + ms_text(Clock::now() - start);
  }
  // Written on success only; after a failed step the caller's index is unchanged.
  if (next_index) *next_index = since;
  // A missing answer has already returned above, so reaching this line means every checked step
  // succeeded and one counter serves for both numbers.
  return {true, std::string(name) + ": " + std::to_string(checked) + " of " +
                    std::to_string(checked) + " answers as expected (" + answers + ")"};
}

ScenarioResult link_scenario(Meter& m, const ScenarioOptions& o) {
  // Built on the first call and kept. The actions get the meter and the options as arguments, so
  // the table holds nothing belonging to one run.
  static const std::vector<Step> steps = {
      {"wait for the daemon to open the line", nullptr, "", false, Wait::settle},
      {"send message 05, expect its ACK", send_message("05", just_time), "80", true},
      {"send 05 with a corrupted checksum, expect a NAK", send_corrupted("05", just_time), "81",
       true},
      {"send 05 in three pieces, expect its ACK",
       send_in_pieces("05", just_time, {5, 10}, milliseconds(50)), "80", true},
  };
  return run_steps(m, o, "link", steps);
}

ScenarioResult startup_scenario(Meter& m, const ScenarioOptions& o) {
  // Identity and status come from the options here, whereas the update and firmware scenarios send
  // what the meter itself holds. The 13 is a request and not an ACK, so its step matches on the
  // code alone.
  static const std::vector<Step> steps = {
      {"wait for the daemon's prompt (request 12)", nullptr, "12", false, Wait::prompt},
      {"send the identity (57), expect request 13", send_message("57", identity), "13"},
      {"send the status (58), expect its ACK", send_message("58", status), "80", true},
  };
  return run_steps(m, o, "startup", steps);
}

// The meter's own identity and status, as it holds them when the frame is built.
Bytes send_own(Meter& m, std::string_view code) {
  // Any code other than "57" gets the status as its data, so call this with "57" or "58" only. The
  // state is read at the moment of sending, which is how a status sent after an install reports
  // the new versions.
  Bytes data = code == "57" ? identity_message_data(m.identity()) : status_message_data(m.status());
  Bytes frame = m.make_frame(code, data);
  m.send_raw(frame);
  return frame;
}

// What a TableLoad gained between two looks, in words.
std::string table_words(const char* what, const TableLoad& before, const TableLoad& after) {
  // The counters cover the meter's whole life, so the phase's share is the difference. Going from
  // 4 blocks and 1 table to 7 blocks and 2 tables reads as 3 blocks with the size of the table
  // last installed; with the table count still at 1 it reads as 3 blocks, table incomplete.
  size_t blocks = after.blocks - before.blocks;
  if (after.tables == before.tables) {
    if (blocks == 0) return std::string("no ") + what + " table";
    return std::to_string(blocks) + " " + what + " block" + (blocks == 1 ? "" : "s") +
           ", table incomplete";
  }
  return std::to_string(blocks) + " " + what + " block" + (blocks == 1 ? "" : "s") + " / " +
         std::to_string(after.table.size()) + " bytes";
}

// True once the meter has acknowledged this frame from the daemon, waiting up to `timeout` (the
// automatic ACK goes out on the reader thread, just after the frame was recorded).
bool acknowledged_by_meter(Meter& m, const Frame& f, milliseconds timeout) {
  // Each look takes a new copy of the records, because the reader thread keeps adding to them
  // while this thread waits.
  auto acked = [&] {
    for (const Record& r : m.records()) {
      if (r.dir == Direction::to_daemon && r.frame.code == "80" && r.frame.acked_seq() == f.seq &&
          r.frame.acked_code() == f.code) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = Clock::now() + timeout;
  // The records are checked before the clock, so even a zero timeout gets one look.
  while (!acked()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// What the meter had installed before an update phase, to tell what the phase brought.
struct Installed {
  // Counts are kept rather than contents, so a table that arrives again with the same bytes still
  // shows up as installed in this phase.
  size_t vehicle = 0, fare = 0;
  TableLoad city, toll;
};
Installed installed(const Meter& m) {
  return {m.installed_count("17"), m.installed_count("18"), m.city_load(), m.toll_load()};
}

// The update phase after the status was acknowledged: the data frames are installed by the
// meter as they come; this answers the requests that need the meter to speak (a new prompt after
// a failed status query) and waits for request 20 and the meter's ACK of it. `since` is where in
// received() the phase begins; `before` what was installed before the status went out.
ScenarioResult take_update(Meter& m, const ScenarioOptions& o, size_t since,
                           const Installed& before) {
  if (o.progress) {
    std::fprintf(o.progress, "-- take the daemon's update frames until request 20\n");
  }
  const auto start = Clock::now();
  // One deadline covers the whole phase; answering a repeated 12 or 13 does not extend it.
  const auto deadline = start + o.update_timeout;
  Frame twenty;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    std::optional<Frame> got;
    auto found = m.wait_for_index(
        [&](const Frame& f) {
          // Data frames and ACKs are passed over, since the reader thread has already dealt with
          // them. Only the codes that need an answer from this thread or end the phase stop the
          // search.
          if (f.code != "12" && f.code != "13" && f.code != "20" && f.code != "22") return false;
          got = f;
          return true;
        },
        std::max(left, milliseconds(0)), since);
    if (!found) {
      return {false, "update: no request 20 from the daemon within " +
                         std::to_string(o.update_timeout.count()) + " ms of the status"};
    }
    since = *found + 1;
    if (got->code == "12") {
      if (o.progress) std::fprintf(o.progress, "-- prompted again: send the identity (57)\n");
      // The ACK is not awaited here. The loop goes back to searching, and the daemon's next
      // request shows whether the exchange moved on.
      send_own(m, "57");
    } else if (got->code == "13") {
      if (o.progress) std::fprintf(o.progress, "-- send the status (58) again\n");
      send_own(m, "58");
    } else if (got->code == "22") {
      // Request 22 in place of 20 ends the phase at once instead of letting the deadline run out.
      return {false,
              "update: the daemon sent request 22 (phone number unknown to the fleet "
              "server) instead of 20"};
    } else {
      twenty = *got;
      break;
    }
  }
  // Finding the 20 only proves that it was recorded; its ACK follows on the reader thread. This
  // relies on automatic ACKs being on and not withheld.
  if (!acknowledged_by_meter(m, twenty, o.answer_timeout)) {
    return {false, "update: request 20 #" + twenty.seq + " was not acknowledged by the meter"};
  }
  // Read after the phase, so the versions printed are those the data frames have just brought.
  const Status st = m.status();
  std::string line = "update: ";
  line += m.installed_count("17") > before.vehicle ? "vehicle data " + st.car_version
                                                   : std::string("no vehicle data");
  line += ", ";
  line += m.installed_count("18") > before.fare ? "fare table " + st.fare_version
                                                : std::string("no fare table");
  line += ", " + table_words("city", before.city, m.city_load());
  line += ", " + table_words("toll", before.toll, m.toll_load());
  line += "; request 20 acknowledged " + ms_text(Clock::now() - start) + " after the status";
  return {true, line};
}

// The meter is read when the step runs. That lets the firmware scenario use the same action before
// and after the install and send a different status each time.
Action send_own_action(std::string_view code) {
  return [code](Meter& m, const ScenarioOptions&) { return send_own(m, code); };
}

ScenarioResult update_scenario(Meter& m, const ScenarioOptions& o) {
  static const std::vector<Step> steps = {
      {"wait for the daemon's prompt (request 12)", nullptr, "12", false, Wait::prompt},
      {"send the meter's identity (57), expect request 13", send_own_action("57"), "13"},
      {"send the meter's status (58), expect its ACK", send_own_action("58"), "80", true},
  };
  // Must be taken before the steps run: the daemon may send data frames as soon as it has the
  // status, and a later snapshot would count them as already there.
  const Installed before = installed(m);
  size_t since = 0;
  // On success `since` is left just after the ACK of the status, and take_update() carries on from
  // there, so update frames that arrive before it starts are still seen.
  ScenarioResult startup = run_steps(m, o, "update", steps, &since);
  if (!startup.ok) return startup;
  return take_update(m, o, since, before);
}

std::string count_words(size_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

ScenarioResult firmware_scenario(Meter& m, const ScenarioOptions& o) {
  // The blocks (15) have no step of their own. The reader thread collects them, and the last step
  // passes over them while it looks for the 16.
  static const std::vector<Step> fetch = {
      {"wait for the daemon's prompt (request 12)", nullptr, "12", false, Wait::prompt},
      {"send the meter's identity (57), expect request 13", send_own_action("57"), "13"},
      {"send the meter's status (58), expect its ACK", send_own_action("58"), "80", true},
      {"expect the firmware image announced (14)", nullptr, "14", false, Wait::transfer},
      {"take the image block by block until its end (16)", nullptr, "16", false, Wait::transfer},
  };
  static const std::vector<Step> restart = {
      {"restart: send the identity (57), expect request 13", send_own_action("57"), "13"},
      {"send the new status (58), expect its ACK", send_own_action("58"), "80", true},
  };
  // Comparing this count later tells an image that was installed from a file that was merely
  // received.
  const size_t installs_before = m.firmware_installs();
  size_t since = 0;
  ScenarioResult got = run_steps(m, o, "firmware", fetch, &since);
  if (!got.ok) return got;
  // run_steps() leaves `since` one past the last match, so the frame before it is the 16. This
  // holds only as long as nobody clears the records in between.
  const Frame done = m.received().at(since - 1);
  // The meter takes and installs a frame before it acknowledges it. Waiting for this ACK therefore
  // makes sure the file is complete and the install count is final before both are read below.
  if (!acknowledged_by_meter(m, done, o.answer_timeout)) {
    return {false, "firmware: the end of the image (16 #" + done.seq + ") was not acknowledged"};
  }
  const std::optional<ReceivedFile> image = m.file_from_daemon();
  if (!image || !image->complete) return {false, "firmware: no complete file from the daemon"};
  const std::string what = "image " + image->name + ", " + std::to_string(image->data.size()) +
                           " bytes, " + count_words(image->blocks, "block");
  // An unchanged count means the file arrived but was not taken as this meter's firmware, for
  // instance because its name or size did not fit. The message gives both sizes and the firmware
  // version for comparison.
  if (m.firmware_installs() == installs_before) {
    return {false, "firmware: " + what + " (" + std::to_string(image->announced_size) +
                       " announced) is not an image of firmware " + m.status().fw_version +
                       "; not installed"};
  }
  const std::string release = m.status().fw_release;
  if (o.progress) {
    std::fprintf(o.progress, "-- installed %s: release %s\n", image->name.c_str(), release.c_str());
  }
  // A new snapshot after the image and before the second status, so the summary covers only what
  // the daemon sends after the restart.
  const Installed before = installed(m);
  // Goes on from the same `since`; starting at 0 would let the 13 of the first start-up answer the
  // restart's identity.
  ScenarioResult again = run_steps(m, o, "firmware", restart, &since);
  if (!again.ok) return again;
  ScenarioResult update = take_update(m, o, since, before);
  if (!update.ok) return update;
  return {true, "firmware: " + what + ", new release " + release + "; " + update.line};
}

// Why a file sent to the daemon did not get through: the last file frame the meter sent and
// what the daemon made of it.
std::string file_failure(Meter& m) {
  Frame last;
  // The scan runs over the whole record and the last file frame wins, which is the one the
  // transfer stopped at.
  for (const Record& r : m.records()) {
    const std::string& c = r.frame.code;
    if (r.dir == Direction::to_daemon && (c == "14" || c == "15" || c == "16")) last = r.frame;
  }
  if (last.code.empty()) return "nothing was sent";
  size_t naks = 0;
  for (const Frame& f : m.received("81")) {
    // A resend repeats the same bytes and so the same number, which makes all NAKs of one frame
    // add up here: the first try and three resends, each refused, give 4.
    naks += f.acked_seq() == last.seq && f.acked_code() == last.code ? 1 : 0;
  }
  std::string what = last.code + " #" + last.seq;
  if (naks == 0) return "no answer to " + what;
  return what + " was refused (NAK) " + std::to_string(naks) + " time" + (naks == 1 ? "" : "s");
}

ScenarioResult logfile_scenario(Meter& m, const ScenarioOptions& o) {
  // The first step has to find an ACK naming the new 03, which moves the search past all older
  // frames. Only a 21 recorded after that ACK counts, even late in a whole shift.
  static const std::vector<Step> ask = {
      {"send the meter's time (03, flag 0), expect its ACK", send_message("03", time_report), "80",
       true},
      {"expect request 21 (the fleet wants the log file)", nullptr, "21"},
  };
  static const std::vector<Step> report = {
      {"report the log file delivered (22), expect its ACK", send_message("22", nothing), "80",
       true},
  };
  // Name and size are noted before the transfer, for the report at the end.
  const std::string name = m.log_file_name();
  const size_t size = m.log_file().size();
  size_t since = 0;
  ScenarioResult asked = run_steps(m, o, "logfile", ask, &since);
  if (!asked.ok) return asked;
  if (o.progress) {
    std::fprintf(o.progress, "-- send the log file (14, blocks 15, 16), each after its ACK\n");
  }
  const auto start = Clock::now();
  if (!send_log_file(m, o.transfer_timeout)) {
    return {false, "logfile: " + name + " did not get through: " + file_failure(m)};
  }
  const std::string sent = ms_text(Clock::now() - start);
  // No index is passed, so the search starts at the first record. That works because the awaited
  // 80 must name the 22 just sent.
  ScenarioResult reported = run_steps(m, o, "logfile", report);
  if (!reported.ok) return reported;
  // Rounds up. With blocks of 3072 bytes, a log of 7000 gives 10071 / 3072 = 3 blocks, and an
  // empty log gives 0.
  const size_t blocks = (size + kMaxBlockSize - 1) / kMaxBlockSize;
  return {true, "logfile: " + name + ", " + std::to_string(size) + " bytes, " +
                    count_words(blocks, "block") + " delivered in " + sent + ", 22 acknowledged"};
}

// A message "71" of event records, escaped as the meter sends them.
Action send_records(std::function<std::vector<Bytes>()> records) {
  // `records` is called when the step runs, so whatever it refers to must still exist then.
  return [records](Meter& m, const ScenarioOptions&) {
    Bytes frame = m.make_frame("71", event_data(records()), true);
    m.send_raw(frame);
    return frame;
  };
}

// One short shift: power on, two buttons (one a door signal the authority does not get), a trip
// of three units and its end, power off. Times are now; positions in Seoul.
ScenarioResult trip_scenario(Meter& m, const ScenarioOptions& o) {
  if (o.progress) std::fprintf(o.progress, "-- wait for the driver's authentication (32 or 42)\n");
  std::optional<Frame> outcome;
  // The search starts at the first record, so an authentication that finished before this scenario
  // began counts. The first of the four codes decides: a 31 recorded before a 32 ends the
  // scenario.
  auto found = m.wait_for_index(
      [&](const Frame& f) {
        if (f.code != "31" && f.code != "32" && f.code != "33" && f.code != "42") return false;
        outcome = f;
        return true;
      },
      o.transfer_timeout);
  if (!found) return {false, "trip: the daemon did not authenticate the driver"};
  if (outcome->code == "31" || outcome->code == "33") {
    return {false, "trip: the authentication ended with request " + outcome->code};
  }
  // One reading of the clock serves every record, so the times within the trip keep their
  // distances however long the ACKs take.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  auto power = [now](uint8_t state, uint16_t seq) {
    PowerRecord p;
    p.event_time = now;
    p.power_state = state;
    p.daily_seq = seq;
    return record(p);
  };
  auto button = [now](uint8_t b, uint16_t seq) {
    ButtonRecord r;
    r.event_time = now + 5;
    r.button = b;
    r.daily_seq = seq;
    return record(r);
  };
  auto unit = [now](uint16_t idx) {
    TripUnitRecord u;
    u.trip_no = 1;
    u.unit_idx = idx;
    // Unit 2, the last, falls at now + 120 with a sum of 4800 + 200 = 5000, which is the pay the
    // trip-end record reports.
    u.event_time = now + 60 + 30 * idx;
    u.sum_pay = 4800 + 100 * idx;
    u.pay_flags = 0x01;
    return record(u);
  };
  // Not static, unlike the other tables: the actions refer to `now` and to the helpers above,
  // which are locals of this call.
  const std::vector<Step> steps = {
      {"send 71: power on, expect its ACK once reported",
       send_records([&] { return std::vector<Bytes>{power(1, 1)}; }), "80", true, Wait::transfer},
      {"send 71: buttons 01 and 91 (a door signal), expect its ACK", send_records([&] {
         return std::vector<Bytes>{button(1, 1), button(91, 1)};
       }),
       "80", true, Wait::transfer},
      {"send 71: trip 1, units 0 to 2, expect its ACK", send_records([&] {
         return std::vector<Bytes>{unit(0), unit(1), unit(2)};
       }),
       "80", true, Wait::transfer},
      {"send 71: trip 1 ends, expect its ACK once the trip is reported", send_records([&] {
         TripEndRecord e;
         e.trip_no = 1;
         e.event_time = now + 200;
         e.in_time = now + 60;
         e.out_time = now + 190;
         e.pay = 5000;
         return std::vector<Bytes>{record(e)};
       }),
       "80", true, Wait::transfer},
      {"send 71: power off, expect its ACK",
       send_records([&] { return std::vector<Bytes>{power(0, 2)}; }), "80", true, Wait::transfer},
  };
  size_t since = *found + 1;
  // Starts just after the authentication frame. Each step waits up to transfer_timeout, because
  // the daemon acknowledges a 71 only once it has passed the reports on.
  ScenarioResult r = run_steps(m, o, "trip", steps, &since);
  // The 6 characters cut off are the "trip: " that run_steps() puts in front. A failure keeps its
  // line as it is.
  if (r.ok) r.line = "trip: driver accepted (" + outcome->code + "); " + r.line.substr(6);
  return r;
}

// The end of the update phase (99), then a shift's DTG rows: each message 70 must be
// acknowledged.
ScenarioResult dtg_scenario(Meter& m, const ScenarioOptions& o) {
  std::vector<DtgMessage> shift = dtg_shift(DtgShift{});
  std::vector<std::string> names;
  // The steps hold views into these strings. Without the reservation a growing vector could move
  // them, and a short string keeps its characters inside the object, so the views would dangle.
  names.reserve(shift.size());
  std::vector<Step> steps = {
      {"wait for the daemon to open the line", nullptr, "", false, Wait::settle},
      {"send 99 (update over: the daemon asks for its DTG channel)", send_message("99", nothing),
       "", false, Wait::settle},
  };
  size_t rows = 0;
  for (const DtgMessage& msg : shift) {
    names.push_back("send 70 " + msg.segment + " with " + std::to_string(msg.rows.size()) +
                    " rows, expect its ACK");
    // A copy for the action to capture by value, so the step does not depend on the loop variable.
    Bytes data = msg.data;
    steps.push_back({names.back(),
                     [data](Meter& mm, const ScenarioOptions&) {
                       Bytes frame = mm.make_frame("70", data);
                       mm.send_raw(frame);
                       return frame;
                     },
                     "80", true});
    rows += msg.rows.size();
  }
  ScenarioResult r = run_steps(m, o, "dtg", steps);
  if (r.ok)
    r.line +=
        "; " + std::to_string(rows) + " DTG rows in " + std::to_string(shift.size()) + " messages";
  return r;
}

// ---- The whole shift.

// What one phase of the shift did, for the summary.
struct PhaseSummary {
  std::string name;
  Clock::duration took{};
  size_t sent = 0, received = 0;  // frames meter->daemon and daemon->meter
  size_t naks = 0, repeats = 0;   // NAKs from the daemon; frames it sent again byte for byte
};

// Counts the frames of each direction recorded from index `from` of records() on.
void count_frames(const Meter& m, size_t from, PhaseSummary& p) {
  // A copy, so frames that arrive during the count are left out.
  auto records = m.records();
  std::vector<Bytes> seen;
  for (size_t i = from; i < records.size(); ++i) {
    const Frame& f = records[i].frame;
    if (records[i].dir == Direction::to_daemon) {
      ++p.sent;
      continue;
    }
    ++p.received;
    if (f.code == "81") ++p.naks;
    // Only frames of this phase are compared, so the repeat of a frame first sent in an earlier
    // phase counts as new. ACKs and NAKs are never counted as repeats.
    if (f.code != "80" && f.code != "81" &&
        std::find(seen.begin(), seen.end(), f.raw) != seen.end()) {
      ++p.repeats;
    }
    seen.push_back(f.raw);
  }
}

// Sends a message 71 and waits for the daemon's ACK naming it.
bool send71_acked(Meter& m, const Bytes& data, milliseconds timeout, bool corrupt_first = false) {
  if (corrupt_first) {
    // Taken before sending, here and below: an answer can be recorded before the wait begins, and
    // an index read afterwards would skip it.
    size_t since = m.received_count();
    Bytes bad = m.corrupt_checksum(m.make_frame("71", data, true));
    m.send_raw(bad);
    Frame b = parse_frame(bad);
    // The damaged frame has to draw a NAK naming its own number before the good one goes out.
    // Otherwise the call fails without sending the good frame.
    if (!m.wait_for([&](const Frame& f) { return f.code == "81" && f.acked_seq() == b.seq; },
                    milliseconds(5000), since)) {
      return false;
    }
  }
  size_t since = m.received_count();
  // Built anew and not repaired, so the good frame has its own sequence number and the ACK cannot
  // be confused with an answer to the damaged one.
  Bytes frame = m.make_frame("71", data, true);
  m.send_raw(frame);
  Frame sent = parse_frame(frame);
  return m
      .wait_for(
          [&](const Frame& f) {
            return f.code == "80" && f.acked_code() == "71" && f.acked_seq() == sent.seq;
          },
          timeout, since)
      .has_value();
}

// Fixed times make every record the same from run to run: 2025-12-22 10:00:00 UTC.
constexpr uint32_t kShiftStart = 1766397600;

// One trip's messages 71: power on (first trip only), buttons, drive samples, trip units, the
// trip's end. Records of one trip share its number.
std::vector<Bytes> trip_messages(uint16_t trip, bool power_on) {
  // Trips count from 1 and start an hour apart: trip 3 begins 7200 seconds after kShiftStart.
  const uint32_t t0 = kShiftStart + 3600u * (trip - 1u);
  std::vector<Bytes> out;
  // The power record makes four messages for the first trip and three for the others, so message 0
  // of a later trip is the one with the buttons.
  if (power_on) {
    PowerRecord p;
    p.event_time = t0;
    p.power_state = 1;
    p.daily_seq = 1;
    out.push_back(event_data(std::vector<Bytes>{record(p)}));
  }
  ButtonRecord hire;
  hire.event_time = t0 + 60;
  hire.button = 1;
  hire.daily_seq = trip;
  ButtonRecord door = hire;
  door.button = 91;  // a door signal: the authority does not get it
  auto drive = drive_records(drive_shift(3, t0 + 60));
  Bytes buttons = event_data(std::vector<Bytes>{record(hire), record(door)});
  // The drive records follow the two button records in the same message, so one 71 carries
  // different record types.
  buttons.insert(buttons.end(), drive.begin(), drive.end());
  out.push_back(buttons);
  std::vector<Bytes> units;
  for (uint16_t i = 0; i < 3; ++i) {
    TripUnitRecord u;
    u.trip_no = trip;
    u.unit_idx = i;
    // The units fall at t0 + 120, 150 and 180, between the trip's in_time of t0 + 60 and its
    // out_time of t0 + 290.
    u.event_time = t0 + 120 + 30u * i;
    u.sum_pay = 4800u + 100u * i;
    u.pay_flags = 0x01;
    units.push_back(record(u));
  }
  out.push_back(event_data(units));
  TripEndRecord e;
  e.trip_no = trip;
  e.event_time = t0 + 300;
  e.in_time = t0 + 60;
  e.out_time = t0 + 290;
  // Differs per trip, 5100, 5200 and 5300, so the trips can be told apart by their pay as well as
  // by their number.
  e.pay = 5000u + 100u * trip;
  out.push_back(event_data(std::vector<Bytes>{record(e)}));
  return out;
}

// The driver logs in twice: with an employee number the fleet server confirms (59; the
// authority's acceptance brings the employee information 42, whose first ACK the meter
// withholds so that the daemon repeats it), then with a driver code (60; acceptance brings 32).
ScenarioResult driver_login(Meter& m, const ScenarioOptions& o) {
  static constexpr uint8_t kEmployee[] = {'0', '0', '0', '1'};
  // Normal operation began with the update's end: the driver of the identity (57) is
  // authenticated first.
  auto first_auth =
      m.wait_for([](const Frame& f) { return f.code == "31" || f.code == "32" || f.code == "33"; },
                 o.transfer_timeout);
  // Searched from the first record, as the answer may have come before this phase began. A 31 or
  // 33 found first is a failure, the same as none at all.
  if (!first_auth || first_auth->code != "32") {
    return {false, "login: the meter's driver was not authenticated after the update"};
  }
  size_t since = m.received_count();
  // Has to come before the 59 goes out. The reader thread acknowledges a 42 as soon as it arrives,
  // before this thread could step in. While this is on, no frame at all gets an automatic ACK, so
  // every way out below turns it off again.
  m.set_withhold_acks(true);
  m.send("59", timed_data(kEmployee));
  auto first = m.wait_for_code("42", o.transfer_timeout, since);
  if (!first) {
    m.set_withhold_acks(false);
    return {false, "login: no employee information (42) after message 59"};
  }
  if (o.progress) std::fprintf(o.progress, "-- withhold the ACK of 42: the daemon repeats it\n");
  // The repeat is recognised by identical bytes, sequence number included. The search begins at
  // the current end of the record because the first 42 would match itself.
  auto repeat = m.wait_for([&](const Frame& f) { return f.raw == first->raw; }, milliseconds(9000),
                           m.received_count());
  m.set_withhold_acks(false);
  if (!repeat) return {false, "login: the unacknowledged 42 was not repeated"};
  // The repeat came while ACKs were withheld, so it is acknowledged by hand and the daemon can
  // stop repeating.
  m.send_ack(*repeat);
  // Nine '#' and nine digits make an 18-character driver code; the four digits appended below
  // bring the data to 22 bytes before timed_data() is applied.
  std::string code = "#########" + std::string("987654321");
  Bytes data(code.begin(), code.end());
  data.insert(data.end(), {'0', '0', '4', '2'});
  since = m.received_count();
  m.send("60", timed_data(data));
  // Either code counts as acceptance, and the summary names the one that came. `since` was renewed
  // above so that the 42 of the first login does not match.
  auto accepted = m.wait_for([](const Frame& f) { return f.code == "32" || f.code == "42"; },
                             o.transfer_timeout, since);
  if (!accepted) return {false, "login: the driver code (60) was not authenticated"};
  return {true, "login: 59 confirmed and answered with 42 (repeated once), 60 accepted with " +
                    accepted->code};
}

ScenarioResult whole_shift_scenario(Meter& m, const ScenarioOptions& o) {
  std::vector<PhaseSummary> phases;
  std::string lines;
  // Runs one phase and keeps its counts and its line of text. Success returns an empty line,
  // because the text is already in `lines`; a failure returns the phase's own result, and the
  // caller ends the shift with it.
  auto phase = [&](const char* name, const std::function<ScenarioResult()>& body) {
    if (o.progress) std::fprintf(o.progress, "== phase: %s\n", name);
    if (o.on_phase) o.on_phase(name);
    PhaseSummary p;
    p.name = name;
    // Marks where this phase's frames begin for count_frames(). The records must not be cleared
    // while a body runs, or the index would point at the wrong place.
    size_t from = m.records().size();
    auto start = Clock::now();
    ScenarioResult r = body();
    p.took = Clock::now() - start;
    count_frames(m, from, p);
    phases.push_back(p);
    if (!lines.empty()) lines += "; ";
    lines += r.line;
    return r.ok ? ScenarioResult{true, ""} : r;
  };
  auto fail_or = [&](ScenarioResult r) { return r; };

  // Start-up, the newer firmware into the meter, its restart and the update phase (to 20).
  if (auto r = phase("start-up and updates", [&] { return firmware_scenario(m, o); }); !r.ok) {
    return fail_or(r);
  }
  if (auto r = phase("driver login", [&] { return driver_login(m, o); }); !r.ok) return r;
  for (uint16_t trip = 1; trip <= 3; ++trip) {
    std::string name = "trip " + std::to_string(trip);
    auto r = phase(name.c_str(), [&]() -> ScenarioResult {
      // The power-on record goes out with trip 1 only, since the meter stays on for the rest of
      // the shift.
      auto messages = trip_messages(trip, trip == 1);
      for (size_t i = 0; i < messages.size(); ++i) {
        // The second trip's first message goes out once with a corrupted checksum.
        bool corrupt = trip == 2 && i == 0;
        if (!send71_acked(m, messages[i], o.transfer_timeout, corrupt)) {
          return {false, name + ": message 71 #" + std::to_string(i + 1) + " not acknowledged"};
        }
      }
      return {true, name + ": " + std::to_string(messages.size()) + " messages 71 acknowledged"};
    });
    if (!r.ok) return r;
  }
  if (auto r = phase(
          "DTG rows",
          [&]() -> ScenarioResult {
            DtgShift shift;
            // The same fixed start as the trips, so these rows too carry the same times from run
            // to run.
            shift.start = kShiftStart;
            shift.segment_rows = {25, 40};
            size_t rows = 0, messages = 0;
            for (const DtgMessage& msg : dtg_shift(shift)) {
              size_t since = m.received_count();
              Bytes frame = m.make_frame("70", msg.data);
              // Each message is sent only after the ACK of the one before, so a failure stops the
              // phase at the first unanswered message.
              m.send_raw(frame);
              Frame sent = parse_frame(frame);
              if (!m.wait_for(
                      [&](const Frame& f) { return f.code == "80" && f.acked_seq() == sent.seq; },
                      o.answer_timeout, since)) {
                return {false, "dtg: a message 70 was not acknowledged"};
              }
              rows += msg.rows.size();
              ++messages;
            }
            return {true, "dtg: " + std::to_string(rows) + " rows in " + std::to_string(messages) +
                              " messages 70"};
          });
      !r.ok) {
    return r;
  }
  if (auto r = phase(
          "error report",
          [&]() -> ScenarioResult {
            static constexpr uint8_t kError[] = {'0', '7'};
            size_t since = m.received_count();
            uint32_t seq = m.send("44", kError);
            // send() returns a number but acked_seq() is compared as text, so the number is padded
            // to six digits: 42 becomes "000042". Six digits and the terminator fill the 7 bytes.
            char want[7];
            std::snprintf(want, sizeof want, "%06u", seq);
            if (!m.wait_for([&](const Frame& f) { return f.code == "80" && f.acked_seq() == want; },
                            o.answer_timeout, since)) {
              return {false, "error: message 44 was not acknowledged"};
            }
            return {true, "error: 44 (error 07) acknowledged"};
          });
      !r.ok) {
    return r;
  }
  // Comes after the login and the trips, so its search passes over many older frames; the ACK it
  // awaits first is tied to the number of its own 03.
  if (auto r = phase("log file", [&] { return logfile_scenario(m, o); }); !r.ok) return r;
  if (auto r = phase(
          "reboot request",
          [&]() -> ScenarioResult {
            // The same message 03 as the ordinary time report, but with flag '1' in place of '0'.
            // The phase asks only for its ACK.
            static constexpr uint8_t kReboot[] = {'1'};
            size_t since = m.received_count();
            uint32_t seq = m.send("03", timed_data(kReboot));
            char want[7];
            std::snprintf(want, sizeof want, "%06u", seq);
            if (!m.wait_for([&](const Frame& f) { return f.code == "80" && f.acked_seq() == want; },
                            o.answer_timeout, since)) {
              return {false, "reboot: message 03 was not acknowledged"};
            }
            return {true, "reboot: 03 with flag 1 acknowledged"};
          });
      !r.ok) {
    return r;
  }

  // Reached only when every phase succeeded; a failed shift returns earlier and prints no table.
  if (o.progress) {
    std::fprintf(o.progress,
                 "\n| phase | took | meter sent | daemon sent | NAKs | repeated by the daemon |\n"
                 "|---|---|---|---|---|---|\n");
    for (const PhaseSummary& p : phases) {
      std::fprintf(o.progress, "| %s | %.1f s | %zu | %zu | %zu | %zu |\n", p.name.c_str(),
                   std::chrono::duration<double>(p.took).count(), p.sent, p.received, p.naks,
                   p.repeats);
    }
  }
  return {true, "shift: " + lines};
}

constexpr Scenario kScenarios[] = {
    {"link", "ACK of a well-formed frame, NAK of a bad checksum, ACK of a split frame",
     link_scenario},
    {"startup", "answer request 12 with identity (57) and status (58) until 58 is acknowledged",
     startup_scenario},
    {"update",
     "start-up, then install the vehicle data, fare, city and toll tables the daemon sends, "
     "until request 20 is acknowledged",
     update_scenario},
    {"firmware",
     "start-up, take the firmware image the daemon sends (14, blocks 15, 16) and install it, "
     "restart with the new release and take the update until request 20 is acknowledged",
     firmware_scenario},
    {"logfile",
     "send the time (03), answer request 21 with the meter's log file (14, 15, 16) and report "
     "it delivered (22)",
     logfile_scenario},
    {"trip",
     "after the driver's authentication (32 or 42), send a short trip's event records in 71s "
     "(power, buttons, a trip, power off), each acknowledged once its reports are delivered",
     trip_scenario},
    {"shift",
     "a whole shift: start-up, a firmware update, the update phase, driver login (59, 60) and "
     "authentication, three trips (power, button, drive, trip-unit and trip-end records), DTG "
     "rows over two segments, an error report, the log file, and a reboot request; the meter "
     "withholds one ACK and sends one corrupted frame",
     whole_shift_scenario},
    {"dtg",
     "send 99 (the daemon asks for its DTG channel), then a shift's DTG rows in messages 70 "
     "over three segments, each acknowledged",
     dtg_scenario},
};

}  // namespace

// The span refers to a constant table with static lifetime, so callers may keep it, and pointers
// into it, for as long as the program runs.
std::span<const Scenario> scenarios() {
  return kScenarios;
}

const Scenario* find_scenario(std::string_view name) {
  // The name must match exactly, upper and lower case included; an unknown name gives nullptr,
  // which the caller has to check for.
  for (const Scenario& s : kScenarios) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void answer_startup(Meter& m, const Identity& id, const Status& st) {
  // The state is set before the handlers are in place, so the first request they answer already
  // gets the given values.
  m.set_identity(id);
  m.set_status(st);
  answer_startup(m);
}

bool send_log_file(Meter& m, std::chrono::milliseconds step_timeout) {
  // A copy held for the whole transfer, because send_file() takes only a view of the bytes; a
  // set_log_file() meanwhile does not change what is being sent. The timeout applies to each
  // answer, so the transfer as a whole may take much longer.
  const Bytes log = m.log_file();
  return m.send_file(m.log_file_name(), log, step_timeout);
}

void answer_log_request(Meter& m, std::chrono::milliseconds step_timeout) {
  m.on("21", [step_timeout](Meter& meter, const Frame&) {
    // The transfer waits for the daemon's answers, which only the reader thread delivers.
    meter.start_task([step_timeout](Meter& mm) {
      // The 22 reports a delivered log, so it goes out only when the final 16 was acknowledged.
      // After a failed transfer nothing more is sent. The ACK of the 22 is not awaited.
      if (send_log_file(mm, step_timeout)) mm.send("22", std::string_view{});
    });
  });
}

void answer_startup(Meter& m) {
  // Sending from the reader thread is fine here because nothing waits for an answer. The handler
  // stays in place and reads the identity anew each time, so every later 12 is answered too. It
  // replaces any earlier handler for 12.
  m.on("12", [](Meter& meter, const Frame&) {
    meter.send("57", identity_message_data(meter.identity()));
  });
  // The status is read per request, so a 13 that comes after data frames were installed is
  // answered with the versions they brought.
  m.on("13",
       [](Meter& meter, const Frame&) { meter.send("58", status_message_data(meter.status())); });
}

}  // namespace metersim
