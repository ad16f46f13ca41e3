// One stand-in network service: a small HTTP/1.1 (or HTTPS) server on a loopback address, served
// by cpp-httplib, with programmable replies per path and a record of every request it was sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed {

// One request as the service received it. Recorded before it is answered.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to '?', exactly as received (not decoded)
  std::string query;   // the target after '?', exactly as received (still percent-encoded)
  // The query split at '&' and the first '=' of each piece, decoded ("%hh" of either case is the
  // byte, '+' is a space), in the order they came. A piece without '=' has an empty value.
  std::vector<std::pair<std::string, std::string>> params;
  std::multimap<std::string, std::string> headers;  // names and values as received
  // The same header lines in the order they came on the wire (the multimap above is sorted by
  // name): one pair per line, the name's letter case as sent, the value without the spaces and
  // tabs around it; a repeated name appears at each of its places. Lines a client library adds
  // by itself (libcurl: Host, Accept, Content-Length, ...) are here too, where they came. Same
  // for HTTP and HTTPS. To check an order: `header_names()`, or filter these to the names sent.
  std::vector<std::pair<std::string, std::string>> header_lines;
  std::string body;                            // after any chunked transfer coding
  std::chrono::steady_clock::time_point when;  // when the request was complete

  // First decoded value of the parameter of this name (case-sensitive), or "".
  std::string param(std::string_view name) const;
  // True when the query holds a parameter of this name.
  bool has_param(std::string_view name) const;
  // The names of header_lines, in order.
  std::vector<std::string> header_names() const;
  // First value of the header of this name (letter case ignored), or "".
  std::string header(std::string_view name) const;
  // "GET /path?query" as it came.
  std::string target() const { return query.empty() ? path : path + "?" + query; }
};

// How the service answers one request.
struct Reply {
  int status = 200;
  std::string body;                               // sent exactly as given, with a Content-Length
  std::string content_type = "application/json";  // empty: "text/plain" (the library's default)
  // Wait this long before answering. The wait ends early when the service stops or goes down;
  // the service then hangs up as for `hang_up`.
  std::chrono::milliseconds delay{0};
  // Hang up instead of answering: the status line and headers go out, announcing a body of one
  // byte, and the connection is closed before it (a client sees a truncated transfer).
  bool hang_up = false;
};

// A certificate (chain) and its private key, both PEM files.
struct TlsFiles {
  std::string cert_file, key_file;
};

// The server runs on threads of its own: one that accepts connections and a pool that serves them
// (at least 8; a reply that waits holds one of them). Every connection carries one request and is
// closed after the reply ("Connection: close"). Methods are those the library knows (GET, HEAD,
// POST, PUT, PATCH, DELETE, OPTIONS); a request body may be up to 64 MiB.
// Every public member may be called from any thread, including from a handler.
//
// Answer to a request for a path, in this order: the oldest queued reply of the path (used
// once); else its handler or standing reply (whichever was set last); else 404 with a small JSON
// body. Paths match the received path exactly; method does not matter.
class Service {
 public:
  // Starts listening on host (a numeric loopback address: 127.x.x.x or ::1) and port (0: an
  // ephemeral port). With tls, every connection is HTTPS with that certificate and key. Throws
  // std::runtime_error (std::system_error for socket errors) when it cannot listen.
  explicit Service(std::string host = "127.0.0.1", int port = 0, std::optional<TlsFiles> tls = {});
  // Stops listening, ends every connection (waits still running are cut short) and joins the
  // threads. A handler must not destroy its own service.
  virtual ~Service();
  // The same, before the destructor: a service whose handlers use members of a derived class (or
  // of an owner) calls it first in its own destructor, so no handler runs on destroyed members.
  void close();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const;
  const std::string& host() const;
  bool tls() const;
  // "http://127.0.0.1:PORT" ("https://" with TLS; an IPv6 host in brackets).
  std::string base_url() const;

  // Standing reply for a path, for any method; replaces an earlier reply or handler of the path.
  void set_reply(std::string path, Reply r);
  // Computed reply for a path, called on the connection's thread after the request has been
  // recorded; replaces an earlier reply or handler of the path. An exception from the handler
  // is answered with 500.
  void set_handler(std::string path, std::function<Reply(const Request&)> h);
  // One-shot replies, used in the order queued before the standing one.
  void queue_reply(std::string path, Reply r);
  // Forgets the queued, standing and computed replies of a path: it answers 404 again.
  void clear_route(std::string_view path);

  // Called after each request has been answered (or hung up on), on the connection's thread,
  // with the request and the reply that was chosen; `sent` is false when the service hung up.
  // For logging; nullptr removes it.
  void on_answer(std::function<void(const Request&, const Reply&, bool sent)> observer);

  // The record, in the order the requests were complete.
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view path) const;
  size_t request_count() const;
  size_t request_count(std::string_view path) const;
  // The request for `path` at position `since` or later among requests(path), waiting up to
  // `timeout` for it to arrive. An empty path stands for every path.
  std::optional<Request> wait_for_request(std::string_view path, std::chrono::milliseconds timeout,
                                          size_t since = 0);
  void clear_requests();

  // down: stop listening (connections to the port are refused) and end the connections being
  // served, keeping the port bound so that nothing else takes it; up: listen again on the same
  // port. Throws when the port cannot be had again.
  void set_outage(bool down);
  bool outage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of one query-string piece: "%hh" (either case) is the byte, '+' a space, and
// anything else, including a '%' without two hexadecimal digits, is kept.
std::string percent_decode(std::string_view text);
// The query split into decoded name/value pairs, in order (empty pieces are skipped).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace testbed
