// The status file from the daemon's records: gathered and rewritten by the supervisor.

#include <unistd.h>

#include <chrono>

#include "core/health.h"
#include "daemon/daemon.h"

namespace appmeter {

namespace {

int64_t steady_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A report queue as the file shows it: items waiting, and how many it can hold (one slot of a
// ring always stays free).
template <typename Ring>
StatusReport::Queue queue(const char* name, const Ring& ring) {
  return {name, ring.size(), static_cast<size_t>(Ring::kSlots - 1)};
}

}  // namespace

StatusReport status_report(Daemon& d) {
  StatusReport r;
  r.written = wall_seconds();
  r.started = d.health.started;
  r.pid = static_cast<long>(::getpid());
  r.system_state = d.state_sys_proc.load();
  r.authority_state = d.state_molit_proc.load();
  r.meter_line_open = d.uart.fd() >= 0;
  const LinkCounters& c = d.link.counters();
  r.frames_in = c.frames_in.load(std::memory_order_relaxed);
  r.frames_out = c.frames_out.load(std::memory_order_relaxed);
  r.naks_in = c.naks_in.load(std::memory_order_relaxed);
  r.naks_out = c.naks_out.load(std::memory_order_relaxed);
  r.resends = c.resends.load(std::memory_order_relaxed);
  r.write_errors = d.uart.write_errors();
  // The report queues, read through their rings' own counts.
  r.queues.push_back(queue("authority", d.molit.molit_msg_q));
  r.queues.push_back(queue("drive_events", d.tacho.tacho_msg_q));
  r.queues.push_back(queue("dtg", d.dtg.dtg_msg_q));
  r.fleet_worker_busy = d.fleet.busy();
  r.firmware = d.health.firmware_refusals();
  r.services = d.health.services();
  spool::Stats sp = d.spool.stats();
  r.spool_bytes = sp.bytes;
  r.spool_limit = sp.limit;
  r.spool_waiting = sp.waiting;
  r.spool_replayed = sp.replayed;
  r.spool_corrupt = sp.corrupt;
  r.spool_unknown = sp.unknown;
  r.spool_writable = sp.writable;
  r.spool_configured = sp.configured;
  spool::SetAsideStats given_up = d.given_up.stats();
  r.spool_given_up = given_up.items;
  r.spool_given_up_dropped = given_up.dropped;
  Trace::Stats tr = d.trace.stats();
  r.trace_configured = tr.configured;
  r.trace_on = tr.on;
  r.trace_bytes = tr.bytes;
  r.trace_dropped = tr.dropped;
  return r;
}

void health_tick(Daemon& d) {
  StatusReport r = status_report(d);
  std::string states = status_states(r);
  int64_t now = steady_millis();
  Health& h = d.health;
  bool due = h.status_written_ms == 0 || states != h.status_states ||
             now - h.status_written_ms >= kStatusEverySeconds * 1000;
  if (!due) return;
  if (!write_status_file(d.config.status_file, format_status(r))) return;
  h.status_written_ms = now;
  h.status_states = std::move(states);
}

}  // namespace appmeter
