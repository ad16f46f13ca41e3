// The scenarios: each is a table of steps (what the meter does, what answer it waits for).

#include "metersim/scenario.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

namespace metersim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the meter sends in a step: the frame as built (empty when it sends nothing).
using Action = std::function<Bytes(Meter&, const ScenarioOptions&)>;

enum class Wait {
  answer,  // answer_timeout; missing is a failure
  prompt,  // prompt_timeout; missing is a failure
  settle,  // settle_time; missing is fine
};

struct Step {
  std::string_view what;
  Action act;               // nullptr: send nothing
  std::string_view expect;  // code of the awaited frame from the daemon; empty: any frame
  bool echoes = false;      // the awaited 80/81 must name the frame just sent
  Wait wait = Wait::answer;
};

Action send_message(std::string_view code, std::function<Bytes(const ScenarioOptions&)> data) {
  return [code, data](Meter& m, const ScenarioOptions& o) {
    Bytes frame = m.make_frame(code, data(o));
    m.send_raw(frame);
    return frame;
  };
}

Action send_corrupted(std::string_view code, std::function<Bytes(const ScenarioOptions&)> data) {
  return [code, data](Meter& m, const ScenarioOptions& o) {
    Bytes frame = m.corrupt_checksum(m.make_frame(code, data(o)));
    m.send_raw(frame);
    return frame;
  };
}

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

// Runs the steps; `next_index`, when given, receives the index in received() after the last
// frame a step found.
ScenarioResult run_steps(Meter& m, const ScenarioOptions& o, std::string_view name,
                         const std::vector<Step>& steps, size_t* next_index = nullptr) {
  std::string answers;
  int checked = 0;
  // Each awaited frame is looked for after the one the previous step found, so a frame that came
  // before its step began (the daemon speaking first) still counts; the first step looks at
  // everything received since the records were last cleared.
  size_t since = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (o.progress) std::fprintf(o.progress, "-- %.*s\n", int(s.what.size()), s.what.data());
    auto start = Clock::now();
    Frame sent = s.act ? parse_frame(s.act(m, o)) : Frame{};
    milliseconds timeout = s.wait == Wait::answer   ? o.answer_timeout
                           : s.wait == Wait::prompt ? o.prompt_timeout
                                                    : o.settle_time;
    std::string code(s.expect);
    bool echoes = s.echoes;
    std::optional<Frame> got;
    auto found = m.wait_for_index(
        [&](const Frame& f) {
          if (!code.empty() && f.code != code) return false;
          if (echoes && (f.acked_seq() != sent.seq || f.acked_code() != sent.code)) return false;
          got = f;
          return true;
        },
        timeout, since);
    if (!found) {
      if (s.wait == Wait::settle) continue;
      std::string want = code.empty() ? std::string("any frame") : code;
      if (echoes) want += " naming " + sent.code + " #" + sent.seq;
      return {false, std::string(name) + ": step " + std::to_string(i + 1) + " (" +
                         std::string(s.what) + "): no " + want + " from the daemon within " +
                         std::to_string(timeout.count()) + " ms"};
    }
    since = *found + 1;
    if (s.wait == Wait::settle) continue;
    ++checked;
    if (!answers.empty()) answers += ", ";
    answers += got->code + " after " + ms_text(Clock::now() - start);
  }
  if (next_index) *next_index = since;
  return {true, std::string(name) + ": " + std::to_string(checked) + " of " +
                    std::to_string(checked) + " answers as expected (" + answers + ")"};
}

ScenarioResult link_scenario(Meter& m, const ScenarioOptions& o) {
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
  static const std::vector<Step> steps = {
      {"wait for the daemon's prompt (request 12)", nullptr, "12", false, Wait::prompt},
      {"send the identity (57), expect request 13", send_message("57", identity), "13"},
      {"send the status (58), expect its ACK", send_message("58", status), "80", true},
  };
  return run_steps(m, o, "startup", steps);
}

// The meter's own identity and status, as it holds them when the frame is built.
Bytes send_own(Meter& m, std::string_view code) {
  Bytes data = code == "57" ? identity_message_data(m.identity()) : status_message_data(m.status());
  Bytes frame = m.make_frame(code, data);
  m.send_raw(frame);
  return frame;
}

// What a TableLoad gained between two looks, in words.
std::string table_words(const char* what, const TableLoad& before, const TableLoad& after) {
  size_t blocks = after.blocks - before.blocks;
  if (after.tables == before.tables) {
    if (blocks == 0) return std::string("no ") + what + " table";
    return std::to_string(blocks) + " " + what + " block" + (blocks == 1 ? "" : "s") +
           ", table incomplete";
  }
  return std::to_string(blocks) + " " + what + " block" + (blocks == 1 ? "" : "s") + " / " +
         std::to_string(after.table.size()) + " bytes";
}

ScenarioResult update_scenario(Meter& m, const ScenarioOptions& o) {
  static const std::vector<Step> steps = {
      {"wait for the daemon's prompt (request 12)", nullptr, "12", false, Wait::prompt},
      {"send the meter's identity (57), expect request 13",
       [](Meter& mm, const ScenarioOptions&) { return send_own(mm, "57"); }, "13"},
      {"send the meter's status (58), expect its ACK",
       [](Meter& mm, const ScenarioOptions&) { return send_own(mm, "58"); }, "80", true},
  };
  const size_t vehicle_before = m.installed_count("17");
  const size_t fare_before = m.installed_count("18");
  const TableLoad city_before = m.city_load();
  const TableLoad toll_before = m.toll_load();
  size_t since = 0;
  ScenarioResult startup = run_steps(m, o, "update", steps, &since);
  if (!startup.ok) return startup;

  if (o.progress) {
    std::fprintf(o.progress, "-- take the daemon's update frames until request 20\n");
  }
  // The data frames are installed by the meter as they come; this loop answers the requests
  // that need the meter to speak (a new prompt after a failed status query) and waits for 20.
  const auto start = Clock::now();
  const auto deadline = start + o.update_timeout;
  Frame twenty;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    std::optional<Frame> got;
    auto found = m.wait_for_index(
        [&](const Frame& f) {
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
      send_own(m, "57");
    } else if (got->code == "13") {
      if (o.progress) std::fprintf(o.progress, "-- send the status (58) again\n");
      send_own(m, "58");
    } else if (got->code == "22") {
      return {false,
              "update: the daemon sent request 22 (phone number unknown to the fleet "
              "server) instead of 20"};
    } else {
      twenty = *got;
      break;
    }
  }
  // Over once the meter has acknowledged the 20 (the automatic ACK goes out on the reader
  // thread, just after the frame was recorded).
  auto acked = [&] {
    for (const Record& r : m.records()) {
      if (r.dir == Direction::to_daemon && r.frame.code == "80" &&
          r.frame.acked_seq() == twenty.seq && r.frame.acked_code() == "20") {
        return true;
      }
    }
    return false;
  };
  const auto ack_deadline = Clock::now() + o.answer_timeout;
  while (!acked()) {
    if (Clock::now() >= ack_deadline) {
      return {false, "update: request 20 #" + twenty.seq + " was not acknowledged by the meter"};
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  const Status st = m.status();
  std::string line = "update: ";
  line += m.installed_count("17") > vehicle_before ? "vehicle data " + st.car_version
                                                   : std::string("no vehicle data");
  line += ", ";
  line += m.installed_count("18") > fare_before ? "fare table " + st.fare_version
                                                : std::string("no fare table");
  line += ", " + table_words("city", city_before, m.city_load());
  line += ", " + table_words("toll", toll_before, m.toll_load());
  line += "; request 20 acknowledged " + ms_text(Clock::now() - start) + " after the status";
  return {true, line};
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
};

}  // namespace

std::span<const Scenario> scenarios() {
  return kScenarios;
}

const Scenario* find_scenario(std::string_view name) {
  for (const Scenario& s : kScenarios) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void answer_startup(Meter& m, const Identity& id, const Status& st) {
  m.set_identity(id);
  m.set_status(st);
  answer_startup(m);
}

void answer_startup(Meter& m) {
  m.on("12", [](Meter& meter, const Frame&) {
    meter.send("57", identity_message_data(meter.identity()));
  });
  m.on("13",
       [](Meter& meter, const Frame&) { meter.send("58", status_message_data(meter.status())); });
}

}  // namespace metersim
