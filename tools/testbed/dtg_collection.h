// The DTG collection stand-in: the allocation service on port 30000, answering in SDP lines, and
// the upload server it names, which keeps every block it accepts byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/service.h"

namespace testbed {

class DtgCollection {
 public:
  static constexpr int kAllocPort = 30000;
  static constexpr std::string_view kAllocPath = "/mobile/cs-alloc";
  // The upload URL has no path: blocks arrive as "POST /".
  static constexpr std::string_view kUploadPath = "/";

  // Serves the allocation on host:30000 (each test its own 127.x.y.z) and the upload server on
  // host:upload_port (0: any free port). The default answer names the upload server and these
  // row settings.
  // The services stop before the record they write to is destroyed.
  ~DtgCollection() {
    alloc_.close();
    upload_.close();
  }
  explicit DtgCollection(std::string host = "127.0.0.1", int upload_port = 0, int vdr_blk = 30,
                         int row_vdr = 10);

  Service& alloc() { return alloc_; }
  Service& upload() { return upload_; }
  const std::string& host() const { return upload_.host(); }

  // An SDP answer naming this address, port and row settings, lines ended by CR LF.
  static std::string sdp_answer(std::string_view host, int port, int vdr_blk, int row_vdr);
  // The answer the allocation service gives; replaces the standing one.
  void set_answer(std::string text);

  // The next `count` uploads are answered with `status` (and not kept).
  void fail_uploads(int count, int status);
  // The blocks accepted (answered 200), in the order they came.
  std::vector<std::string> blocks() const;
  // Waits up to `timeout` until at least `count` blocks have been accepted; returns them.
  std::vector<std::string> wait_for_blocks(size_t count, std::chrono::milliseconds timeout);

 private:
  Service alloc_;
  Service upload_;
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  int fail_count_ = 0;
  int fail_status_ = 503;
  std::vector<std::string> blocks_;
};

}  // namespace testbed
