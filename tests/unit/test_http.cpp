// The HTTP exchange and the JSON layer against real servers on loopback (HTTP, and HTTPS with a
// certificate authority made for the test).

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/json.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

using namespace std::chrono_literals;

HttpReply get(const std::string& url, long timeout = 5) {
  HttpRequest r;
  r.url = url;
  r.timeout_seconds = timeout;
  return http_exchange(r);
}

TEST(HttpExchange, OutcomesOfCompletedAndFailedTransfers) {
  testbed::Service server;
  std::string big(300000, 'x');  // arrives in many pieces
  server.set_reply("/big", {200, big});
  server.set_reply("/empty", {200, ""});
  server.set_reply("/error", {500, "{\"status\":0}"});
  server.set_reply("/huge", {200, std::string(kReplyLimit + 1, 'y')});
  server.set_reply("/slow", {200, "{}", "application/json", 3000ms});
  server.set_reply("/hangup", {200, "", "application/json", 0ms, true});

  HttpReply r = get(server.base_url() + "/big");
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.size, big.size());
  EXPECT_EQ(std::string(r.text()), big);

  r = get(server.base_url() + "/empty");
  ASSERT_TRUE(r.done());
  EXPECT_STREQ(r.text(), "");
  EXPECT_FALSE(JsonDoc::parse(r.text()).ok());

  r = get(server.base_url() + "/error");  // the HTTP status is never examined
  ASSERT_TRUE(r.done());
  EXPECT_EQ(JsonDoc::parse(r.text()).get("status").integer(), 0);

  struct Failure {
    const char* legend;
    std::string path;
    long timeout;
  } failures[] = {
      {"a body over the cap", "/huge", 5},
      {"past the total timeout", "/slow", 1},
      {"the peer hangs up", "/hangup", 5},
  };
  for (const Failure& f : failures) {
    r = get(server.base_url() + f.path, f.timeout);
    EXPECT_EQ(r.outcome, HttpReply::Outcome::kFailed) << f.legend;
    EXPECT_FALSE(r.error.empty()) << f.legend;
    EXPECT_STREQ(r.text(), "") << f.legend;
  }

  server.set_outage(true);
  EXPECT_EQ(get(server.base_url() + "/big").outcome, HttpReply::Outcome::kFailed);
}

TEST(HttpExchange, PostSendsHeadersInOrderAndTheBody) {
  testbed::Service server;
  server.set_reply("/app-meter/power", {200, "{\"status\":1}"});
  HttpRequest r;
  r.url = server.base_url() + "/app-meter/power";
  r.post = true;
  r.body = std::string("{\"a\":\"\0b\"}", 10);
  r.headers = {"Content-Type: application/json", "Connection: close", "x-oid: 0123"};
  ASSERT_TRUE(http_exchange(r).done());
  auto got = server.requests("/app-meter/power");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, r.body);
  // The given lines arrive as given, in their order (which is not the names' alphabetical one);
  // libcurl's own lines (Host, Accept, Content-Length) may stand around them.
  std::vector<std::pair<std::string, std::string>> given;
  for (const auto& line : got[0].header_lines) {
    if (line.first == "Content-Type" || line.first == "Connection" || line.first == "x-oid") {
      given.push_back(line);
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"}, {"Connection", "close"}, {"x-oid", "0123"}};
  EXPECT_EQ(given, expected);
}

TEST(HttpExchange, HttpsVerifiesTheCertificateAndTheHostName) {
  test_support::TempDir dir;
  testbed::TestCa ca = testbed::TestCa::create(dir.path(), {"127.0.0.1"});
  testbed::Service server("127.0.0.1", 0, testbed::TlsFiles{ca.cert_file, ca.key_file});
  server.set_reply("/app-meter/auth/appmt", {200, "{\"status\":1}"});
  const std::string path = "/app-meter/auth/appmt";

  HttpRequest trusted;
  trusted.url = "https://127.0.0.1:" + std::to_string(server.port()) + path;
  trusted.ca_file = ca.ca_file;
  EXPECT_TRUE(http_exchange(trusted).done());

  HttpRequest default_store = trusted;  // the test CA is in no default store
  default_store.ca_file.clear();
  EXPECT_EQ(http_exchange(default_store).outcome, HttpReply::Outcome::kFailed);

  HttpRequest wrong_name = trusted;  // the certificate names 127.0.0.1, not localhost
  wrong_name.url = "https://localhost:" + std::to_string(server.port()) + path;
  EXPECT_EQ(http_exchange(wrong_name).outcome, HttpReply::Outcome::kFailed);
}

// A kept handle carries nothing of one request into the next: the same POST, GET, POST go out
// with the same request lines, headers and bodies as on fresh handles.
TEST(HttpSession, AKeptHandleSendsEachRequestAsAFreshOneWould) {
  testbed::Service server;
  server.set_reply("/post", {200, "{\"status\":1}"});
  server.set_reply("/get", {200, "{}"});
  HttpRequest post;
  post.url = server.base_url() + "/post";
  post.post = true;
  post.body = "{\"n\":1}";
  post.headers = {"Content-Type: application/json", "Connection: close"};
  HttpRequest get;
  get.url = server.base_url() + "/get?a=1";

  auto run = [&](HttpSession* session) {
    server.clear_requests();
    for (HttpRequest r : {post, get, post, get}) {
      r.session = session;
      EXPECT_TRUE(http_exchange(r).done());
    }
    return server.requests();
  };
  auto fresh = run(nullptr);
  HttpSession session;
  auto kept = run(&session);
  ASSERT_EQ(fresh.size(), 4u);
  ASSERT_EQ(kept.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(kept[i].method, fresh[i].method) << i;
    EXPECT_EQ(kept[i].path, fresh[i].path) << i;
    EXPECT_EQ(kept[i].query, fresh[i].query) << i;
    EXPECT_EQ(kept[i].body, fresh[i].body) << i;
    EXPECT_EQ(kept[i].header_lines, fresh[i].header_lines) << i;
  }
}

// The handle is kept, and with it the connection: two requests through one session reach a server
// that keeps connections open over one connection (the client's port is the same), where two
// exchanges with handles of their own come over two.
TEST(HttpSession, TheHandleAndItsConnectionAreKeptFromOneExchangeToTheNext) {
  httplib::Server server;
  std::mutex mutex;
  std::vector<int> client_ports;
  server.Get("/get", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    client_ports.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Bound and listening: a connection waits in the backlog until the server accepts it.
  std::thread serving([&] { server.listen_after_bind(); });
  HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(port) + "/get";
  get.timeout_seconds = 5;
  auto ports_of = [&](HttpSession* session) {
    {
      std::lock_guard lock(mutex);
      client_ports.clear();
    }
    for (int i = 0; i < 2; ++i) {
      HttpRequest r = get;
      r.session = session;
      EXPECT_TRUE(http_exchange(r).done()) << i;
    }
    std::lock_guard lock(mutex);
    return client_ports;
  };

  auto session = std::make_unique<HttpSession>();
  void* handle = session->handle();
  ASSERT_NE(handle, nullptr);
  std::vector<int> kept = ports_of(session.get());
  EXPECT_EQ(session->handle(), handle);
  session.reset();  // its connection closes, and the server need not wait for it
  std::vector<int> fresh = ports_of(nullptr);
  server.stop();
  serving.join();
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(kept[0], kept[1]) << "the kept handle opened a second connection";
  EXPECT_NE(fresh[0], fresh[1]) << "the server does not show a new connection";
}

// What the kept handle caches (trust store, TLS sessions) never lets a request through that a
// fresh handle would refuse: another trust store or another host name is checked afresh.
TEST(HttpSession, AKeptHandleVerifiesEveryTransferAsAFreshOneWould) {
  test_support::TempDir dir;
  testbed::TestCa ca = testbed::TestCa::create(dir.path(), {"127.0.0.1"});
  testbed::Service server("127.0.0.1", 0, testbed::TlsFiles{ca.cert_file, ca.key_file});
  const std::string path = "/app-meter/auth/appmt";
  server.set_reply(path, {200, "{\"status\":1}"});
  HttpSession session;
  HttpRequest trusted;
  trusted.url = "https://127.0.0.1:" + std::to_string(server.port()) + path;
  trusted.ca_file = ca.ca_file;
  trusted.session = &session;
  HttpRequest default_store = trusted;
  default_store.ca_file.clear();
  HttpRequest wrong_name = trusted;
  wrong_name.url = "https://localhost:" + std::to_string(server.port()) + path;

  const struct {
    const char* legend;
    const HttpRequest& request;
    HttpReply::Outcome outcome;
  } steps[] = {
      {"trusted", trusted, HttpReply::Outcome::kDone},
      {"trusted again (resumed)", trusted, HttpReply::Outcome::kDone},
      {"the default store after the test CA", default_store, HttpReply::Outcome::kFailed},
      {"another host name", wrong_name, HttpReply::Outcome::kFailed},
      {"trusted after the failures", trusted, HttpReply::Outcome::kDone},
  };
  for (const auto& s : steps) EXPECT_EQ(http_exchange(s.request).outcome, s.outcome) << s.legend;
}

TEST(Json, LookupIgnoresCaseTakesTheFirstMatchAndChecksTypes) {
  JsonDoc doc = JsonDoc::parse(
      "{\"MDN\":\"0121\",\"mdn\":\"0999\",\"n\":42,\"t\":\"42\",\"list\":[1,2],\"after\":true}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.get("mdn").text(), "0121");
  EXPECT_EQ(doc.get("n").integer(), 42);
  EXPECT_FALSE(doc.get("n").text());     // a number is no text
  EXPECT_FALSE(doc.get("t").integer());  // text is no number
  EXPECT_FALSE(doc.get("missing").present());
  EXPECT_EQ(doc.get("list").size(), 2);
  EXPECT_STREQ(doc.get("n").next().name(), "t");  // document order
  EXPECT_FALSE(JsonDoc::parse("{\"unterminated\":").ok());
}

}  // namespace
}  // namespace appmeter
