// metersim: plays the meter on a pseudo-terminal, prints every frame in words and runs a scenario.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metersim/metersim.h"

namespace {

// Parses the command line, then either runs the named scenarios in order on one shared Meter or,
// with none named, answers the daemon until a stop signal arrives. Bad arguments and unknown
// scenario names end the process before the Meter exists, so they leave no device or link behind.
// The stop signals are blocked ahead of the Meter because its constructor starts a thread, and a
// thread inherits the mask of its creator. From then on one thread takes those signals: main
// itself when there is no scenario, a detached one otherwise.
constexpr int kExitFailed = 1;
// Also returned for an unknown scenario name; a failed scenario or an exception gives kExitFailed
// instead.
constexpr int kExitUsage = 2;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: metersim [--link PATH] [--scenario NAME]... [--quiet]\n"
               "                [--timeout SECONDS] [--prompt-timeout SECONDS]\n"
               "                [--update-timeout SECONDS] [--transfer-timeout SECONDS] [--list]\n"
               "  --link PATH      make PATH a symlink to the meter line (the daemon's device)\n"
               "  --scenario NAME  run a scenario (repeat to run several in order) and exit 0\n"
               "                   when all end as expected;\n"
               "                   without one, answer like a meter until interrupted (start-up\n"
               "                   requests 12 and 13, and request 21 with the log file)\n"
               "  --quiet          print no frames, only the outcome\n"
               "  --timeout S      how long an answer may take (default 5)\n"
               "  --prompt-timeout S  how long the daemon may take to speak first (default 60)\n"
               "  --update-timeout S  how long the update phase may take, from the status to\n"
               "                   request 20 (default 60)\n"
               "  --transfer-timeout S  how long one step of a file transfer may take: the\n"
               "                   firmware image's announcement and arrival, each answer to a\n"
               "                   frame of the log file (default 130)\n"
               "  --list           list the scenarios\n");
}

// Accepts fractions and cuts what is left below a millisecond: "0.25" gives 250 ms, "1.2345" gives
// 1234 ms. On failure `out` keeps its former value.
bool parse_seconds(const char* text, std::chrono::milliseconds& out) {
  char* end = nullptr;
  double s = std::strtod(text, &end);
  // A text such as "5s" stops strtod at the "s" and is refused; the upper limit is one day.
  if (end == text || *end != '\0' || s <= 0 || s > 86400) return false;
  out = std::chrono::milliseconds(static_cast<long long>(s * 1000));
  return true;
}

// Waits for SIGINT, SIGTERM or SIGHUP (blocked in every thread) and removes the link before the
// process ends, since destructors do not run on that path.
[[noreturn]] void wait_for_signal(const sigset_t& set, std::string link, std::string device) {
  // The set must already be blocked in this thread, otherwise a signal could take its default
  // action instead of being returned here.
  int sig = 0;
  sigwait(&set, &sig);
  std::error_code ec;
  // A link that now points to another device, for example one made by a second instance, stays in
  // place.
  if (!link.empty() && std::filesystem::is_symlink(link, ec) &&
      std::filesystem::read_symlink(link, ec) == device) {
    std::filesystem::remove(link, ec);
  }
  // _Exit runs no static destructors or atexit handlers, which could clash with a main thread
  // still using the meter. The status follows the shell convention: SIGINT (2) gives 130, SIGTERM
  // (15) gives 143.
  std::_Exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  std::vector<std::string> scenario_names;  // run in the order given
  bool quiet = false;
  metersim::ScenarioOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option that needs a value but stands last matches none of its branches and ends in the
    // usage text.
    bool has_value = i + 1 < argc;
    if (arg == "--link" && has_value) {
      link = argv[++i];
    } else if (arg == "--scenario" && has_value) {
      scenario_names.emplace_back(argv[++i]);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--timeout" && has_value) {
      if (!parse_seconds(argv[++i], options.answer_timeout)) {
        // The index has already moved on, so argv[i] is the rejected value and not the option.
        std::fprintf(stderr, "metersim: bad --timeout %s\n", argv[i]);
        return kExitUsage;
      }
    } else if (arg == "--prompt-timeout" && has_value) {
      if (!parse_seconds(argv[++i], options.prompt_timeout)) {
        std::fprintf(stderr, "metersim: bad --prompt-timeout %s\n", argv[i]);
        return kExitUsage;
      }
    } else if (arg == "--update-timeout" && has_value) {
      if (!parse_seconds(argv[++i], options.update_timeout)) {
        std::fprintf(stderr, "metersim: bad --update-timeout %s\n", argv[i]);
        return kExitUsage;
      }
    } else if (arg == "--transfer-timeout" && has_value) {
      if (!parse_seconds(argv[++i], options.transfer_timeout)) {
        std::fprintf(stderr, "metersim: bad --transfer-timeout %s\n", argv[i]);
        return kExitUsage;
      }
    } else if (arg == "--list") {
      for (const auto& s : metersim::scenarios()) {
        // The length goes in as the precision, so the text needs no terminating NUL; printf
        // expects an int there, hence the casts.
        std::printf("%-10.*s %.*s\n", int(s.name.size()), s.name.data(), int(s.about.size()),
                    s.about.data());
      }
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return kExitUsage;
    }
  }
  std::vector<const metersim::Scenario*> chosen;
  // Every name is looked up before the first run, so a typo in the last one is reported before
  // anything has started.
  for (const std::string& name : scenario_names) {
    const metersim::Scenario* scenario = metersim::find_scenario(name);
    if (!scenario) {
      std::fprintf(stderr, "metersim: no scenario \"%s\" (--list shows them)\n", name.c_str());
      return kExitUsage;
    }
    chosen.push_back(scenario);
  }

  // Block the stop signals before any thread exists, so only the waiter below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    metersim::Meter meter(link);
    meter.set_identity(options.identity);
    meter.set_status(options.status);
    if (!quiet) {
      std::printf("metersim: meter line %s%s%s; M->D is meter to daemon, D->M daemon to meter\n",
                  meter.device_path().c_str(), link.empty() ? "" : " linked at ", link.c_str());
      // Into a pipe or file stdout is fully buffered; without the flush a script waiting for the
      // device path would not see it yet.
      std::fflush(stdout);
      meter.set_trace(stdout);
      options.progress = stdout;
    }
    if (chosen.empty()) {
      metersim::answer_startup(meter);
      metersim::answer_log_request(meter, options.transfer_timeout);
      // Does not return, so the scenario code below is reached only with a non-empty list. It
      // removes the link itself.
      wait_for_signal(stop_signals, link, meter.device_path());
    }
    // Detached because it stays in sigwait until the process ends, so a join would hang.
    // std::thread copies the arguments, which leaves the waiter independent of main's locals.
    std::thread(wait_for_signal, stop_signals, link, meter.device_path()).detach();
    // The scenarios share the meter, so its records, handlers and sequence counter carry over from
    // one run to the next unless a scenario changes them.
    for (const metersim::Scenario* scenario : chosen) {
      metersim::ScenarioResult result = scenario->run(meter, options);
      std::fflush(stdout);
      if (!result.ok) {
        // The reader thread is still running; with the trace off, no late frame is printed after
        // the outcome.
        meter.set_trace(nullptr);
        std::fprintf(stderr, "metersim: FAILED %s\n", result.line.c_str());
        return kExitFailed;
      }
      std::printf("metersim: PASSED %s\n", result.line.c_str());
      std::fflush(stdout);
    }
    meter.set_trace(nullptr);
    // Leaving the block destroys the meter, which joins its threads and removes the link.
    return 0;
  } catch (const std::exception& e) {
    // No prefix is added because the exceptions thrown by Meter already begin with "metersim:".
    std::fprintf(stderr, "%s\n", e.what());
    return kExitFailed;
  }
}
