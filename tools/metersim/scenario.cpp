// The scenarios: each is a table of steps (what the meter does, what answer it waits for).

#include "metersim/scenario.h"

#include <functional>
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

ScenarioResult run_steps(Meter& m, const ScenarioOptions& o, std::string_view name,
                         const std::vector<Step>& steps) {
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

constexpr Scenario kScenarios[] = {
    {"link", "ACK of a well-formed frame, NAK of a bad checksum, ACK of a split frame",
     link_scenario},
    {"startup", "answer request 12 with identity (57) and status (58) until 58 is acknowledged",
     startup_scenario},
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
  m.on("12", [id](Meter& meter, const Frame&) { meter.send("57", identity_message_data(id)); });
  m.on("13", [st](Meter& meter, const Frame&) { meter.send("58", status_message_data(st)); });
}

}  // namespace metersim
