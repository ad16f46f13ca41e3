// The composition root's context: the daemon owns every subsystem's state, the queues between the
// threads, the shared records and the services, and builds from them each subsystem's context,
// the few references that subsystem's entry points take. A test builds its own daemon from
// start-up contents and hands it to any entry point.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "appserver/appserver.h"
#include "appserver/notices.h"
#include "core/config.h"
#include "core/file_faults.h"
#include "core/health.h"
#include "core/records.h"
#include "core/shared.h"
#include "core/trace.h"
#include "core/version.h"
#include "dtg/dtg.h"
#include "link/file.h"
#include "link/held_acks.h"
#include "link/meter_data.h"
#include "link/meter_link.h"
#include "link/meter_rx.h"
#include "link/uart.h"
#include "meter/fleet.h"
#include "meter/keeper.h"
#include "meter/meter_dispatch.h"
#include "molit/molit.h"
#include "spool/set_aside.h"
#include "spool/spool.h"
#include "tacho/tacho.h"
#include "util/durable.h"

namespace appmeter {

struct Daemon {
  explicit Daemon(Config cfg);
  // Stops the worker threads and waits for them. In service nothing stops them: the daemon runs
  // until the board reboots.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // ---- Constant after start-up.
  const Config config;
  // How the daemon's own files (the spool, trip files, files received from the meter) are
  // synced; tests put failing or counting calls in their place before the daemon uses them.
  SyncCalls syncs;
  // The spool's syncs, made through `syncs`.
  struct SpoolSyncs final : spool::Syncer {
    explicit SpoolSyncs(const SyncCalls& s) : calls(s) {}
    int data_sync(int fd) override { return calls.fdatasync(fd); }
    int folder_sync(int fd) override { return calls.fsync(fd); }
    const SyncCalls& calls;
  } spool_syncs{syncs};

  // ---- The field trace (its own lock, any thread records; off unless switched on).
  Trace trace;

  // ---- The meter line. The receive ring belongs to the intake thread; every frame goes out
  // through `link` under link.tx_mutex.
  Uart uart;
  MeterLink link;

  // ---- Intake thread only (frame assembly and the dispatcher).
  FrameAssembler assembler;
  uint8_t line_decode[frame::kMaxBlock]{};  // the un-escaped data of a message 15, checked

  // ---- The keeper keeps, in order and in groups, every frame whose record must be on the
  // medium before its answer (70, 44, 22, 71), so that the intake thread never waits on a sync.
  Keeper keeper;

  // ---- Keeper thread only (the intake thread before the threads start): the dispatcher's
  // state of those frames and the report builders they run, the DTG trip header and rows held
  // for a block. The keeper is also the one producer of the three report queues.
  DispatchState dispatch;
  DtgInfo dtginfo{};
  uint8_t dtgdata[kDtgRows][kDtgRowSize]{};
  uint16_t dtgdata_count = 0;

  // ---- The fleet worker runs the dispatcher's exchanges and child programs in order.
  FleetWorker fleet;

  // ---- Fleet worker only: the update phase and the file transfers. The dispatcher never
  // touches these; it queues the job that does.
  AppMeterInfo appmeterinfo{};  // the status the update chain works from, copied by its job
  UpdateInfo updateinfo{};
  UploadFileInfo upload_fileinfo{};
  FileTransfer file;
  uint8_t retryCount = 0;  // failed status queries in a row; saturates at 255
  // Sequence number of the 17, 18, 19 or 24 last sent: only its acknowledgement moves the chain.
  std::optional<uint32_t> update_awaiting_seq;

  // ---- The meter's status (message 58) as last received, for the intake thread's readers (the
  // driver-number rule of message 59, the drive-event city name).
  Guarded<AppMeterInfo> status;

  // ---- The update phase's progress: in state 3 with no job listed for 60 s the supervisor
  // ends the phase with request 20.
  Progress update_progress;

  // ---- Written by the intake thread (messages 57, 59, 60) and by the authority sender
  // (driver_num); other threads read it through copy().
  Guarded<MeterInfo> meterinfo;

  // ---- The report queues and their senders (each queue: the keeper produces, its sender
  // consumes).
  Molit molit;
  Tacho tacho;
  Dtg dtg;
  // Error reports and log notices (any thread pushes; noticeTASK sends).
  Notices notices;

  // ---- The spool (its own lock, any thread): what the meter was told was received, synced
  // before the acknowledgement leaves and marked when delivered. Opened by start-up.
  spool::Spool spool;
  // ---- Its own lock, any sender thread: items given up (their errors lasted long enough), set
  // aside on the medium beside the spool for a field engineer. Opened with the spool.
  spool::SetAside given_up;
  // ---- Keeper thread only: the digest of the last 70, 44 and 22 kept (from the spool after a
  // restart), by which the meter's repeat of a frame whose acknowledgement was lost is answered
  // without being kept twice.
  std::map<uint8_t, spool::Digest> spool_last;
  // A spool folder that failed (could not be opened, or written) is tried again no sooner than
  // spool_retry_interval after the last try (the time: keeper thread only; the interval:
  // constant after start-up, tests shorten it).
  std::chrono::steady_clock::time_point spool_retry_at{};
  std::chrono::milliseconds spool_retry_interval{5000};
  // The folder was writable at the last frame that needed it: a write that fails then (a sync
  // that failed once) is tried again by the next frame at once, and only a folder that fails
  // again waits out the interval. Used as spool_retry_at.
  bool spool_was_writable = false;

  // ---- The held-back acknowledgements of message 71 (their own lock), at most kMostHeld71.
  static constexpr size_t kAck71Held = kMostHeld71;
  HeldAcks71 held71{link, spool, molit.molit_msg_q, tacho.tacho_msg_q, kAck71Held};

  // ---- Written by the supervisor, read by every request that carries the number.
  PhoneNumber phone;

  // ---- Atomic flags, any thread: the notice for the daemon's own files that cannot be written.
  FileFaults file_faults;

  // ---- State words, read fresh on every test.
  std::atomic<int> state_sys_proc{kWaitPhone};
  std::atomic<int> state_molit_proc{kMolitWanted};
  std::atomic<uint16_t> molit_auth_count{0};
  std::atomic<uint8_t> bEmployeeAuth{0};
  // Supervisor thread only.
  uint16_t state_sys_proc_timer = 0;

  // ---- Outcome counters of every service (record() from any sender thread, under its own
  // mutex) and the status file's rewrite state (supervisor thread only).
  Health health;

  // ---- Each subsystem's context: its own state and the services it uses, handed to its entry
  // points. A Daemon converts to each, so that start-up, the tests and the tools hand it over
  // whole and each subsystem sees only its part.
  TachoContext tacho_ctx{.tacho = tacho,
                         .config = config,
                         .health = health,
                         .trace = trace,
                         .spool = spool,
                         .given_up = given_up,
                         .held71 = held71,
                         .meterinfo = meterinfo,
                         .status = status,
                         .state_sys_proc = state_sys_proc};
  operator TachoContext&() { return tacho_ctx; }
  MeterDataContext meter_data_ctx{
      .link = link, .updateinfo = updateinfo, .update_awaiting_seq = update_awaiting_seq};
  operator MeterDataContext&() { return meter_data_ctx; }
  MolitContext molit_ctx{.molit = molit,
                         .config = config,
                         .link = link,
                         .health = health,
                         .trace = trace,
                         .spool = spool,
                         .given_up = given_up,
                         .held71 = held71,
                         .syncs = syncs,
                         .meterinfo = meterinfo,
                         .phone = phone,
                         .state_sys_proc = state_sys_proc,
                         .state_molit_proc = state_molit_proc,
                         .molit_auth_count = molit_auth_count,
                         .bEmployeeAuth = bEmployeeAuth};
  operator MolitContext&() { return molit_ctx; }
  DtgContext dtg_ctx{.dtg = dtg,
                     .dtginfo = dtginfo,
                     .dtgdata = dtgdata,
                     .dtgdata_count = dtgdata_count,
                     .config = config,
                     .health = health,
                     .trace = trace,
                     .spool = spool,
                     .given_up = given_up,
                     .file_faults = file_faults,
                     .meterinfo = meterinfo,
                     .phone = phone,
                     .state_sys_proc = state_sys_proc};
  operator DtgContext&() { return dtg_ctx; }
  FileContext file_ctx{.file = file,
                       .upload_fileinfo = upload_fileinfo,
                       .config = config,
                       .link = link,
                       .syncs = syncs,
                       .file_faults = file_faults,
                       .trace = trace};
  operator FileContext&() { return file_ctx; }
  AppServerContext app_ctx{.appmeterinfo = appmeterinfo,
                           .updateinfo = updateinfo,
                           .retryCount = retryCount,
                           .upload_fileinfo = upload_fileinfo,
                           .meter_data_ctx = meter_data_ctx,
                           .file_ctx = file_ctx,
                           .config = config,
                           .link = link,
                           .health = health,
                           .trace = trace,
                           .meterinfo = meterinfo,
                           .phone = phone,
                           .state_sys_proc = state_sys_proc,
                           .notices = notices,
                           .spool = spool,
                           .given_up = given_up,
                           .log_confirmed = {} /* set by the constructor */};
  operator AppServerContext&() { return app_ctx; }
  // The keeper's way to the spool: spool_ready and spool_commit.
  struct KeeperSpool final : SpoolGate {
    explicit KeeperSpool(Daemon& daemon) : d(daemon) {}
    bool ready() override;
    bool commit(spool::Batch* const* batches, size_t count, uint64_t* first_ids) override;
    Daemon& d;
  } keeper_spool{*this};
  DispatchContext dispatch_ctx{.line_decode = line_decode,
                               .dispatch = dispatch,
                               .dtginfo = dtginfo,
                               .dtgdata = dtgdata,
                               .dtgdata_count = dtgdata_count,
                               .block_seq = dtg.seqNumDTG,
                               .spool_last = spool_last,
                               .keeper = keeper,
                               .fleet = fleet,
                               .notices = notices,
                               .held71 = held71,
                               .spool = spool,
                               .spool_gate = keeper_spool,
                               .molit_ctx = molit_ctx,
                               .tacho_ctx = tacho_ctx,
                               .dtg_ctx = dtg_ctx,
                               .app_ctx = app_ctx,
                               .file_ctx = file_ctx,
                               .meter_data_ctx = meter_data_ctx,
                               .config = config,
                               .link = link,
                               .trace = trace,
                               .file_faults = file_faults,
                               .meterinfo = meterinfo,
                               .status = status,
                               .update_progress = update_progress,
                               .state_sys_proc = state_sys_proc,
                               .state_molit_proc = state_molit_proc,
                               .bEmployeeAuth = bEmployeeAuth,
                               .appmeterinfo = appmeterinfo,
                               .updateinfo = updateinfo,
                               .upload_fileinfo = upload_fileinfo,
                               .file = file,
                               .update_awaiting_seq = update_awaiting_seq};
  operator DispatchContext&() { return dispatch_ctx; }

  // ---- Worker threads in start order; `stop` ends them (tests only).
  std::stop_source stop;
  std::vector<std::jthread> workers;
};

// Creates the worker threads in their documented order; a thread that cannot be created prints
// "Thread create failed. <name>" and ends the process with status 1.
void start_workers(Daemon& d);

// Start-up after the configuration has been read: opens the line, initialises the HTTP library,
// starts the worker threads and runs the intake loop until `d.stop` is requested.
void run_daemon(Daemon& d);

// The whole daemon: reads the configuration file at `config_path` (a bad file prints one line
// and returns 2), prints the banner and runs. Returns only when the configuration is bad.
int daemon_main(const char* config_path);

// Hands one byte received from the meter to frame assembly and, for a complete frame, to the
// dispatcher.
void ProcAPPMeter(Daemon& d, uint8_t byte);

// The spool's start-up step: opens config.spool_dir (bounded by config.spool_max_kib) and puts
// back what it kept: held DTG rows, queued blocks in their order, pending error reports and log
// notices, the DTG block sequence number. A folder that cannot be used prints "spool write
// error!" once; frames that need the spool then get no reply until it can be opened.
void open_spool(Daemon& d);
// Puts back what a replay of the spool gave (start-up, or the first opening after a failed one).
void restore_spool(Daemon& d, spool::Replayed& r);
// Called once for every group of frames that may need the spool, before anything of them is
// worked out: opens a folder not yet opened (what it holds is put back first, so that the frames
// are worked out from it) and lets a folder that failed be tried again, at most once per
// spool_retry_interval. True when the group's frames may be kept; false: those that need the
// spool get no reply, the meter repeats them.
bool spool_ready(Daemon& d);
// Keeps the records of a group of frames, in order, with one sync: true when they are on the
// medium (or no spool is configured), and the acknowledgements may go; false (nothing kept, no
// reply) when the spool is full or cannot be written. `first_ids[k]`: the spool id of the k-th
// record's first item.
bool spool_commit(Daemon& d, spool::Batch* const* batches, size_t count, uint64_t* first_ids);

// Gathers the status file's report from the daemon's records (any thread; the supervisor's in
// service).
StatusReport status_report(Daemon& d);
// One second of the supervisor: rewrites the status file at config.status_file when a state in
// status_states() changed since the last rewrite, or kStatusEverySeconds have passed. A file
// that cannot be written is tried again at the next second; nothing is printed.
void health_tick(Daemon& d);

// Loads phone_number from the phone-number file when it holds a valid number.
void ReadPhoneNumber(Daemon& d);

// Worker thread bodies; each returns only when `stop` is requested.
void meterTASK(Daemon& d, std::stop_token stop);
void publicTASK(Daemon& d, std::stop_token stop);
// One second of the supervisor.
void public_tick(Daemon& d);
// In state 3: ends an update phase that has made no progress for 60 seconds with request 20.
void end_stalled_update(Daemon& d);

}  // namespace appmeter
