// Authority app-meter reporting: driver authentication, the report queue and its sender, and
// the power, button and trip reports built from message 71.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/retry.h"
#include "core/ring.h"
#include "core/shared.h"
#include "net/http.h"
#include "spool/spool.h"
#include "util/unique_file.h"

namespace appmeter {

class HeldAcks71;
class Health;
class MeterLink;
class Trace;
struct Config;
struct SyncCalls;
namespace spool {
class SetAside;
}  // namespace spool
struct HttpRequest;
struct HttpReply;

// One queued authority report.
struct MolitReport {
  int report_kind = 0;  // 0 power, 1 button, 2 trip
  std::string body;     // the JSON text
  // The count of accepted authentications (Molit::acceptances) at which it may go: the count
  // when it was built for an authenticated driver, one more when it was built while the
  // authentication was given up (it waits for the next acceptance).
  uint32_t acceptance = 0;
  int trip = -1;  // a trip report: its trip number, whose file is kept until the report leaves
  uint64_t spool_id = 0;  // its spool item, marked when it leaves the queue; 0: none
};

enum ReportKind : int { kPowerReport = 0, kButtonReport = 1, kTripReport = 2 };

// Every legal message 71 fits: it makes at most one report per record (48), and the report in
// flight keeps its slot until it is delivered, so the queue holds 48 beside that one.
constexpr uint8_t kMolitSlots = 50;
constexpr size_t kMolitCapacity = kMolitSlots - 1;
static_assert(kMolitCapacity >= kMaxEventRecords + 1);

// The authority's fixed ports.
constexpr int kAuthPort = 55000;
constexpr int kReportPort = 45000;
constexpr long kAuthorityTimeoutSeconds = 10;

// State of the authority reporting.
struct Molit {
  // Producer: the keeper; consumer: molitTASK.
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
  // Accepted authentications since start-up; bumped under auth_mutex before the state becomes 3.
  // A report waits while its `acceptance` is ahead of it and the state is 4.
  std::atomic<uint32_t> acceptances{0};

  // ---- Guarded by trip_mutex: trip files whose document is queued. The file stays until the
  // document has left the queue (delivered or dropped), so that after a sudden end the meter's
  // repeat of the trip-end message rebuilds the document whole (without a spool; with one, the
  // document itself is kept and put back, and the repeat is not rebuilt); the sender then removes
  // it, unless units were written to it since (a new trip of the same number). The trip writer
  // holds the lock while it works on the files of one message.
  struct TripPending {
    int trip = 0;
    uint32_t documents = 0;  // trip documents of this number still queued
    bool rewritten = false;  // units were written to the file after its document was queued
    // The spool items of the units in its queued documents: marked once the last has left.
    std::vector<uint64_t> unit_ids;
  };
  std::mutex trip_mutex;
  std::vector<TripPending> trips_pending;
  // The spool items of the units of each trip whose document is not queued yet.
  std::map<int, std::vector<uint64_t>> trip_unit_ids;

  // ---- Atomic counters, written by molitTASK (read by tests and tools).
  std::atomic<uint32_t> reports_delivered{0};
  std::atomic<uint32_t> reports_dropped{0};
  std::atomic<uint32_t> auth_attempts{0};

  // ---- molitTASK only (molit_send, molit_auth): the sender's kept transfer handle.
  HttpSession session;

  // ---- Constant after start-up (tests shorten them before the sender starts).
  std::chrono::milliseconds pass_interval{1000};      // one pass of the sender when idle
  std::chrono::milliseconds retry_first{1000};        // a report that failed: 1 s doubling ...
  std::chrono::milliseconds retry_max{60000};         // ... to 60 s
  std::chrono::milliseconds auth_retry_first{30000};  // authentication given up: 30 s doubling
  std::chrono::milliseconds auth_retry_max{600000};   // ... to 10 min
};

// What the authority's report builders, its sender and the trip files use: their own state and
// the few services they need. The composition root builds it.
struct MolitContext {
  Molit& molit;
  const Config& config;
  MeterLink& link;  // the driver's details (42) and the refusal (31) go to the meter
  Health& health;
  Trace& trace;
  spool::Spool& spool;
  spool::SetAside& given_up;  // reports given up
  HeldAcks71& held71;         // rechecked after every report that leaves the queue
  const SyncCalls& syncs;     // the trip files' syncs
  Guarded<MeterInfo>& meterinfo;
  PhoneNumber& phone;
  const std::atomic<int>& state_sys_proc;
  std::atomic<int>& state_molit_proc;
  std::atomic<uint16_t>& molit_auth_count;
  std::atomic<uint8_t>& bEmployeeAuth;
};

// ---- Queue (4.2 names). gen_molit_message is called on the keeper thread only and needs a
// free slot: the dispatcher checks room for every report of a message before it accepts it.
// Returns false (and queues nothing) when the queue is full. The report is built for the driver
// as the authority state stands: authenticated, it may go at once; otherwise (authentication
// given up) it waits for the next acceptance. `trip` is a trip report's trip number.
bool gen_molit_message(MolitContext& d, int report_kind, const char* text, size_t length,
                       int trip = -1, uint64_t spool_id = 0);
// True when the head report may be posted in authority state `state`: in states 1 and 3 every
// queued report goes (a refusal stops new reports only); in state 4 only those built for a
// driver the authority accepted; in state 2 none (the sender authenticates).
bool molit_report_may_go(const MolitContext& d, int state, const MolitReport& report);
bool molit_queue_empty(MolitContext& d);
bool molit_queue_full(MolitContext& d);
// Free slots in the queue: the reports a message may still make.
size_t molit_queue_room(MolitContext& d);
// The meter's identity (57) has arrived: authentication may be attempted from now on.
void molit_identity_known(MolitContext& d);

// The request that posts `report`: https://<authority_host>:45000/<path of its kind>, headers
// "Content-Type: application/json" then "Connection: close", the text as body, 10 s.
HttpRequest molit_report_request(const MolitContext& d, const MolitReport& report);
// What a finished post of a report amounts to: kTransport when the transfer did not complete;
// for a status outside 2xx what http_error_delivery() says (kBusy for 503 and 429, kTransport for
// a gateway's 502 and 504, else kHttpError); kHttpError for a 2xx reply that is no JSON;
// otherwise kDelivered when "status" is 1, else kRefused.
Delivery molit_delivery(const HttpReply& reply);
// Posts the head of the queue once and settles it: pops it when delivered or given up (a report
// given up is set aside in given_up; one given up after HTTP errors prints one line), and
// rechecks the held-back acknowledgement; else leaves it at the head. Returns the wait before the
// next attempt (zero when the head left the queue). molitTASK only.
std::chrono::milliseconds molit_send(MolitContext& d, HeadRetry& retry);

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
std::string molit_auth_url(MolitContext& d);
// One attempt; applies its outcome to state_molit_proc and tells the meter. molitTASK only.
AuthOutcome molit_auth(MolitContext& d);

// The dispatcher asks for an authentication: state 2, count 0, a fresh series.
void molit_authentication_wanted(MolitContext& d);

// What the sender thread keeps between passes (molitTASK only).
struct MolitSender {
  HeadRetry retry;
  Backoff auth_backoff;  // background attempts while the state is 4
  std::chrono::steady_clock::time_point next_auth{};
  std::chrono::steady_clock::time_point next_send{};
  explicit MolitSender(const Molit& m)
      : retry(m.retry_first, m.retry_max), auth_backoff(m.auth_retry_first, m.auth_retry_max) {}
};
// One pass of the sender: an authentication attempt (or the give-up after three, state 4), a
// background attempt when one is due, and the drain of the reports that may go.
void molit_pass(MolitContext& d, MolitSender& s);

// The authority sender thread: authenticates the driver and drains molit_msg_q.
void molitTASK(MolitContext& d, std::stop_token stop);

// ---- Report builders (keeper thread). Each reads the records at explicit offsets.

// The number of authority reports the areas of one message 71 need in authority state `state`:
// one per power record, per button other than 91 and 92, per trip-end record (none in state 1).
size_t molit_reports_for(int state, size_t power_len, const uint8_t* btn, size_t btn_len,
                         size_t trip_end_len);

// The documents of one area, in record order: one per power record (kind 0), or one per button
// record other than 91 and 92 (kind 1). False, with `out` empty, when one could not be built
// (memory ran out): the message they came in is then refused whole, and the meter repeats it.
bool molit_documents(MolitContext& d, int report_kind, const uint8_t* area, size_t count,
                     std::vector<std::string>& out);
// Builds and queues one power document per record (kind 0). Nothing in state 1, and nothing
// when a document could not be built.
void make_power_message(MolitContext& d, const uint8_t* area, size_t count);
// Builds and queues one button document per record other than 91 and 92 (kind 1), likewise.
void make_btn_message(MolitContext& d, const uint8_t* area, size_t count);
// The documents as text, for the builders and their tests.
std::string power_document(MolitContext& d, const uint8_t* record);
std::string button_document(MolitContext& d, const uint8_t* record);

// Trip files "biz_<n>.dat" in the folder "trips" of spool_dir (made on first use, durable in the
// spool's folder; in temp_dir for a daemon without a spool): a trip's unit records, each at its own
// place in the file, record `idx` at byte 64 * idx, so that the meter's repeat of a message
// rewrites the same bytes and never adds a unit twice; holes read as records of no type and are
// skipped. A unit with index 0 that differs from the file's first record starts the file afresh:
// what it held is another trip's. One message's trip records are handled in steps so that a message
// is taken whole or not at all: the unit records are written and every trip-end record's document
// is built, then the files are synced (sync), then the documents are queued (kind 2) and each file
// kept until its document has left the queue (commit). A message refused on the way puts every
// file back as it was (rollback, also on destruction without commit). Each file is opened once,
// never through a symbolic link, and used only when it is a plain file of the daemon's own user
// (checked on the open file); a file the writer creates is 0600. Anything else in a trip file's
// place refuses the message. The writer holds Molit::trip_mutex from construction to commit or
// rollback.
class TripWriter {
 public:
  explicit TripWriter(MolitContext& d);
  ~TripWriter();
  TripWriter(const TripWriter&) = delete;
  TripWriter& operator=(const TripWriter&) = delete;

  // Writes each unit record of the area at its place in its trip's file. Returns the trip
  // number of the last record, or -1 when a record could not be written (or 0 for an empty
  // area).
  int write_biz_message(const uint8_t* area, size_t count);
  // For each trip-end record of the area, in order: the trip document from its file's units and
  // the record. A trip whose units are already in a queued document (and got none since) gets a
  // document with no units, as does a second trip-end of the same trip in one message. False
  // when a file cannot be read.
  bool make_biz_message(const uint8_t* area, size_t count);
  // Puts the units written on the medium (the file, and the folder for a file created; the
  // folder whenever a file was written with `entries`). False when that failed: the message is
  // then refused. Not needed when the units are kept in the spool (kept_units).
  bool sync(bool entries = false);
  // The units of trip `trip` written by this message are the spool item `id`: it is marked
  // once the trip's document has left its queue.
  void kept_units(int trip, uint64_t id);
  // Queues the documents built; each file stays until its document has left the queue. With
  // `first_spool_id` non-zero the k-th document is the spool item first_spool_id + k.
  void commit(uint64_t first_spool_id = 0);
  void rollback();
  const std::vector<std::string>& documents() const { return documents_; }
  // The trip number of the k-th document.
  int document_trip(size_t k) const { return built_[k].trip; }

 private:
  // A trip file this message works on, and what puts it back.
  struct Touched {
    int trip = 0;
    UniqueFd fd;           // none: the file does not exist (read only)
    bool existed = false;  // before this message
    long long size = 0;    // whole records before this message; 0 once started afresh
    // Records this message overwrote within `size`, as they were.
    std::vector<std::pair<long long, std::array<uint8_t, kEventRecordSize>>> saved;
    bool written = false;  // units written by this message (to be synced)
    bool changed = false;  // and some of them changed its bytes
  };
  // The open file of trip `n`, opened (and created when `create`) on first use; nullptr when it
  // cannot be, or is not ours. With !create a missing file gives an entry without a descriptor.
  Touched* file(int n, bool create);
  std::string path(int trip) const;
  void release();
  MolitContext& d_;
  std::unique_lock<std::mutex> lock_;
  std::vector<Touched> touched_;
  struct Built {
    int trip;
    bool read_file;  // its units came from the file
  };
  std::vector<std::string> documents_;
  std::vector<Built> built_;
  bool done_ = false;
};
// A trip report put back from the spool at start-up: its file is kept until it leaves the queue.
void trip_report_restored(MolitContext& d, int trip);
// Start-up, before anything is answered: the trip files' folder is made, and the trip units kept in
// the spool (items of kind kTripUnits, in the order they were kept) are written into their trip
// files again, and the files and their folder synced, so that units whose file was not yet on the
// medium at a power cut are there again. False when a file cannot be written or synced.
bool restore_trip_units(MolitContext& d, const std::vector<const spool::Replayed::Item*>& items);
// A trip's units put back from the spool at start-up (after restore_trip_units, in the order
// they were kept): spool item `id`, marked once the trip's next document has left.
void trip_units_restored(MolitContext& d, int trip, uint64_t id);
// A trip report has left the queue (delivered or dropped): its file is removed once no other
// document of the trip waits and no units were written to it since. molitTASK.
void trip_report_left(MolitContext& d, int trip);
// The trip number of a trip record: trip_no, or its own trip_no_alt when trip_no is 65535.
int trip_number(const uint8_t* record);
// The trip document for trip `n` from the bytes of its file.
std::string trip_document(MolitContext& d, int n, const uint8_t* file, size_t size);

// For tests and builders: a field of the common members made safe for JSON text.
std::string ascii_text(const char* bytes, size_t n);

}  // namespace appmeter
