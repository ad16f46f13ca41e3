// One blocking HTTP or HTTPS exchange with libcurl's easy interface: a handle of its own, the
// reply body collected in a growing buffer, everything released before it returns. No exchange
// retries by itself; callers decide what a failure means.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace appmeter {

// The reply body as it grows, always followed by one zero byte so that it can be parsed as a
// string. Owned by one exchange; `data` is released exactly once.
struct reply_buffer {
  char* data = nullptr;
  size_t size = 0;
  size_t limit = 0;  // a body that would grow past this aborts the transfer
};

// libcurl's write function: appends the piece to the reply_buffer given as `userp`, one
// reallocation per piece. Returns the piece's size, or 0 (ending the transfer with a write error)
// when memory is exhausted or the body would pass its limit.
size_t curl_callback(void* contents, size_t size, size_t nmemb, void* userp);

// A reply body that holds up to this much is accepted; a longer one fails the transfer.
constexpr size_t kReplyLimit = 1 << 20;

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // header lines, sent in this order
  bool post = false;
  std::string body;  // the request body of a POST
  long timeout_seconds = 20;
  std::string ca_file;  // HTTPS: trust this PEM bundle instead of the default store
};

struct HttpReply {
  enum class Outcome {
    kNoHandle,  // no transfer handle could be made: nothing was sent
    kFailed,    // the transfer failed (no connection, timeout, write error)
    kDone,      // the transfer completed, whatever the HTTP status
  };
  Outcome outcome = Outcome::kNoHandle;
  std::string error;  // libcurl's text for a failed transfer
  long status = 0;    // the HTTP status of a completed transfer
  // The body of a completed transfer, terminated; empty otherwise.
  std::unique_ptr<char, decltype(&std::free)> body{nullptr, &std::free};
  size_t size = 0;

  bool done() const { return outcome == Outcome::kDone; }
  const char* text() const { return body ? body.get() : ""; }
};

// Performs one exchange. Any completed transfer counts as done, whatever its HTTP status; the
// status is reported for the callers that judge it.
HttpReply http_exchange(const HttpRequest& request);

}  // namespace appmeter
