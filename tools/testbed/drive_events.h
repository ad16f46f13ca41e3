// The fleet drive-event API stand-in: the three GET paths the daemon reports to, answering
// {"status":1} by default, with scripted error statuses and delays, and a record of the requests
// it took.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/service.h"

namespace testbed {

class DriveEventApi : public Service {
 public:
  static constexpr std::string_view kPowerPath = "/AppMeterApi/drive-event";
  static constexpr std::string_view kButtonPath = "/AppMeterApi/btn-event";
  static constexpr std::string_view kDrivePath = "/AppMeterApi/driveInfo-1min";
  static constexpr std::string_view kDefaultBody = "{\"status\":1}";

  explicit DriveEventApi(std::string host = "127.0.0.1", int port = 0);
  ~DriveEventApi() override { close(); }

  // The next n requests to any of the three paths are answered with this status (and a small
  // JSON body), whatever else is set.
  void fail_next(size_t n, int status);
  // From now on every request is answered with this status; 200 is back to normal.
  void set_status(int status);
  // Every answer waits this long first (0: none).
  void set_delay(std::chrono::milliseconds delay);

  // The requests answered with a 2xx status, in the order they were answered. Every request
  // received, answered or not, is in requests().
  std::vector<Request> accepted() const;
  size_t accepted_count() const;
  // Waits until at least n requests have been accepted; false on timeout.
  bool wait_accepted(size_t n, std::chrono::milliseconds timeout) const;

 private:
  Reply answer(const Request& r);

  mutable std::mutex mutex_;  // guards everything below
  size_t fail_remaining_ = 0;
  int fail_status_ = 500;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::vector<Request> accepted_;
};

}  // namespace testbed
