// The stand-in service: listener, one thread per connection, request parsing, the reply table
// and the record. Written on plain sockets and OpenSSL so that every descriptor is close-on-exec
// from the moment it exists, a connection can be dropped without a word, and the query string is
// kept exactly as it came.

#include "testbed/service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testbed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadSize = 64 * 1024;         // request line and headers
constexpr size_t kMaxBodySize = 64 * 1024 * 1024;  // a request body beyond this is refused
constexpr int kSocketTimeoutSeconds = 10;          // one read or write on a connection
constexpr int kListenBacklog = 64;
constexpr auto kRebindPatience = std::chrono::seconds(3);

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "testbed: " + what);
}

// Owns a descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

SslCtxPtr make_server_context(const TlsFiles& files) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("testbed: SSL_CTX_new: " + ssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert_file.c_str()) != 1) {
    throw std::runtime_error("testbed: certificate " + files.cert_file + ": " + ssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw std::runtime_error("testbed: private key " + files.key_file + ": " + ssl_error_text());
  }
  return ctx;
}

// The loopback address to listen on; anything else is refused so that no test ever listens on a
// real interface.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_INET;
};

Address loopback_address(const std::string& host, int port) {
  if (port < 0 || port > 65535)
    throw std::runtime_error("testbed: bad port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    throw std::runtime_error("testbed: \"" + host + "\" is not a numeric address");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  Address a;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.size = found->ai_addrlen;
  a.family = found->ai_family;
  bool loopback = false;
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (a.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  if (!loopback) throw std::runtime_error("testbed: " + host + " is not a loopback address");
  return a;
}

void set_port(Address& a, int port) {
  if (a.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

// A listening socket on the address; nothing when bind fails with EADDRINUSE (the caller may
// try again), an exception for any other failure.
std::optional<Fd> try_listen(const Address& a) {
  Fd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail_errno("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.size) != 0) {
    if (errno == EADDRINUSE) return std::nullopt;
    fail_errno("bind");
  }
  if (::listen(fd.get(), kListenBacklog) != 0) fail_errno("listen");
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage s{};
  socklen_t n = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n) != 0) fail_errno("getsockname");
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// One accepted connection's byte stream, plain or TLS. Blocking, with the socket's timeouts.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Bytes read (> 0), 0 at end of stream, < 0 on error or timeout.
  long read_some(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }
  bool write_all(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      size_t n = std::min<size_t>(bytes.size() - done, 1 << 30);
      if (ssl_) {
        int r = SSL_write(ssl_, bytes.data() + done, static_cast<int>(n));
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
      } else {
        ssize_t r = ::send(fd_, bytes.data() + done, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads a request from the stream: head up to the blank line, then the body by Content-Length or
// chunked coding. `error` gets the status to answer with when the request is unusable (0 when
// the peer simply went away).
class RequestReader {
 public:
  explicit RequestReader(Stream& s) : s_(s) {}

  std::optional<Request> read(int& error) {
    error = 0;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeadSize) {
        error = 431;
        return std::nullopt;
      }
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);

    Request r;
    size_t line_end = head.find("\r\n");
    std::string_view line = std::string_view(head).substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) {
      error = 400;
      return std::nullopt;
    }
    r.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.params = parse_query(r.query);

    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string_view h = std::string_view(head).substr(pos, next - pos);
      pos = next + 2;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        error = 400;
        return std::nullopt;
      }
      r.headers.emplace(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
    }
    if (iequals(r.header("Expect"), "100-continue")) {
      s_.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (iequals(trim(r.header("Transfer-Encoding")), "chunked")) {
      if (!read_chunked(r.body, error)) return std::nullopt;
    } else if (std::string cl = r.header("Content-Length"); !cl.empty()) {
      char* e = nullptr;
      unsigned long long n = std::strtoull(cl.c_str(), &e, 10);
      if (e == cl.c_str() || *e != '\0' || cl[0] == '-') {
        error = 400;
        return std::nullopt;
      }
      if (n > kMaxBodySize) {
        error = 413;
        return std::nullopt;
      }
      if (!read_exactly(static_cast<size_t>(n), r.body)) return std::nullopt;
    }
    r.when = Clock::now();
    return r;
  }

 private:
  bool fill() {
    char chunk[16384];
    long n = s_.read_some(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool read_exactly(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool read_line(std::string& line) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeadSize) return false;
      if (!fill()) return false;
    }
    line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return true;
  }
  bool read_chunked(std::string& body, int& error) {
    for (;;) {
      std::string line;
      if (!read_line(line)) return false;
      char* e = nullptr;
      unsigned long long n = std::strtoull(line.c_str(), &e, 16);
      if (e == line.c_str()) {
        error = 400;
        return false;
      }
      if (n == 0) {
        // Trailer lines up to the blank one.
        while (read_line(line) && !line.empty()) {
        }
        return true;
      }
      if (body.size() + n > kMaxBodySize) {
        error = 413;
        return false;
      }
      if (!read_exactly(static_cast<size_t>(n), body) || !read_line(line)) return false;
    }
  }

  Stream& s_;
  std::string buf_;
};

std::string response_head(const Reply& r, size_t body_size) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  if (!r.content_type.empty()) h += "Content-Type: " + r.content_type + "\r\n";
  h += "Content-Length: " + std::to_string(body_size) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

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
  struct Connection {
    std::thread thread;
    Fd fd;              // guarded by conn_mutex; closed by the connection's thread when it ends
    bool done = false;  // guarded by conn_mutex
  };

  std::string host;
  Address address;
  int port = 0;  // constant after construction
  SslCtxPtr ssl_ctx;

  // Replies, record and observer.
  mutable std::mutex mutex;
  std::condition_variable recorded;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<Request> log;
  std::function<void(const Request&, const Reply&, bool)> observer;

  // Waits inside connections end when `generation` moves on (outage or stop).
  std::mutex cut_mutex;
  std::condition_variable cut;
  uint64_t generation = 0;  // guarded by cut_mutex

  std::mutex conn_mutex;
  std::list<Connection> connections;

  // Listening. Changed only by the constructor, set_outage and the destructor, one at a time
  // under listen_mutex; the acceptor thread reads listener and wake, which stay open until it has
  // been joined.
  std::mutex listen_mutex;
  Fd listener;
  Fd wake;
  std::thread acceptor;
  std::atomic<bool> down{false};

  void start_accepting() {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) fail_errno("eventfd");
    acceptor = std::thread([this] { accept_loop(listener.get(), wake.get()); });
  }

  void stop_accepting() {
    if (acceptor.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
      acceptor.join();
    }
    listener.reset();
    wake.reset();
  }

  // Cuts waits short and ends every connection still open; their threads finish by themselves.
  void end_connections() {
    {
      std::lock_guard lk(cut_mutex);
      ++generation;
    }
    cut.notify_all();
    std::lock_guard lk(conn_mutex);
    for (Connection& c : connections) {
      if (c.fd) ::shutdown(c.fd.get(), SHUT_RDWR);
    }
  }

  void reap(bool all) {
    std::list<Connection> finished;
    {
      std::lock_guard lk(conn_mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (all || it->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
    }
    for (Connection& c : finished) {
      if (c.thread.joinable()) c.thread.join();
    }
  }

  void accept_loop(int listen_fd, int wake_fd) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      reap(false);
      std::lock_guard lk(conn_mutex);
      Connection& c = connections.emplace_back();
      c.fd.reset(fd);
      uint64_t gen;
      {
        std::lock_guard g(cut_mutex);
        gen = generation;
      }
      c.thread = std::thread([this, &c, fd, gen] {
        serve(fd, gen);
        std::lock_guard done_lk(conn_mutex);
        c.fd.reset();
        c.done = true;
      });
    }
  }

  // True when the wait ran its course; false when the service stopped or went down meanwhile.
  bool wait_uncut(std::chrono::milliseconds delay, uint64_t gen) {
    std::unique_lock lk(cut_mutex);
    return !cut.wait_for(lk, delay, [&] { return generation != gen; });
  }

  Reply choose_reply(const Request& req,
                     std::function<void(const Request&, const Reply&, bool)>& observer_out) {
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

  void serve(int fd, uint64_t gen) {
    // A write to a connection the peer has closed must not end the process; OpenSSL writes with
    // write(), so block the signal on this thread (it is then discarded with the thread).
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    timeval tv{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    SslPtr ssl;
    if (ssl_ctx) {
      ssl.reset(SSL_new(ssl_ctx.get()));
      if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
      }
    }
    Stream stream(fd, ssl.get());
    RequestReader reader(stream);
    int error = 0;
    std::optional<Request> req = reader.read(error);
    if (!req) {
      if (error != 0) {
        Reply bad = json_reply(error, "{\"error\":\"bad request\"}");
        stream.write_all(response_head(bad, bad.body.size()) + bad.body);
      }
      ERR_clear_error();
      return;
    }
    std::function<void(const Request&, const Reply&, bool)> observer_copy;
    Reply reply = choose_reply(*req, observer_copy);
    bool sent = false;
    if (!reply.hang_up && (reply.delay.count() <= 0 || wait_uncut(reply.delay, gen))) {
      bool head_only = req->method == "HEAD";
      std::string out = response_head(reply, reply.body.size());
      if (!head_only) out += reply.body;
      sent = stream.write_all(out);
      if (ssl) SSL_shutdown(ssl.get());
      ::shutdown(fd, SHUT_WR);
    }
    ERR_clear_error();
    if (observer_copy) observer_copy(*req, reply, sent);
  }
};

Service::Service(std::string host, int port, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->address = loopback_address(impl_->host, port);
  if (tls) impl_->ssl_ctx = make_server_context(*tls);
  std::optional<Fd> fd = try_listen(impl_->address);
  if (!fd) {
    errno = EADDRINUSE;
    fail_errno(impl_->host + " port " + std::to_string(port));
  }
  impl_->port = bound_port(fd->get());
  set_port(impl_->address, impl_->port);
  impl_->listener = std::move(*fd);
  impl_->start_accepting();
}

Service::~Service() {
  std::lock_guard lk(impl_->listen_mutex);
  impl_->stop_accepting();
  impl_->end_connections();
  impl_->reap(true);
}

int Service::port() const {
  return impl_->port;
}
const std::string& Service::host() const {
  return impl_->host;
}
bool Service::tls() const {
  return impl_->ssl_ctx != nullptr;
}

std::string Service::base_url() const {
  std::string h = impl_->address.family == AF_INET6 ? "[" + impl_->host + "]" : impl_->host;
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
  if (down) {
    impl_->stop_accepting();
    impl_->end_connections();
    impl_->down = true;
    return;
  }
  impl_->reap(false);
  // The port was ours a moment ago; connections in TIME_WAIT do not keep SO_REUSEADDR from
  // binding, but a peer's closing socket may hold it for a short while.
  auto deadline = Clock::now() + kRebindPatience;
  for (;;) {
    std::optional<Fd> fd = try_listen(impl_->address);
    if (fd) {
      impl_->listener = std::move(*fd);
      break;
    }
    if (Clock::now() >= deadline) {
      errno = EADDRINUSE;
      fail_errno("listen again on port " + std::to_string(impl_->port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  impl_->start_accepting();
  impl_->down = false;
}

bool Service::outage() const {
  return impl_->down.load();
}

}  // namespace testbed
