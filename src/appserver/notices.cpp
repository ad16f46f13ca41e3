// The notice sender: error reports and log notices, each until its exchange completes.

#include "appserver/notices.h"

#include "appserver/appserver.h"
#include "spool/set_aside.h"
#include "spool/spool.h"

namespace appmeter {

namespace {

// How often a notice that waits for the board's telephone number looks again.
constexpr std::chrono::milliseconds kNumberWait{1000};

}  // namespace

bool Notices::full() {
  std::lock_guard lock(mutex_);
  return count_ == kCapacity;
}

size_t Notices::size() {
  std::lock_guard lock(mutex_);
  return count_;
}

bool Notices::push(const Notice& n) {
  {
    std::lock_guard lock(mutex_);
    if (count_ == kCapacity) return false;
    items_[(head_ + count_) % kCapacity] = n;
    ++count_;
  }
  wake_.notify_one();
  return true;
}

std::chrono::milliseconds Notices::step(AppServerContext& d) {
  Notice n;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::chrono::milliseconds(0);
    n = items_[head_];
  }
  // Both carry the board's number: one that is not yet read (the modem writes it a little after
  // start-up, and notices kept from before a restart are due at once) would send zeros in its
  // place, and the fleet server could not tell whose report it is. They wait for it.
  {
    std::lock_guard lock(d.phone.mutex);
    if (!d.phone.valid) return kNumberWait;
  }
  bool confirmed = false;
  Delivery outcome =
      n.code == 44 ? error_report_exchange(d, n.error_no) : log_notice_exchange(d, confirmed);
  std::chrono::milliseconds wait;
  if (!retry_.settle(outcome, wait)) return wait;
  if (outcome == Delivery::kDelivered) {
    d.spool.delivered(n.spool_id);
  } else {
    // Given up: set aside on the medium, and only then no longer replayed. One that could not be
    // set aside stays in the spool and is sent again after a restart.
    std::string target = notice_target(d, n.code, n.error_no);
    const char* label = n.code == 22 ? spool::kLabelLogNotice : spool::kLabelErrorReport;
    if (d.given_up.put(label, reinterpret_cast<const uint8_t*>(target.data()), target.size())) {
      d.spool.delivered(n.spool_id);
    }
  }
  if (confirmed) d.log_confirmed();
  std::lock_guard lock(mutex_);
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return std::chrono::milliseconds(0);
}

void Notices::run(AppServerContext& d, std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return count_ > 0; })) return;
    }
    std::chrono::milliseconds wait = step(d);
    if (wait.count() > 0) {
      // The backoff: only a stop ends it early; a new notice waits behind the failing one.
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, stop, wait, [] { return false; });
    }
  }
}

void noticeTASK(AppServerContext& d, std::stop_token stop) {
  d.notices.run(d, stop);
}

}  // namespace appmeter
