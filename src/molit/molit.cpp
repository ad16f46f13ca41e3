// The authority report queue, its sender thread and the driver authentication that the sender
// runs before any report goes out.

#include "molit/molit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/health.h"
#include "core/trace.h"
#include "core/worker.h"
#include "link/held_acks.h"
#include "link/meter_data.h"
#include "link/meter_link.h"
#include "net/http.h"
#include "net/json.h"
#include "spool/set_aside.h"
#include "util/HCode_Conv.h"
#include "util/util.h"

namespace appmeter {

namespace {

// Request codes of the authentication's outcomes.
enum Request {
  kReqDriverRefused = 31,   // refused by the authority, or the identifier is unusable
  kReqDriverAccepted = 32,  // accepted; no employee number confirmed by the fleet server
  kReqAuthGivenUp = 33,     // three attempts without an outcome
};
constexpr uint16_t kMaxAttempts = 3;
constexpr auto kNoHandleWait = std::chrono::seconds(1);

const char* report_path(int kind) {
  switch (kind) {
    case kPowerReport:
      return "/app-meter/power";
    case kButtonReport:
      return "/app-meter/btn";
    default:
      return "/app-meter/biz";
  }
}

const char* set_aside_label(int kind) {
  switch (kind) {
    case kPowerReport:
      return spool::kLabelPowerReport;
    case kButtonReport:
      return spool::kLabelButtonReport;
    default:
      return spool::kLabelTripReport;
  }
}

bool http_ok(const HttpReply& r) {
  return r.status >= 200 && r.status <= 299;
}

}  // namespace

// ---- Queue.

bool gen_molit_message(MolitContext& d, int report_kind, const char* text, size_t length, int trip,
                       uint64_t spool_id) {
  auto& q = d.molit.molit_msg_q;
  if (q.full()) return false;  // never reached: the dispatcher checked room for the message
  uint32_t acceptance;
  {
    // State and count as one pair: an acceptance applied meanwhile is either counted here or
    // still to come, and so it clears this report either way.
    std::lock_guard lock(d.molit.auth_mutex);
    acceptance = d.molit.acceptances.load() + (d.state_molit_proc.load() == kMolitAuthed ? 0 : 1);
  }
  MolitReport& slot = q.next_slot();
  slot.report_kind = report_kind;
  slot.body.assign(text, length);
  slot.acceptance = acceptance;
  slot.trip = trip;
  slot.spool_id = spool_id;
  q.publish();  // the slot is complete before the sender can see it
  return true;
}

bool molit_report_may_go(const MolitContext& d, int state, const MolitReport& report) {
  switch (state) {
    case kMolitAuthed:
    case kMolitRefused:
      return true;
    case kMolitGivenUp:
      return static_cast<int32_t>(d.molit.acceptances.load() - report.acceptance) >= 0;
    default:
      return false;
  }
}

bool molit_queue_empty(MolitContext& d) {
  return d.molit.molit_msg_q.empty();
}
size_t molit_queue_room(MolitContext& d) {
  return d.molit.molit_msg_q.free_slots();
}

void molit_identity_known(MolitContext& d) {
  d.molit.identity_known.store(true);
}

bool molit_queue_full(MolitContext& d) {
  return d.molit.molit_msg_q.full();
}

// ---- Sender.

HttpRequest molit_report_request(const MolitContext& d, const MolitReport& report) {
  HttpRequest req;
  req.url = "https://" + d.config.authority_host + ":" + std::to_string(kReportPort) +
            report_path(report.report_kind);
  req.headers = {"Content-Type: application/json", "Connection: close"};
  req.post = true;
  req.body = report.body;
  req.timeout_seconds = kAuthorityTimeoutSeconds;
  req.ca_file = d.config.ca_file;
  return req;
}

Delivery molit_delivery(const HttpReply& reply) {
  if (!reply.done()) return Delivery::kTransport;
  if (!http_ok(reply)) return http_error_delivery(reply.status);
  JsonDoc doc = JsonDoc::parse(reply.text());
  // A 2xx reply that is no JSON is an error of the service, counted with the error statuses:
  // retried, and given up as they are, so it cannot hold the queue for ever.
  if (!doc.ok()) return Delivery::kHttpError;
  std::optional<int> status = doc.get("status").integer();
  return status && *status == 1 ? Delivery::kDelivered : Delivery::kRefused;
}

std::chrono::milliseconds molit_send(MolitContext& d, HeadRetry& retry) {
  auto& q = d.molit.molit_msg_q;
  if (q.empty()) return std::chrono::milliseconds(0);
  HttpRequest req = molit_report_request(d, q.head());
  req.session = &d.molit.session;
  req.observer = &d.trace;
  HttpReply reply = http_exchange(req);
  Delivery outcome = molit_delivery(reply);
  d.health.record(Service::kAuthority, outcome_of(outcome));
  std::chrono::milliseconds wait{0};
  if (retry.settle(outcome, wait)) {
    (outcome == Delivery::kDelivered ? d.molit.reports_delivered : d.molit.reports_dropped)
        .fetch_add(1);
    if (outcome != Delivery::kDelivered) {
      // Its message 71 is acknowledged once it leaves: the document is set aside on the medium.
      const MolitReport& r = q.head();
      bool kept = d.given_up.put(set_aside_label(r.report_kind),
                                 reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
      if (outcome == Delivery::kHttpError) {
        std::printf("authority report %s given up after %d HTTP errors in %lld s: %s\n",
                    report_path(r.report_kind), retry.given_up_errors(),
                    static_cast<long long>(retry.given_up_span().count()),
                    kept ? "set aside" : "could not be set aside");
        std::fflush(stdout);
      }
    }
    // A trip report's file goes before the report leaves, so that no acknowledgement it holds
    // is sent while the file remains.
    if (q.head().trip >= 0) trip_report_left(d, q.head().trip);
    d.spool.delivered(q.head().spool_id);
    std::string done = std::move(q.head().body);  // released after the slot is handed back
    q.pop();
  } else if (reply.outcome == HttpReply::Outcome::kNoHandle) {
    wait = std::max<std::chrono::milliseconds>(wait, kNoHandleWait);
  }
  d.held71.recheck();
  return wait;
}

// ---- Authentication.

void molit_authentication_wanted(MolitContext& d) {
  std::lock_guard lock(d.molit.auth_mutex);
  d.molit.auth_series.fetch_add(1);
  d.state_molit_proc.store(kMolitWanted);
  d.molit_auth_count.store(0);
}

std::string molit_auth_url(MolitContext& d) {
  MeterInfo m = d.meterinfo.copy();
  char id[kDriverIdWidth + 1];
  getDriverID(m.driver_code, id, kDriverIdWidth);
  if (std::strlen(id) != kDriverIdWidth || std::strcmp(id, "111111111") == 0 ||
      std::strcmp(id, "222222222") == 0 || std::strcmp(id, "333333333") == 0) {
    return "";
  }
  char reg_no[kstoutf8_capacity(sizeof m.car_reg_no)];
  KStoUTF8(m.car_reg_no, reg_no, sizeof m.car_reg_no);
  EncodedText reg = URLencode(reg_no);
  EncodedText qualf = URLencode(id);
  if (!reg || !qualf) return "";
  return "https://" + d.config.authority_host + ":" + std::to_string(kAuthPort) +
         "/app-meter/auth/appmt?KEY=" + d.config.authority_key + "&CAR_REG_NO=" + reg.get() +
         "&QUALF_NO=" + qualf.get() + "&APPMETER_ID=" + d.config.appmeter_id;
}

AuthOutcome molit_auth_reply(const HttpReply& reply) {
  if (reply.outcome == HttpReply::Outcome::kNoHandle) return AuthOutcome::kNoAttempt;
  // A server error with an error document, or a reply without a numeric "status", is a
  // failed attempt, not a refusal.
  if (!reply.done() || !http_ok(reply)) return AuthOutcome::kFailed;
  JsonDoc doc = JsonDoc::parse(reply.text());
  if (!doc.ok()) return AuthOutcome::kFailed;
  std::optional<int> status = doc.get("status").integer();
  if (!status) return AuthOutcome::kFailed;
  return *status == 1 ? AuthOutcome::kAccepted : AuthOutcome::kRefused;
}

AuthOutcome molit_auth(MolitContext& d) {
  uint32_t series = d.molit.auth_series.load();
  if (!d.molit.identity_known.load()) return AuthOutcome::kNoAttempt;
  std::string url = molit_auth_url(d);
  bool accepted = false;
  if (!url.empty()) {
    HttpRequest req;
    req.url = std::move(url);
    req.timeout_seconds = kAuthorityTimeoutSeconds;
    req.ca_file = d.config.ca_file;
    req.session = &d.molit.session;
    req.observer = &d.trace;
    HttpReply reply = http_exchange(req);
    if (reply.outcome == HttpReply::Outcome::kNoHandle) return AuthOutcome::kNoAttempt;
    d.health.record(Service::kAuthority, http_outcome(reply.done(), reply.status));
    AuthOutcome answer = molit_auth_reply(reply);
    d.molit.auth_attempts.fetch_add(1);
    if (answer == AuthOutcome::kFailed) return answer;
    accepted = answer == AuthOutcome::kAccepted;
  }
  std::lock_guard lock(d.molit.auth_mutex);
  if (d.molit.auth_series.load() != series) return AuthOutcome::kOutdated;
  if (!accepted) {
    d.state_molit_proc.store(kMolitRefused);
    d.link.sendRequestMETER(kReqDriverRefused);
    return AuthOutcome::kRefused;
  }
  d.molit.acceptances.fetch_add(1);  // first: a report built in state 3 counts it
  d.state_molit_proc.store(kMolitAuthed);
  if (d.bEmployeeAuth.load() == 1) {
    {
      std::lock_guard m(d.meterinfo.mutex);
      std::memcpy(d.meterinfo.value.driver_num, d.meterinfo.value.employee_num,
                  sizeof d.meterinfo.value.driver_num);
    }
    sendEmployeeInfo(d.link, d.meterinfo.copy());
  } else {
    d.link.sendRequestMETER(kReqDriverAccepted);
  }
  return AuthOutcome::kAccepted;
}

// ---- The thread.

namespace {

using Clock = std::chrono::steady_clock;

// Step "authentication wanted" of one pass.
void auth_pass(MolitContext& d, MolitSender& s) {
  s.auth_backoff.reset();
  if (d.state_sys_proc.load() != kNormal || !d.molit.identity_known.load()) return;
  {
    std::lock_guard lock(d.molit.auth_mutex);
    if (d.state_molit_proc.load() != kMolitWanted) return;
    uint16_t count = static_cast<uint16_t>(d.molit_auth_count.load() + 1);
    d.molit_auth_count.store(count);
    if (count > kMaxAttempts) {
      // Given up for this series, once, for want of a network: not a refusal. Reports are built
      // and wait, and the sender goes on trying in the background.
      d.state_molit_proc.store(kMolitGivenUp);
      d.link.sendRequestMETER(kReqAuthGivenUp);
      s.next_auth = Clock::now() + s.auth_backoff.next();
      return;
    }
  }
  molit_auth(d);
}

}  // namespace

void molit_pass(MolitContext& d, MolitSender& s) {
  auto& q = d.molit.molit_msg_q;
  switch (d.state_molit_proc.load()) {
    case kMolitWanted:
      auth_pass(d, s);
      return;
    case kMolitGivenUp:
      if (d.state_sys_proc.load() == kNormal && Clock::now() >= s.next_auth) {
        AuthOutcome o = molit_auth(d);
        if (o == AuthOutcome::kFailed || o == AuthOutcome::kNoAttempt) {
          s.next_auth = Clock::now() + s.auth_backoff.next();
        }
      }
      break;
    default:
      break;
  }
  // Reports go whatever the state but 2, as far as molit_report_may_go lets the head.
  while (!q.empty() && Clock::now() >= s.next_send &&
         molit_report_may_go(d, d.state_molit_proc.load(), q.head())) {
    std::chrono::milliseconds wait = molit_send(d, s.retry);
    if (wait.count() > 0) {
      s.next_send = Clock::now() + wait;
      return;
    }
    if (d.state_molit_proc.load() == kMolitWanted) {
      auth_pass(d, s);  // at once, before the thread sleeps
      return;
    }
  }
}

void molitTASK(MolitContext& d, std::stop_token stop) {
  MolitSender s(d.molit);
  auto& q = d.molit.molit_msg_q;
  // The one-second beat paces the authentication attempts; a report queued meanwhile wakes the
  // sender at once, and outside state 2 the wake-up runs the pass, which sends what
  // molit_report_may_go lets go (a head in backoff still waits for its time: the pass looks at
  // next_send; the background authentication looks at next_auth).
  Clock::time_point beat = Clock::now();
  for (;;) {
    bool due = Clock::now() >= beat;
    if (due || d.state_molit_proc.load() != kMolitWanted) {
      molit_pass(d, s);
      if (due || d.state_molit_proc.load() == kMolitWanted) {
        beat = Clock::now() + d.molit.pass_interval;
      }
    }
    Clock::time_point until = beat;
    if (!q.empty() && molit_report_may_go(d, d.state_molit_proc.load(), q.head())) {
      until = std::min(until, std::max(s.next_send, Clock::now() + std::chrono::milliseconds(10)));
    }
    q.wait_until(stop, until);
    if (stop.stop_requested()) return;
  }
}

}  // namespace appmeter
