// Reading, showing, exporting and comparing field traces.

#include "trace/trace_read.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "metersim/frame.h"

namespace tracetool {

namespace fs = std::filesystem;
namespace tf = appmeter::trace;

namespace {

bool read_file(const fs::path& path, Trace& out, bool first, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path.string() + ": cannot be read";
    return false;
  }
  std::vector<Record> records;
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    Record r;
    // A line without its end is a torn last line: the writer never finished it.
    if (in.eof() || !tf::parse_record(line, r)) {
      ++out.torn;
      continue;
    }
    if (r.kind == tf::kKindTrace && !header) {
      header = true;
      if (first) {
        out.version = r.field(2);
        for (size_t i = 3; i < r.fields.size(); ++i) {
          size_t eq = r.fields[i].find('=');
          if (eq != std::string::npos) {
            out.config[r.fields[i].substr(0, eq)] = r.fields[i].substr(eq + 1);
          }
        }
      }
    }
    records.push_back(std::move(r));
  }
  if (!header) {
    error = path.string() + ": not a trace file (no header line)";
    return false;
  }
  // Records are stamped before they queue, so two threads' may be a little out of order.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.micros < b.micros; });
  for (Record& r : records) out.records.push_back(std::move(r));
  return true;
}

bool is_frame(const Record& r) {
  return r.kind == tf::kKindRx || r.kind == tf::kKindTx;
}

metersim::Frame frame_of(const Record& r) {
  const std::string& raw = r.field(0);
  return metersim::parse_frame(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

std::string escaped(const std::string& bytes) {
  std::string out;
  tf::escape_into(out, bytes);
  return out;
}

std::string offset(int64_t micros, int64_t base) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10.3f", static_cast<double>(micros - base) / 1e6);
  return buf;
}

std::string trimmed(const std::string& s) {
  size_t at = s.find_first_not_of(' ');
  return at == std::string::npos ? s : s.substr(at);
}

std::string millis(const std::string& micros) {
  return std::to_string(std::strtoll(micros.c_str(), nullptr, 10) / 1000) + " ms";
}

std::string cut(const std::string& s, size_t keep) {
  if (s.size() <= keep) return s;
  return s.substr(0, keep) + "... (" + std::to_string(s.size()) + " chars)";
}

// "scheme://host:port" and the rest of a URL.
std::pair<std::string, std::string> split_url(const std::string& url) {
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return {url, "/"};
  return {url.substr(0, path), url.substr(path)};
}

}  // namespace

bool load(const std::vector<std::string>& paths, Trace& out, std::string& error) {
  out = Trace{};
  std::vector<fs::path> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> in;
      for (const auto& e : fs::directory_iterator(p, ec)) {
        if (e.path().filename().string().rfind(tf::kFilePrefix, 0) == 0) in.push_back(e.path());
      }
      std::sort(in.begin(), in.end());  // numbers of the same width sort as names
      files.insert(files.end(), in.begin(), in.end());
    } else {
      files.emplace_back(p);
    }
  }
  if (files.empty()) {
    error = "no trace files";
    return false;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!read_file(files[i], out, i == 0, error)) return false;
  }
  return true;
}

std::string show(const Record& r, int64_t base, bool verbose) {
  std::string line = offset(r.micros, base) + "  ";
  if (is_frame(r)) {
    metersim::Frame f = frame_of(r);
    bool in = r.kind == tf::kKindRx;
    return line + (in ? "M->D " : "D->M ") +
           metersim::describe(
               f, in ? metersim::Direction::to_daemon : metersim::Direction::from_daemon);
  }
  if (r.kind == tf::kKindHttp) {
    line += "HTTP " + r.field(tf::kHttpMethod) + " " + escaped(r.field(tf::kHttpUrl)) + " -> ";
    if (r.field(tf::kHttpOutcome) == "done") {
      line += r.field(tf::kHttpStatus);
    } else {
      line += r.field(tf::kHttpOutcome) + " (" + r.field(tf::kHttpError) + ")";
    }
    line += ", " + millis(r.field(tf::kHttpMicros));
    if (verbose) {
      std::istringstream headers(r.field(tf::kHttpHeaders));
      for (std::string h; std::getline(headers, h);) line += "\n            > " + escaped(h);
      if (!r.field(tf::kHttpBody).empty()) {
        line += "\n            > body: " + cut(escaped(r.field(tf::kHttpBody)), 2000);
      }
      line += "\n            < reply: " + cut(escaped(r.field(tf::kHttpReply)), 2000);
    }
    return line;
  }
  if (r.kind == tf::kKindProg) {
    std::string argv = r.field(tf::kProgArgv);
    std::replace(argv.begin(), argv.end(), '\n', ' ');
    line += "PROG " + escaped(argv);
    if (!r.field(tf::kProgInput).empty()) line += " (stdin " + r.field(tf::kProgInput) + ")";
    line += " -> ";
    line += !r.field(tf::kProgTimeout).empty() ? r.field(tf::kProgTimeout)
                                               : "exit " + r.field(tf::kProgExit);
    return line + ", " + millis(r.field(tf::kProgMicros));
  }
  if (r.kind == tf::kKindTrace) {
    return line + "capture on: daemon " + r.field(2) + ", wall clock " + r.field(1) +
           " s since 1970";
  }
  if (r.kind == tf::kKindNote) return line + "NOTE " + r.field(0) + "=" + escaped(r.field(1));
  if (r.kind == tf::kKindDropped) {
    return line + "DROPPED " + r.field(0) + " records (the buffer was full)";
  }
  if (r.kind == tf::kKindOff) return line + "capture switched off";
  return line + "(" + r.kind + ")";
}

bool Filter::matches(const Record& r, int64_t base) const {
  double at = static_cast<double>(r.micros - base) / 1e6;
  if (from && at < *from) return false;
  if (to && at > *to) return false;
  if (codes.empty()) return true;
  if (!is_frame(r)) return false;
  metersim::Frame f = frame_of(r);
  if (codes.contains(f.code)) return true;
  return (f.code == "80" || f.code == "81") && codes.contains(f.acked_code());
}

std::string export_window(const Trace& t, const Filter& f) {
  auto line = [](const Record& r) {
    std::string out = std::to_string(r.micros) + "\t" + r.kind;
    for (const std::string& field : r.fields) {
      out += '\t';
      tf::escape_into(out, field);
    }
    return out + "\n";
  };
  int64_t base = t.base();
  std::string out;
  std::map<std::string, const Record*> notes;
  const Record* header = nullptr;
  bool started = false;
  for (const Record& r : t.records) {
    bool in = f.matches(r, base);
    if (!started && !in) {
      if (r.kind == tf::kKindTrace) header = &r;
      if (r.kind == tf::kKindNote) notes[r.field(0)] = &r;
      continue;
    }
    if (!started) {
      started = true;
      // The window's own header, then what it needs from before it.
      if (r.kind != tf::kKindTrace && header != nullptr) out += line(*header);
      for (const auto& [key, note] : notes) out += line(*note);
    }
    if (in) out += line(r);
  }
  return out;
}

std::string normalised(const std::string& bytes) {
  static const std::regex time14("20[0-9]{12}");
  static const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}");
  std::string text = std::regex_replace(escaped(bytes), time14, "<time>");
  return std::regex_replace(text, iso, "<time>");
}

namespace {

// One thing the daemon did, as compared.
struct Item {
  const Record* record;
  std::string text;
};

struct Streams {
  std::map<std::string, std::vector<Item>> by_name;
};

// The service a request went to, by the addresses in the trace's header.
std::string service_of(const Trace& t, const std::string& origin) {
  auto conf = [&t](const char* key) {
    auto it = t.config.find(key);
    return it == t.config.end() ? std::string() : it->second;
  };
  const std::string authority = conf("authority_host");
  if (origin == conf("app_server_base")) return "the fleet app server";
  if (origin == conf("drive_event_api_base")) return "the drive-event API";
  if (origin == "https://" + authority + ":55000") return "the authority's authentication";
  if (origin == "https://" + authority + ":45000") return "the authority's reports";
  if (origin == "http://" + authority + ":30000") return "the DTG allocation";
  return "the DTG collection";  // the address the allocation gave
}

Streams streams_of(const Trace& t) {
  Streams s;
  std::vector<Item>& line = s.by_name["the meter line"];
  for (const Record& r : t.records) {
    if (r.kind == tf::kKindTx) {
      metersim::Frame f = frame_of(r);
      std::string text = f.code + " " + f.length_field + " " +
                         normalised(std::string(f.data.begin(), f.data.end()));
      // The prompt repeats at its period until the meter answers: once is the fact.
      if (f.code == "12" && !line.empty() && line.back().text == text) continue;
      line.push_back({&r, text});
    } else if (r.kind == tf::kKindHttp && r.field(tf::kHttpOutcome) == "done") {
      // An attempt that got no answer is the network's part; how many there were follows from
      // the retry's jitter. What the service received is compared.
      auto [origin, rest] = split_url(r.field(tf::kHttpUrl));
      std::string text = r.field(tf::kHttpMethod) + " " + normalised(rest);
      std::istringstream headers(r.field(tf::kHttpHeaders));
      for (std::string h; std::getline(headers, h);) {
        if (h.rfind("Host:", 0) == 0) continue;
        text += "\n    " + normalised(h);
      }
      if (!r.field(tf::kHttpBody).empty())
        text += "\n    body: " + normalised(r.field(tf::kHttpBody));
      s.by_name[service_of(t, origin)].push_back({&r, text});
    }
  }
  return s;
}

// The text with where it first differs from `other` shown, when long.
std::string around(const std::string& text, const std::string& other) {
  if (text.size() <= 240) return text;
  size_t at = 0;
  while (at < text.size() && at < other.size() && text[at] == other[at]) ++at;
  size_t from = at > 80 ? at - 80 : 0;
  return "(" + std::to_string(text.size()) + " chars; from char " + std::to_string(from) + ") ..." +
         text.substr(from, 200) + "...";
}

}  // namespace

std::string first_difference(const Trace& expected, const Trace& got) {
  Streams want = streams_of(expected);
  Streams have = streams_of(got);
  for (const auto& [name, items] : have.by_name) want.by_name[name];  // every name on both sides
  struct Found {
    std::string name;
    size_t index;
    int64_t at;
  };
  std::optional<Found> first;
  int64_t end = expected.records.empty() ? 0 : expected.records.back().micros;
  for (const auto& [name, items] : want.by_name) {
    const std::vector<Item>& other = have.by_name[name];
    size_t i = 0;
    while (i < items.size() && i < other.size() && items[i].text == other[i].text) ++i;
    if (i == items.size() && i == other.size()) continue;
    int64_t at = i < items.size() ? items[i].record->micros : end;
    if (!first || at < first->at) first = Found{name, i, at};
  }
  if (!first) return "";
  const std::vector<Item>& e = want.by_name[first->name];
  const std::vector<Item>& g = have.by_name[first->name];
  const int64_t base = expected.base();
  std::string what = first->name == "the meter line" ? "the daemon's frame " : "request ";
  std::string out = "first difference: " + first->name + ", " + what +
                    std::to_string(first->index + 1) + " (" + trimmed(offset(first->at, base)) +
                    " s into the trace)\n";
  auto side = [&](const std::vector<Item>& items, const std::vector<Item>& others,
                  const Trace& t) -> std::string {
    if (first->index >= items.size()) return "nothing more";
    const Item& it = items[first->index];
    std::string shown = show(*it.record, t.base());
    shown.erase(0, shown.find_first_not_of(' '));
    shown = shown.substr(shown.find("  ") + 2);
    std::string other = first->index < others.size() ? others[first->index].text : "";
    return shown + "\n              " + around(it.text, other);
  };
  out += "  expected: " + side(e, g, expected) + "\n";
  out += "  got:      " + side(g, e, got) + "\n";
  out += "  frames before it, from the trace:\n";
  std::vector<const Record*> before;
  for (const Record& r : expected.records) {
    if (r.micros >= first->at && !(first->index >= e.size())) break;
    if (is_frame(r)) before.push_back(&r);
  }
  size_t from = before.size() > 8 ? before.size() - 8 : 0;
  for (size_t i = from; i < before.size(); ++i) out += "  " + show(*before[i], base) + "\n";
  if (before.empty()) out += "    (none)\n";
  return out;
}

}  // namespace tracetool
