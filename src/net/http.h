// One blocking HTTP or HTTPS exchange with libcurl's easy interface: the reply body collected in
// a growing buffer, everything but the transfer handle released before it returns. The handle is
// the exchange's own, or the one an HttpSession keeps for its thread. No exchange retries by
// itself; callers decide what a failure means.
#pragma once

#include <chrono>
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

// The transfer handle one thread keeps across its exchanges, so that what libcurl caches on a
// handle lives from one transfer to the next: the parsed trust store, resolved names, TLS
// sessions (resumed where the server allows) and connections the server leaves open. Every
// exchange clears the handle's options when it ends (curl_easy_reset keeps those caches), so each
// request goes out exactly as on a fresh handle and the handle keeps no pointer into a finished
// exchange. Used by one thread at a time; made on first use.
class HttpSession {
 public:
  HttpSession() = default;
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // The handle (a CURL*) with no options set; made on first use. Null when none could be made.
  void* handle();

 private:
  void* handle_ = nullptr;  // CURL*
};

struct HttpRequest;
struct HttpReply;

// Told of every exchange once it has ended, on the thread that made it (the field trace). Must
// not block: it runs on a sender's thread between its exchanges.
class HttpObserver {
 public:
  virtual void exchanged(const HttpRequest& request, const HttpReply& reply,
                         std::chrono::microseconds took) = 0;

 protected:
  ~HttpObserver() = default;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // header lines, sent in this order
  bool post = false;
  std::string body;  // the request body of a POST
  long timeout_seconds = 20;
  std::string ca_file;  // HTTPS: trust this PEM bundle instead of the default store
  // The calling thread's kept handle, or null for a handle made and released by this exchange.
  HttpSession* session = nullptr;
  // Told of the exchange when it ends; null for none.
  HttpObserver* observer = nullptr;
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
