// The stand-in service: cpp-httplib serves the connections; this file keeps the reply table and
// the record, works out the answer to each request, cuts waits short when the service stops or
// goes down, and reads each request through a recorder that keeps its header lines in order.

#include "testbed/service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

// cpp-httplib, which only these stand-in services use (the daemon does not link it), is not built
// with ThreadSanitizer. The regular expressions it makes once, as function-local statics, are read
// by every later connection behind a guard the library checks inline, where the sanitizer cannot
// see it, so two servers that serve their first requests at once look like a race inside the
// library. In a ThreadSanitizer build what the library's own code calls is left out of the
// reports; the sanitizer calls this, and nothing else does.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace testbed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBodySize = 64 * 1024 * 1024;  // a request body beyond this is refused
constexpr time_t kSocketTimeoutSeconds = 10;       // one read or write on a connection
constexpr auto kRebindPatience = std::chrono::seconds(3);
constexpr auto kRebindPause = std::chrono::milliseconds(20);
constexpr auto kStartPause = std::chrono::milliseconds(1);
constexpr size_t kMaxHeadSize = 64 * 1024;  // request line and headers kept for the record
// Every path, new lines included (httplib matches the whole decoded path).
constexpr const char* kAnyPath = "[\\s\\S]*";

// True for a numeric IPv6 loopback address, false for a numeric IPv4 one in 127/8; anything else
// is refused so that no test ever listens on a real interface.
bool check_loopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    throw std::runtime_error("testbed: \"" + host + "\" is not a numeric address");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  bool loopback = false;
  if (found->ai_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, found->ai_addr, sizeof in);
    loopback = (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  } else if (found->ai_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, found->ai_addr, sizeof in6);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
  }
  if (!loopback) throw std::runtime_error("testbed: " + host + " is not a loopback address");
  return found->ai_family == AF_INET6;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The header lines of a request head ("request line CRLF, name: value CRLF ..., CRLF"), in the
// order they came: the name as sent, the value without the spaces and tabs around it. Like the
// library, lines that do not end in CRLF or hold no ':' are skipped.
std::vector<std::pair<std::string, std::string>> split_header_lines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  bool request_line = true;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    if (request_line) {
      request_line = false;
      continue;
    }
    if (line.empty()) break;  // the blank line ends the head
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

// Passes a connection's reads and writes through and keeps a copy of the bytes read until the
// blank line that ends the request head. The library reads the head one byte at a time, so the
// copy ends exactly there, before the body.
class HeadRecorder final : public httplib::Stream {
 public:
  explicit HeadRecorder(httplib::Stream& inner) : inner_(inner) {}

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    ssize_t n = inner_.read(ptr, size);
    for (ssize_t i = 0; i < n && !complete_; ++i) {
      head_ += ptr[i];
      complete_ = head_.size() >= kMaxHeadSize || head_.ends_with("\r\n\r\n");
    }
    return n;
  }
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return inner_.socket(); }

  const std::string& head() const { return head_; }

 private:
  httplib::Stream& inner_;
  std::string head_;
  bool complete_ = false;
};

// The header lines of the request being served on this thread, handed from the recorder to the
// handler (the library calls both on the connection's thread, the handler with the same request).
struct HeadLines {
  const httplib::Request* key = nullptr;
  std::vector<std::pair<std::string, std::string>> lines;
};
thread_local std::optional<HeadLines> t_head_lines;

// Reads and answers the one request of a connection through a HeadRecorder.
// `process_request` is the library's own reading, routing and answering of a request.
template <typename Serve>
bool serve_recorded(httplib::Stream& strm, Serve&& process_request,
                    const std::function<void(httplib::Request&)>& setup = {}) {
  HeadRecorder recorder(strm);
  bool closed = false;
  bool ok = process_request(recorder, true, closed, [&](httplib::Request& req) {
    t_head_lines = HeadLines{&req, split_header_lines(recorder.head())};
    if (setup) setup(req);
  });
  t_head_lines.reset();
  return ok;
}

void close_connection(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  httplib::detail::close_socket(sock);
}

// The library's parsed headers are a map sorted by name, so the plain and the TLS server each
// read their connections through a HeadRecorder. The hook the library calls for every accepted
// connection is private but virtual; `process_request`, protected, reads and answers one request
// from any stream. Every connection carries one request ("Connection: close").
class PlainServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    // The library's socket stream, with the server's read and write timeouts.
    bool ok = httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [this](httplib::Stream& strm) {
          return serve_recorded(strm, [this](auto&&... a) { return process_request(a...); });
        });
    close_connection(sock);
    return ok;
  }
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One TLS connection as a stream, on a blocking socket whose reads and writes time out.
class TlsStream final : public httplib::Stream {
 public:
  TlsStream(SSL* ssl, socket_t sock, int read_timeout_ms, int write_timeout_ms)
      : ssl_(ssl),
        sock_(sock),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    return SSL_pending(ssl_) > 0 || ready(POLLIN, read_timeout_ms_);
  }
  bool is_writable() const override { return ready(POLLOUT, write_timeout_ms_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    return n > 0 ? n : -1;
  }
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    return n > 0 ? n : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  bool ready(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(serv);
  }

  SSL* ssl_;
  socket_t sock_;
  int read_timeout_ms_, write_timeout_ms_;
};

int to_ms(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

void set_socket_timeout(socket_t sock, int option, time_t sec, time_t usec) {
  timeval tv{};
  tv.tv_sec = sec;
  tv.tv_usec = static_cast<suseconds_t>(usec);
  ::setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

// The TLS server: the library loads the certificate and key into its context; each connection's
// handshake and records are OpenSSL's, read through a HeadRecorder like the plain ones.
class TlsServer final : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    set_socket_timeout(sock, SO_RCVTIMEO, read_timeout_sec_, read_timeout_usec_);
    set_socket_timeout(sock, SO_SNDTIMEO, write_timeout_sec_, write_timeout_usec_);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ssl_context()));
    if (ssl && SSL_set_fd(ssl.get(), sock) == 1 && SSL_accept(ssl.get()) == 1) {
      TlsStream strm(ssl.get(), sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                     to_ms(write_timeout_sec_, write_timeout_usec_));
      SSL* raw = ssl.get();
      ok = serve_recorded(
          strm, [this](auto&&... a) { return process_request(a...); },
          [raw](httplib::Request& req) { req.ssl = raw; });
      if (ok) SSL_shutdown(ssl.get());
    }
    ssl.reset();
    close_connection(sock);
    return ok;
  }
};

// The request as recorded. httplib decodes the path, so path and query both come from the raw
// target; it also adds the connection's addresses to the headers, which no client sent.
Request to_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  std::string_view target = in.target;
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.params = parse_query(r.query);

  // The last entry of each added name carries the value httplib set.
  const std::pair<const char*, std::string> added[] = {
      {"REMOTE_ADDR", in.remote_addr},
      {"REMOTE_PORT", std::to_string(in.remote_port)},
      {"LOCAL_ADDR", in.local_addr},
      {"LOCAL_PORT", std::to_string(in.local_port)},
  };
  std::vector<httplib::Headers::const_iterator> skip;
  for (const auto& [name, value] : added) {
    auto [from, to] = in.headers.equal_range(name);
    for (auto it = to; it != from;) {
      --it;
      if (it->first == name && it->second == value) {
        skip.push_back(it);
        break;
      }
    }
  }
  for (auto it = in.headers.begin(); it != in.headers.end(); ++it) {
    if (std::find(skip.begin(), skip.end(), it) == skip.end()) r.headers.emplace(*it);
  }
  if (t_head_lines && t_head_lines->key == &in) r.header_lines = std::move(t_head_lines->lines);
  r.body = in.body;
  r.when = Clock::now();
  return r;
}

// An answer that ends in a hang-up: the head goes out with a length the body never reaches, and
// the connection is closed.
void hang_up(httplib::Response& res) {
  res.status = 200;
  res.set_content_provider(1, "application/octet-stream",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
}

using Observer = std::function<void(const Request&, const Reply&, bool)>;

// Handed from a request's handler to the logger, which httplib calls on the same thread once the
// answer has been written.
struct Answer {
  const httplib::Request* key = nullptr;
  Request request;
  Reply reply;
  bool sent = false;
  Observer observer;
};
thread_local std::optional<Answer> t_answer;

}  // namespace

// --- Request ---

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

bool Request::has_param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.first == name) return true;
  }
  return false;
}

std::vector<std::string> Request::header_names() const {
  std::vector<std::string> out;
  out.reserve(header_lines.size());
  for (const auto& line : header_lines) out.push_back(line.first);
  return out;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(piece), "");
    } else {
      out.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

// --- Service ---

struct Service::Impl {
  struct Route {
    std::deque<Reply> queued;
    std::optional<Reply> standing;
    std::function<Reply(const Request&)> handler;  // used instead of standing when set
  };
  // One stretch of listening: a server object bound to the port and the thread that runs it.
  struct Listening {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> ended{false};  // the server's thread has returned
    bool cut = false;                // guarded by cut_mutex: waits end, none begins
  };

  std::string host;
  bool ipv6 = false;
  int port = 0;  // constant after construction
  std::optional<TlsFiles> tls;

  // Replies, record and observer.
  mutable std::mutex mutex;
  std::condition_variable recorded;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<Request> log;
  Observer observer;

  std::mutex cut_mutex;
  std::condition_variable cut;

  // Changed only by the constructor, set_outage and the destructor, one at a time under
  // listen_mutex. A stretch that has ended is kept until its thread can be joined: a handler may
  // call set_outage, and its own server's thread waits for that handler to return.
  std::mutex listen_mutex;
  std::unique_ptr<Listening> listening;
  std::list<std::unique_ptr<Listening>> retired;
  std::atomic<bool> down{false};
  // While down, a socket bound to the port without listening: connections are still refused,
  // and no other service (in this process or another test's) is handed the port meanwhile.
  int hold = -1;

  void hold_port() {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      ::close(fd);
      return;
    }
    hold = fd;
  }
  void release_port() {
    if (hold >= 0) ::close(hold);
    hold = -1;
  }

  // Listens on the port (0: any free one, which `port` then holds). Nothing when the port is
  // taken; an exception for any other failure.
  std::unique_ptr<Listening> listen(int want_port) {
    auto l = std::make_unique<Listening>();
    if (tls) {
      l->server = std::make_unique<TlsServer>(tls->cert_file.c_str(), tls->key_file.c_str());
      if (!l->server->is_valid()) {
        throw std::runtime_error("testbed: cannot serve HTTPS with certificate " + tls->cert_file +
                                 " and key " + tls->key_file);
      }
    } else {
      l->server = std::make_unique<PlainServer>();
    }
    configure(*l);
    errno = 0;
    if (want_port == 0) {
      int got = l->server->bind_to_any_port(host);
      if (got <= 0) return nullptr;
      port = got;
    } else if (!l->server->bind_to_port(host, want_port)) {
      return nullptr;
    }
    Listening* raw = l.get();
    l->thread = std::thread([raw] {
      raw->server->listen_after_bind();
      raw->ended = true;
    });
    while (!l->server->is_running() && !l->ended) std::this_thread::sleep_for(kStartPause);
    if (!l->server->is_running()) {
      l->thread.join();
      throw std::runtime_error("testbed: cannot serve on " + host + " port " +
                               std::to_string(port));
    }
    return l;
  }

  void configure(Listening& l) {
    httplib::Server& s = *l.server;
    // One request per connection, answered with "Connection: close".
    s.set_keep_alive_max_count(1);
    s.set_read_timeout(kSocketTimeoutSeconds);
    s.set_write_timeout(kSocketTimeoutSeconds);
    s.set_payload_max_length(kMaxBodySize);
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second
    // listener share a port that is taken.
    s.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    httplib::Server::Handler answer_it =
        [this, &l](const httplib::Request& req, httplib::Response& res) { answer(l, req, res); };
    s.Get(kAnyPath, answer_it);
    s.Post(kAnyPath, answer_it);
    s.Put(kAnyPath, answer_it);
    s.Patch(kAnyPath, answer_it);
    s.Delete(kAnyPath, answer_it);
    s.Options(kAnyPath, answer_it);
    s.set_logger([](const httplib::Request& req, const httplib::Response&) {
      if (!t_answer || t_answer->key != &req) return;
      Answer a = std::move(*t_answer);
      t_answer.reset();
      if (a.observer) a.observer(a.request, a.reply, a.sent);
    });
  }

  // Ends a stretch of listening: no more connections, waits cut short. Its thread is joined here
  // unless the caller is one of its handlers.
  void end(std::unique_ptr<Listening> l, bool join) {
    {
      std::lock_guard lk(cut_mutex);
      l->cut = true;
    }
    cut.notify_all();
    l->server->stop();
    if (join) {
      l->thread.join();
    } else {
      retired.push_back(std::move(l));
    }
  }

  void join_retired(bool all) {
    for (auto it = retired.begin(); it != retired.end();) {
      if (all || (*it)->ended) {
        (*it)->thread.join();
        it = retired.erase(it);
      } else {
        ++it;
      }
    }
  }

  // True when the wait ran its course; false when the stretch ended meanwhile.
  bool wait_uncut(const Listening& l, std::chrono::milliseconds delay) {
    std::unique_lock lk(cut_mutex);
    return !cut.wait_for(lk, delay, [&] { return l.cut; });
  }

  Reply choose_reply(const Request& req, Observer& observer_out) {
    std::function<Reply(const Request&)> handler;
    {
      std::lock_guard lk(mutex);
      log.push_back(req);
      recorded.notify_all();
      observer_out = observer;
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        return json_reply(404, "{\"error\":\"no such path\"}");
      }
      Route& route = it->second;
      if (!route.queued.empty()) {
        Reply r = std::move(route.queued.front());
        route.queued.pop_front();
        return r;
      }
      if (!route.handler) {
        if (route.standing) return *route.standing;
        return json_reply(404, "{\"error\":\"no reply for this path\"}");
      }
      handler = route.handler;
    }
    try {
      return handler(req);
    } catch (...) {
      return json_reply(500, "{\"error\":\"handler failed\"}");
    }
  }

  void answer(const Listening& l, const httplib::Request& in, httplib::Response& res) {
    Answer a;
    a.key = &in;
    a.request = to_request(in);
    a.reply = choose_reply(a.request, a.observer);
    const Reply& reply = a.reply;
    a.sent = !reply.hang_up && (reply.delay.count() <= 0 || wait_uncut(l, reply.delay));
    if (a.sent) {
      res.status = reply.status;
      res.body = reply.body;
      if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    } else {
      hang_up(res);
    }
    t_answer = std::move(a);
  }
};

Service::Service(std::string host, int port, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  if (port < 0 || port > 65535) {
    throw std::runtime_error("testbed: bad port " + std::to_string(port));
  }
  impl_->host = std::move(host);
  impl_->ipv6 = check_loopback(impl_->host);
  impl_->tls = std::move(tls);
  impl_->port = port;
  impl_->listening = impl_->listen(port);
  if (!impl_->listening) {
    int e = errno != 0 ? errno : EADDRINUSE;
    throw std::system_error(e, std::generic_category(),
                            "testbed: " + impl_->host + " port " + std::to_string(port));
  }
}

Service::~Service() {
  close();
}

void Service::close() {
  std::lock_guard lk(impl_->listen_mutex);
  if (impl_->listening) impl_->end(std::move(impl_->listening), true);
  impl_->release_port();
  impl_->join_retired(true);
}

int Service::port() const {
  return impl_->port;
}
const std::string& Service::host() const {
  return impl_->host;
}
bool Service::tls() const {
  return impl_->tls.has_value();
}

std::string Service::base_url() const {
  std::string h = impl_->ipv6 ? "[" + impl_->host + "]" : impl_->host;
  return std::string(tls() ? "https://" : "http://") + h + ":" + std::to_string(impl_->port);
}

void Service::set_reply(std::string path, Reply r) {
  std::lock_guard lk(impl_->mutex);
  Impl::Route& route = impl_->routes[std::move(path)];
  route.standing = std::move(r);
  route.handler = nullptr;
}

void Service::set_handler(std::string path, std::function<Reply(const Request&)> h) {
  std::lock_guard lk(impl_->mutex);
  Impl::Route& route = impl_->routes[std::move(path)];
  route.handler = std::move(h);
  route.standing.reset();
}

void Service::queue_reply(std::string path, Reply r) {
  std::lock_guard lk(impl_->mutex);
  impl_->routes[std::move(path)].queued.push_back(std::move(r));
}

void Service::clear_route(std::string_view path) {
  std::lock_guard lk(impl_->mutex);
  if (auto it = impl_->routes.find(path); it != impl_->routes.end()) impl_->routes.erase(it);
}

void Service::on_answer(std::function<void(const Request&, const Reply&, bool)> observer) {
  std::lock_guard lk(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<Request> Service::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->log;
}

std::vector<Request> Service::requests(std::string_view path) const {
  std::lock_guard lk(impl_->mutex);
  std::vector<Request> out;
  for (const Request& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t Service::request_count() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->log.size();
}

size_t Service::request_count(std::string_view path) const {
  std::lock_guard lk(impl_->mutex);
  size_t n = 0;
  for (const Request& r : impl_->log) n += r.path == path ? 1 : 0;
  return n;
}

std::optional<Request> Service::wait_for_request(std::string_view path,
                                                 std::chrono::milliseconds timeout, size_t since) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lk(impl_->mutex);
  std::optional<Request> found;
  auto look = [&] {
    size_t seen = 0;
    for (const Request& r : impl_->log) {
      if (!path.empty() && r.path != path) continue;
      if (seen++ >= since) {
        found = r;
        return true;
      }
    }
    return false;
  };
  impl_->recorded.wait_until(lk, deadline, look);
  return found;
}

void Service::clear_requests() {
  std::lock_guard lk(impl_->mutex);
  impl_->log.clear();
}

void Service::set_outage(bool down) {
  std::lock_guard lk(impl_->listen_mutex);
  if (down == impl_->down.load()) return;
  impl_->join_retired(false);
  if (down) {
    impl_->end(std::move(impl_->listening), false);
    impl_->hold_port();
    impl_->down = true;
    return;
  }
  // The port was ours a moment ago; connections in TIME_WAIT do not keep SO_REUSEADDR from
  // binding, but a peer's closing socket may hold it for a short while.
  auto deadline = Clock::now() + kRebindPatience;
  while (!(impl_->listening = impl_->listen(impl_->port))) {
    if (Clock::now() >= deadline) {
      int e = errno != 0 ? errno : EADDRINUSE;
      throw std::system_error(e, std::generic_category(),
                              "testbed: listen again on port " + std::to_string(impl_->port));
    }
    std::this_thread::sleep_for(kRebindPause);
  }
  impl_->release_port();
  impl_->down = false;
}

bool Service::outage() const {
  return impl_->down.load();
}

}  // namespace testbed
