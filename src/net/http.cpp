// The HTTP exchange every network call of the daemon goes through.

#include "net/http.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace appmeter {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpSession::~HttpSession() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void* HttpSession::handle() {
  if (handle_ == nullptr) handle_ = curl_easy_init();
  return handle_;
}

size_t curl_callback(void* contents, size_t size, size_t nmemb, void* userp) {
  auto* buf = static_cast<reply_buffer*>(userp);
  size_t n = size * nmemb;
  if (buf->limit != 0 && n > buf->limit - buf->size) return 0;  // over the cap: a failure
  // A size that cannot be added up is a piece no memory holds.
  bool fits = (nmemb == 0 || size <= SIZE_MAX / nmemb) && n < SIZE_MAX - buf->size;
  char* grown = fits ? static_cast<char*>(std::realloc(buf->data, buf->size + n + 1)) : nullptr;
  if (grown == nullptr) {
    std::fputs("ERROR: Failed to expand buffer in curl_callback", stderr);
    std::free(buf->data);
    buf->data = nullptr;
    buf->size = 0;
    return 0;
  }
  buf->data = grown;
  std::memcpy(buf->data + buf->size, contents, n);
  buf->size += n;
  buf->data[buf->size] = '\0';
  return n;
}

namespace {

HttpReply perform(const HttpRequest& request) {
  HttpReply reply;
  // Declared first so that it is released last: the header list outlives the transfer.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // A kept handle outlives the exchange; an own handle is released with it.
  std::unique_ptr<CURL, EasyDeleter> own;
  CURL* h = nullptr;
  if (request.session != nullptr) {
    h = static_cast<CURL*>(request.session->handle());
  } else {
    own.reset(curl_easy_init());
    h = own.get();
  }
  if (h == nullptr) return reply;
  // A kept handle points at nothing of this exchange once it returns (its header list, body and
  // reply buffer): its options are cleared, its caches stay.
  struct ResetAfter {
    CURL* h;
    ~ResetAfter() {
      if (h != nullptr) curl_easy_reset(h);
    }
  } reset_after{request.session != nullptr ? h : nullptr};

  reply_buffer buf;
  buf.data = static_cast<char*>(std::calloc(1, 1));
  buf.limit = kReplyLimit;
  std::unique_ptr<char, decltype(&std::free)> guard(nullptr, &std::free);

  for (const std::string& line : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      headers.release();
      headers.reset(grown);
    }
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_callback);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &buf);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  // The trust store is one PEM bundle: ca_file, or the library's default bundle. A certificate
  // folder beside it (Debian's libcurl adds /etc/ssl/certs, which holds the same certificates as
  // its bundle) would keep libcurl from caching the parsed store on the handle, and would trust
  // more than ca_file says. Where the library has no default bundle, its folder is the store.
  char* default_bundle = nullptr;
  curl_easy_getinfo(h, CURLINFO_CAINFO, &default_bundle);
  if (!request.ca_file.empty() || default_bundle != nullptr) {
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  CURLcode rc = curl_easy_perform(h);
  guard.reset(buf.data);  // released once, whatever happened
  if (rc != CURLE_OK) {
    reply.outcome = HttpReply::Outcome::kFailed;
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  reply.outcome = HttpReply::Outcome::kDone;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(guard);
  reply.size = buf.size;
  if (!reply.body) {  // a completed transfer always leaves at least the terminator
    reply.body.reset(static_cast<char*>(std::calloc(1, 1)));
  }
  return reply;
}

}  // namespace

HttpReply http_exchange(const HttpRequest& request) {
  if (request.observer == nullptr) return perform(request);
  auto started = std::chrono::steady_clock::now();
  HttpReply reply = perform(request);
  request.observer->exchanged(request, reply,
                              std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - started));
  return reply;
}

}  // namespace appmeter
