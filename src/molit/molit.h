// Authority app-meter reporting: driver authentication, the report queue and its sender, and
// the power, button and trip reports built from message 71.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/retry.h"
#include "core/ring.h"

namespace appmeter {

struct Daemon;
struct HttpRequest;
struct HttpReply;

// One queued authority report.
struct MolitReport {
  int report_kind = 0;  // 0 power, 1 button, 2 trip
  std::string body;     // the JSON text
};

enum ReportKind : int { kPowerReport = 0, kButtonReport = 1, kTripReport = 2 };

constexpr uint8_t kMolitSlots = 25;
// The most reports one message 71 may need: the queue never holds more.
constexpr size_t kMolitCapacity = kMolitSlots - 1;

// The authority's fixed ports.
constexpr int kAuthPort = 55000;
constexpr int kReportPort = 45000;
constexpr long kAuthorityTimeoutSeconds = 10;

// State of the authority reporting.
struct Molit {
  // Producer: the intake thread; consumer: molitTASK.
  SpscRing<MolitReport, kMolitSlots> molit_msg_q;

  // ---- Atomic. Set by the intake thread once the meter's identity (57) has arrived: no
  // authentication is attempted before.
  std::atomic<bool> identity_known{false};
  // Bumped, under auth_mutex, whenever the dispatcher asks for an authentication. An attempt
  // that started under an older series gives way: its outcome is not applied.
  std::atomic<uint32_t> auth_series{0};
  // Taken by the dispatcher while it starts a series and by the authentication while it applies
  // an outcome, so that an outcome never overwrites a newer request.
  std::mutex auth_mutex;

  // ---- Atomic counters, written by molitTASK (read by tests and tools).
  std::atomic<uint32_t> reports_delivered{0};
  std::atomic<uint32_t> reports_dropped{0};
  std::atomic<uint32_t> auth_attempts{0};

  // ---- Constant after start-up (tests shorten them before the sender starts).
  std::chrono::milliseconds pass_interval{1000};      // one pass of the sender when idle
  std::chrono::milliseconds retry_first{1000};        // a report that failed: 1 s doubling ...
  std::chrono::milliseconds retry_max{60000};         // ... to 60 s
  std::chrono::milliseconds auth_retry_first{30000};  // authentication given up: 30 s doubling
  std::chrono::milliseconds auth_retry_max{600000};   // ... to 10 min
};

// ---- Queue (4.2 names). gen_molit_message is called on the intake thread only and needs a
// free slot: the dispatcher checks room for every report of a message before it accepts it.
// Returns false (and queues nothing) when the queue is full.
bool gen_molit_message(Daemon& d, int report_kind, const char* text, size_t length);
bool molit_queue_empty(Daemon& d);
bool molit_queue_full(Daemon& d);

// The request that posts `report`: https://<authority_host>:45000/<path of its kind>, headers
// "Content-Type: application/json" then "Connection: close", the text as body, 10 s.
HttpRequest molit_report_request(const Daemon& d, const MolitReport& report);
// What a finished post of a report amounts to: kTransport when the transfer did not complete;
// kHttpError for a status outside 2xx or a 2xx reply that is no JSON; otherwise kDelivered when
// "status" is 1, else kRefused.
Delivery molit_delivery(const HttpReply& reply);
// Posts the head of the queue once and settles it: pops it when delivered or dropped (a drop
// after HTTP errors prints one line), and rechecks the held-back acknowledgement; else leaves
// it at the head. Returns the wait before the next attempt (zero when the head left the queue).
// molitTASK only.
std::chrono::milliseconds molit_send(Daemon& d, HeadRetry& retry);

// ---- Authentication.
enum class AuthOutcome {
  kNoAttempt,  // no identity yet, or no handle: nothing was sent
  kFailed,     // no transfer, HTTP status outside 2xx, or no usable reply: tried again
  kAccepted,   // state 3, then request 32 or the driver-information message
  kRefused,    // refused by the authority or locally (bad identifier): state 1, request 31
  kOutdated,   // a newer request for authentication came meanwhile: outcome not applied
};
// What a finished authentication exchange amounts to, before it is applied: kNoAttempt (no
// handle), kFailed, kAccepted or kRefused.
AuthOutcome molit_auth_reply(const HttpReply& reply);
// The authentication URL for the current identity, or "" when the qualification number is
// unusable (refused locally).
std::string molit_auth_url(Daemon& d);
// One attempt; applies its outcome to state_molit_proc and tells the meter. molitTASK only.
AuthOutcome molit_auth(Daemon& d);

// The dispatcher asks for an authentication: state 2, count 0, a fresh series.
void molit_authentication_wanted(Daemon& d);

// What the sender thread keeps between passes (molitTASK only).
struct MolitSender {
  HeadRetry retry;
  Backoff auth_backoff;
  bool background = false;  // authentication was given up; retried in the background
  std::chrono::steady_clock::time_point next_auth{};
  std::chrono::steady_clock::time_point next_send{};
  explicit MolitSender(const Molit& m)
      : retry(m.retry_first, m.retry_max), auth_backoff(m.auth_retry_first, m.auth_retry_max) {}
};
// One pass of the sender: an authentication attempt (or the give-up after three), a background
// attempt when one is due, or the drain of the queue while the driver is authenticated.
void molit_pass(Daemon& d, MolitSender& s);

// The authority sender thread: authenticates the driver and drains molit_msg_q.
void molitTASK(Daemon& d, std::stop_token stop);

// ---- Report builders (intake thread). Each reads the records at explicit offsets.

// The number of authority reports the areas of one message 71 need in authority state `state`:
// one per power record, per button other than 91 and 92, per trip-end record (none in state 1).
size_t molit_reports_for(int state, size_t power_len, const uint8_t* btn, size_t btn_len,
                         size_t trip_end_len);

// The documents of one area, in record order: one per power record (kind 0), or one per button
// record other than 91 and 92 (kind 1). False, with `out` empty, when one could not be built
// (memory ran out): the message they came in is then refused whole, and the meter repeats it.
bool molit_documents(Daemon& d, int report_kind, const uint8_t* area, size_t count,
                     std::vector<std::string>& out);
// Builds and queues one power document per record (kind 0). Nothing in state 1, and nothing
// when a document could not be built.
void make_power_message(Daemon& d, const uint8_t* area, size_t count);
// Builds and queues one button document per record other than 91 and 92 (kind 1), likewise.
void make_btn_message(Daemon& d, const uint8_t* area, size_t count);
// The documents as text, for the builders and their tests.
std::string power_document(Daemon& d, const uint8_t* record);
std::string button_document(Daemon& d, const uint8_t* record);

// Trip files "biz_<n>.dat" under temp_dir: a trip's unit records in arrival order. One message's
// trip records are handled in two steps so that a message is taken whole or not at all: first
// the unit records are appended and every trip-end record's document is built (prepare), then
// the documents are queued (kind 2) and their files deleted (commit). A message refused on the
// way puts every file back as it was (rollback, also on destruction without commit). A file the
// writer creates is 0600; anything but a plain file in a trip file's place (a symbolic link, a
// folder) is never opened, and the message is refused.
class TripWriter {
 public:
  explicit TripWriter(Daemon& d) : d_(d) {}
  ~TripWriter();
  TripWriter(const TripWriter&) = delete;
  TripWriter& operator=(const TripWriter&) = delete;

  // Appends each unit record of the area to its trip's file; a unit with index 0 starts the
  // file afresh. Returns the trip number of the last record, or -1 when a record could not be
  // written (or 0 for an empty area).
  int write_biz_message(const uint8_t* area, size_t count);
  // For each trip-end record of the area, in order: the trip document from its file's units and
  // the record. A second trip-end of the same trip in one message gets a document of its own
  // with no units. False when a file cannot be read.
  bool make_biz_message(const uint8_t* area, size_t count);
  // Queues the documents built and deletes their files.
  void commit();
  void rollback();
  const std::vector<std::string>& documents() const { return documents_; }

 private:
  std::string path(int trip) const;
  // Notes a file's size before its first change in this message; cuts a torn last record.
  bool remember(const std::string& path);
  Daemon& d_;
  struct Touched {
    std::string path;
    bool existed;
    long long size;
  };
  std::vector<Touched> touched_;
  std::vector<std::string> documents_;
  std::vector<std::string> consumed_;  // files whose records went into a document
  bool done_ = false;
};
// The trip number of a trip record: trip_no, or its own trip_no_alt when trip_no is 65535.
int trip_number(const uint8_t* record);
// The trip document for trip `n` from the bytes of its file.
std::string trip_document(Daemon& d, int n, const uint8_t* file, size_t size);

// For tests and builders: a field of the common members made safe for JSON text.
std::string ascii_text(const char* bytes, size_t n);

}  // namespace appmeter
