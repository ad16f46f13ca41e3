// The stand-in services themselves: replies, record, delays, hang-ups, outages and HTTPS with a
// run-time CA, against libcurl as the client; and the fleet app server's default replies read
// back member by member against the body layouts, with its firmware offer and log request.

#include <arpa/inet.h>
#include <cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono_literals;
using testbed::Bytes;
using testbed::FleetServer;
using testbed::Reply;
using testbed::Service;

// libcurl initialised once for the whole program, before any test starts a thread.
struct CurlGlobal {
  // Passing CURL_GLOBAL_ALL here spares curl_easy_init from doing the global set-up itself on
  // first use, which could otherwise happen in one of the client threads the tests start.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
  // A copy would run curl_global_cleanup a second time with no matching init, so copying is ruled
  // out.
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};
// Being at namespace scope, the object is constructed before main runs the tests and destroyed
// after main has returned, so the handles made inside the tests are gone by the time of the
// cleanup.
const CurlGlobal curl_global;

// The outcome of one fetch. A status of 0 means that no HTTP reply was received, so a test of a
// failed transfer looks at `code`, while a 404 or 500 reply still comes with CURLE_OK.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_type;
};

// libcurl may call this several times for one body, so the pieces are appended. The length is size
// * n and not the first zero byte, which lets binary archives through; returning a different count
// would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* target) {
  static_cast<std::string*>(target)->append(data, size * n);
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One exchange the way the daemon makes them: a fresh handle, a total timeout, no signals.
// `headers` are sent after the ones libcurl adds itself, in the order given.
CurlResult fetch(const std::string& url, const std::string& post_body = {}, long timeout_s = 10,
                 const std::string& ca_file = {}, const std::vector<std::string>& headers = {}) {
  // The result is a local that libcurl writes into through CURLOPT_WRITEDATA, so it is declared
  // before the handle and outlives it.
  CurlResult r;
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  curl_slist* lines = nullptr;
  // curl_slist_append returns the head of the list, so the result is assigned back on each turn;
  // the first call, given a null list, creates it.
  for (const std::string& line : headers) lines = curl_slist_append(lines, line.c_str());
  // libcurl keeps the pointer to the header list and does not copy it, so the list must live until
  // curl_easy_perform returns. With no headers it stays null and the option is left unset.
  std::unique_ptr<curl_slist, SlistFree> list(lines);
  if (list) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);
  // The option is read through variable arguments as a long, which is why timeout_s has that type.
  // It limits the whole transfer in seconds, including the wait for a delayed reply.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeout_s);
  // Without this, libcurl may use signals for timeouts while resolving names, which does not go
  // together with several threads, and some tests call fetch from a second one.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (!post_body.empty()) {
    // Setting the body turns the request into a POST, so an empty post_body means a GET. libcurl
    // does not copy the data; the caller's string outlives the transfer. The explicit size lets a
    // body hold zero bytes.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, post_body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body.size()));
  }
  if (!ca_file.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca_file.c_str());
  r.code = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  const char* type = nullptr;
  // The string belongs to the handle and is freed with it, so it is copied before returning. A
  // reply without a Content-Type gives a null pointer and leaves content_type empty.
  if (curl_easy_getinfo(h.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    r.content_type = type;
  }
  return r;
}

// Sets the status and the body and leaves the other members of Reply at their defaults. The text
// is not checked, and some tests pass plain words such as "fixed" as the body.
Reply json(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A plus sign has to become a space before the percent escapes are decoded, or in the same pass:
// in "a%20b%2bc" the escaped plus must come out as "+" and not as a further space.
TEST(TestbedQuery, DecodesInOrder) {
  struct Case {
    const char* legend;
    const char* query;
    // A vector of pairs, where a map would sort the names: "b=1&a=2" has to come back with b
    // first.
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"plain pairs in order", "mdn=012&car_num=12", {{"mdn", "012"}, {"car_num", "12"}}},
      {"order kept, not sorted", "b=1&a=2", {{"b", "1"}, {"a", "2"}}},
      {"lower-case escapes and a space", "n=a%20b%2bc", {{"n", "a b+c"}}},
      {"upper-case escapes", "n=%EA%B0%80", {{"n", "\xEA\xB0\x80"}}},
      {"plus is a space", "n=a+b", {{"n", "a b"}}},
      {"broken escape kept", "n=100%&m=%zz", {{"n", "100%"}, {"m", "%zz"}}},
      {"name without value, empty pieces skipped", "flag&&x=", {{"flag", ""}, {"x", ""}}},
      {"second '=' belongs to the value", "k=a=b", {{"k", "a=b"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(testbed::parse_query(c.query), c.expected) << c.legend;
}

TEST(TestbedService, RecordsEveryRequestAndAnswersByPath) {
  Service s;
  EXPECT_GT(s.port(), 0);
  EXPECT_EQ(s.base_url(), "http://127.0.0.1:" + std::to_string(s.port()));
  // The standing reply is set first on purpose. The two queued ones must still go out before it,
  // in their order: 500 with "first", then "second", then the standing reply as often as it is
  // asked for.
  s.set_reply("/a", json("{\"x\":1}"));
  s.queue_reply("/a", json("{\"first\":1}", 500));
  s.queue_reply("/a", json("{\"second\":1}"));

  // The name holds bytes that are not valid UTF-8, and n starts with a bare plus. The checks below
  // expect the raw query to keep both as sent and the decoded parameters to hold the bytes B0 A1
  // and " 1".
  CurlResult r1 = fetch(s.base_url() + "/a?mdn=01212345678&name=%b0%a1%20x&n=+1");
  ASSERT_EQ(r1.code, CURLE_OK);
  EXPECT_EQ(r1.status, 500);
  EXPECT_EQ(r1.body, "{\"first\":1}");
  EXPECT_EQ(fetch(s.base_url() + "/a").body, "{\"second\":1}");
  EXPECT_EQ(fetch(s.base_url() + "/a").body, "{\"x\":1}");
  EXPECT_EQ(fetch(s.base_url() + "/a").body, "{\"x\":1}");

  CurlResult missing = fetch(s.base_url() + "/nowhere?q=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("error"), std::string::npos);

  // The queue for this path is empty by now, so the POST gets the same standing reply that the
  // GETs had.
  CurlResult posted = fetch(s.base_url() + "/a", "{\"status\":1}");
  EXPECT_EQ(posted.status, 200);

  auto all = s.requests();
  // Four GETs of /a, one of /nowhere and one POST make six. The size is asserted because the lines
  // below index up to all[5].
  ASSERT_EQ(all.size(), 6u);
  const testbed::Request& first = all[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, "/a");
  EXPECT_EQ(first.query, "mdn=01212345678&name=%b0%a1%20x&n=+1");
  ASSERT_EQ(first.params.size(), 3u);
  EXPECT_EQ(first.params[1], (std::pair<std::string, std::string>{"name", "\xB0\xA1 x"}));
  EXPECT_EQ(first.param("n"), " 1");
  // An absent parameter reads as an empty string, just like one sent without a value, so has_param
  // is what tells the two apart.
  EXPECT_EQ(first.param("absent"), "");
  EXPECT_TRUE(first.has_param("mdn"));
  // libcurl sends the name as "Host"; finding it as "host" shows that the lookup ignores case.
  EXPECT_EQ(first.header("host"), "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(all[4].path, "/nowhere");  // unknown paths are recorded too
  EXPECT_EQ(all[5].method, "POST");
  EXPECT_EQ(all[5].body, "{\"status\":1}");
  EXPECT_EQ(s.request_count("/a"), 5u);
  EXPECT_EQ(s.requests("/nowhere").size(), 1u);
  // Equal times are accepted, since two requests may fall on the same tick of the clock.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].when, all[i].when);

  s.clear_requests();
  EXPECT_EQ(s.request_count(), 0u);
}

// The header lines are kept in the order they came, which the name-sorted `headers` cannot show,
// over plain HTTP and over HTTPS alike.
TEST(TestbedService, KeepsHeaderLinesInArrivalOrder) {
  test_support::TempDir dir;
  testbed::TestCa ca = testbed::TestCa::create(dir.path(), {"127.0.0.1"});
  Service plain;
  Service secure("127.0.0.1", 0, testbed::TlsFiles{ca.cert_file, ca.key_file});
  // Names against the alphabet, a repeated name, odd spacing, and a body that looks like a head.
  const std::vector<std::string> sent = {"Zeta: 1", "alpha:2", "X-Dup: first", "Mid:   3  ",
                                         "X-Dup: second"};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Zeta", "1"}, {"alpha", "2"}, {"X-Dup", "first"}, {"Mid", "3"}, {"X-Dup", "second"}};
  // If the body were read on as part of the head, "Aaa" would turn up among the header lines and
  // the counts below would differ.
  const std::string body = "Aaa: not a header\r\n\r\n";
  // The same checks run on both transports. The CA file is handed to fetch in both cases and has
  // no effect on the plain http URL.
  for (Service* s : {&plain, &secure}) {
    SCOPED_TRACE(s->base_url());
    s->set_reply("/h", json("{}"));
    ASSERT_EQ(fetch(s->base_url() + "/h?q=1", body, 10, ca.ca_file, sent).code, CURLE_OK);
    auto got = s->requests("/h");
    ASSERT_EQ(got.size(), 1u);
    const testbed::Request& r = got[0];
    // libcurl sends Host first; the given lines follow together, in their order.
    ASSERT_FALSE(r.header_lines.empty());
    EXPECT_EQ(r.header_lines.front(), (std::pair<std::string, std::string>{
                                          "Host", "127.0.0.1:" + std::to_string(s->port())}));
    std::vector<std::string> names = r.header_names();
    ASSERT_EQ(names.size(), r.header_lines.size());
    // The position is searched for because libcurl puts lines of its own before the given ones. If
    // "Zeta" is missing, find returns the end, and the next check fails before the iterators below
    // can run past it.
    auto zeta = std::find(names.begin(), names.end(), "Zeta") - names.begin();
    ASSERT_LE(static_cast<size_t>(zeta) + expected.size(), r.header_lines.size());
    EXPECT_EQ(std::vector(r.header_lines.begin() + zeta,
                          r.header_lines.begin() + zeta + static_cast<long>(expected.size())),
              expected);
    // Every line is in the multimap too, and nothing the library adds is a line.
    EXPECT_EQ(r.headers.size(), r.header_lines.size());
    // Sent as "Mid:   3  ", so this covers the trimming of spaces on both sides and the lookup
    // without regard to case.
    EXPECT_EQ(r.header("mid"), "3");
    EXPECT_EQ(r.body, body);
  }
}

TEST(TestbedService, HandlersSeeTheRequestAndWaitingFindsLaterOnes) {
  Service s;
  s.set_handler("/echo", [](const testbed::Request& r) { return json(r.param("v")); });
  EXPECT_EQ(fetch(s.base_url() + "/echo?v=abc").body, "abc");
  // An exception in a handler must become a 500 reply and leave the service running; the fetch
  // after it, on /echo, shows that it still answers.
  s.set_handler("/boom", [](const testbed::Request&) -> Reply { throw std::runtime_error("x"); });
  EXPECT_EQ(fetch(s.base_url() + "/boom").status, 500);
  s.set_reply("/echo", json("fixed"));  // a standing reply replaces the handler
  EXPECT_EQ(fetch(s.base_url() + "/echo?v=abc").body, "fixed");

  // Two requests have reached /echo by now. Passing that count as the number to skip makes the
  // wait look for a third, so it runs out after 50 ms here and succeeds once the thread below has
  // sent its own.
  size_t seen = s.request_count("/echo");
  EXPECT_FALSE(s.wait_for_request("/echo", 50ms, seen));
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    fetch(s.base_url() + "/echo?v=late");
  });
  auto got = s.wait_for_request("/echo", 5000ms, seen);
  // Joined before the assertion, because a failed ASSERT returns from the test at once and
  // destroying a thread that is still joinable ends the program.
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->param("v"), "late");
  // The four are /echo, /boom, /echo and the late /echo. With three skipped the last is already on
  // record, so 10 ms is enough.
  EXPECT_TRUE(s.wait_for_request("", 10ms, 3));  // any path: the fourth request
}

TEST(TestbedService, DelaysHangUpsAndOutages) {
  Service s;
  Reply slow = json("{}");
  slow.delay = 300ms;
  s.set_reply("/slow", slow);
  // The steady clock is used because a change of the system time during the test would upset the
  // measured interval.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(s.base_url() + "/slow").code, CURLE_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // The client's timeout runs out first.
  slow.delay = 3000ms;
  s.set_reply("/slow", slow);
  EXPECT_EQ(fetch(s.base_url() + "/slow", {}, 1).code, CURLE_OPERATION_TIMEDOUT);

  Reply gone;
  gone.hang_up = true;
  s.set_reply("/gone", gone);
  // This code means that fewer bytes came than were announced, so the head of the reply did
  // arrive. A connection closed before the head would give CURLE_GOT_NOTHING.
  EXPECT_EQ(fetch(s.base_url() + "/gone").code, CURLE_PARTIAL_FILE);  // the body never came
  EXPECT_EQ(s.request_count("/gone"), 1u);

  s.set_reply("/up", json("{\"up\":1}"));
  // Read before the outage, to check afterwards that the service came back on the same port and
  // that a base_url read earlier stays good.
  int port = s.port();
  s.set_outage(true);
  EXPECT_TRUE(s.outage());
  // fetch makes a new handle for each call, so no connection kept open from before the outage can
  // carry this request.
  EXPECT_EQ(fetch(s.base_url() + "/up").code, CURLE_COULDNT_CONNECT);
  s.set_outage(false);
  EXPECT_EQ(s.port(), port);
  EXPECT_EQ(fetch(s.base_url() + "/up").body, "{\"up\":1}");
}

// Whether another socket could be bound to 127.0.0.1:port now, as a service starting elsewhere
// in the run would be.
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  ::close(fd);
  return bound;
}

// Tests run side by side: a port given up during an outage could be handed to another test's
// service, whose replies would then reach this test's client.
TEST(TestbedService, AnOutageKeepsItsPortFromOtherServices) {
  Service s;
  s.set_reply("/up", json("{\"up\":1}"));
  s.set_outage(true);
  // This check and the next belong together: the port must stay taken and yet refuse connections,
  // as a server that is down would.
  EXPECT_FALSE(port_free(s.port()));
  EXPECT_EQ(fetch(s.base_url() + "/up").code, CURLE_COULDNT_CONNECT);
  s.set_outage(false);
  EXPECT_EQ(fetch(s.base_url() + "/up").body, "{\"up\":1}");
}

TEST(TestbedService, StoppingCutsALongWaitShort) {
  // Held by pointer so that the test can destroy the service in mid-reply with reset().
  auto s = std::make_unique<Service>("127.0.0.2");
  Reply never = json("{}");
  never.delay = 60s;
  s->set_reply("/never", never);
  CurlResult r;
  // The address is read here: the client thread must not touch the service the test deletes.
  const std::string url = s->base_url() + "/never";
  // The client writes r, and the test reads it after join(), so no lock is needed. Its own timeout
  // of 30 s lies far beyond the 5 s allowed below, so it cannot be what ends the wait in time.
  std::thread client([&] { r = fetch(url, {}, 30); });
  // Stopping before the request had arrived would test nothing; this makes sure that the service
  // is already holding the delayed reply.
  ASSERT_TRUE(s->wait_for_request("/never", 5000ms));
  auto t0 = std::chrono::steady_clock::now();
  s.reset();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_NE(r.code, CURLE_OK);
}

TEST(TestbedService, RefusesAddressesOffLoopback) {
  EXPECT_THROW(Service("0.0.0.0"), std::runtime_error);
  EXPECT_THROW(Service("localhost"), std::runtime_error);
}

TEST(TestbedTls, ServesHttpsWithARunTimeCa) {
  test_support::TempDir dir;
  testbed::TestCa ca = testbed::TestCa::create(dir.path(), {"127.0.0.1", "localhost"});
  Service s("127.0.0.1", 0, testbed::TlsFiles{ca.cert_file, ca.key_file});
  // rfind with position 0 can match only at the start, so a result of 0 means that the URL begins
  // with this text.
  EXPECT_EQ(s.base_url().rfind("https://127.0.0.1:", 0), 0u);
  s.set_reply("/app-meter/power", json("{\"status\":1}"));

  CurlResult ok = fetch(s.base_url() + "/app-meter/power", "{\"a\":1}", 10, ca.ca_file);
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.body, "{\"status\":1}");
  EXPECT_EQ(s.requests("/app-meter/power").at(0).body, "{\"a\":1}");

  // Without the CA the certificate is not trusted.
  EXPECT_EQ(fetch(s.base_url() + "/app-meter/power").code, CURLE_PEER_FAILED_VERIFICATION);

  // A certificate for another address fails the host check.
  test_support::TempDir other_dir;
  testbed::TestCa other = testbed::TestCa::create(other_dir.path(), {"127.0.0.5"});
  Service wrong("127.0.0.1", 0, testbed::TlsFiles{other.cert_file, other.key_file});
  wrong.set_reply("/x", json("{}"));
  EXPECT_EQ(fetch(wrong.base_url() + "/x", {}, 10, other.ca_file).code,
            CURLE_PEER_FAILED_VERIFICATION);
  // The counter-check: the same certificate and CA on the address they name are accepted, which
  // pins the failure above on the address.
  Service right("127.0.0.5", 0, testbed::TlsFiles{other.cert_file, other.key_file});
  right.set_reply("/x", json("{}"));
  EXPECT_EQ(fetch(right.base_url() + "/x", {}, 10, other.ca_file).code, CURLE_OK);
}

// --- The fleet's default replies, read back through cJSON in document order ---

struct JsonFree {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// Text that is not valid JSON gives a null pointer, which callers test before they use the result.
// The returned pointer owns the whole tree.
Json parse(const std::string& text) {
  return Json(cJSON_ParseWithLength(text.data(), text.size()));
}

// Members of the object from the one named `first` on, in document order.
std::vector<const cJSON*> members_from(const cJSON* object, const char* first) {
  std::vector<const cJSON*> out;
  bool on = false;
  for (const cJSON* m = object->child; m; m = m->next) {
    on = on || std::string(m->string) == first;
    if (on) out.push_back(m);
  }
  return out;
}

// A body slot filled the way the layouts say: text left-aligned and cut, a number zero-padded.
void fill(std::string& body, size_t offset, size_t width, const cJSON* m) {
  std::string slot;
  // A text shorter than its slot leaves the spaces already in the body as padding, and a longer
  // one is cut to the width.
  if (cJSON_IsString(m)) {
    slot = std::string(m->valuestring).substr(0, width);
  } else {
    // An ASSERT in a helper returns from the helper alone; the test goes on, and its comparison of
    // the finished body then fails too.
    ASSERT_TRUE(cJSON_IsNumber(m)) << m->string;
    slot = std::to_string(m->valueint);
    ASSERT_LE(slot.size(), width) << m->string;
    // The number 12 in a slot of width 5 becomes "00012".
    slot.insert(0, width - slot.size(), '0');
  }
  // As many bytes go in as are taken out, so the body keeps its length and later offsets stay
  // right.
  body.replace(offset, slot.size(), slot);
}

TEST(TestbedFleet, StatusReplyCarriesTheVehicleBodyInDocumentOrder) {
  Json j = parse(FleetServer::default_status_reply("01299998888"));
  ASSERT_TRUE(j && cJSON_IsObject(j.get()));
  EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "mdn")->valuestring, "01299998888");
  EXPECT_EQ(std::string(j->child->string), "mdn");
  for (const char* flag : {"firmware_update", "logfile_upload"}) {
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), flag)->valuestring, "N") << flag;
  }
  for (const char* flag : {"fare_update", "city_update", "car_update"}) {
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), flag)->valuestring, "Y") << flag;
  }
  EXPECT_EQ(cJSON_GetObjectItem(j.get(), "toll_id")->valueint, FleetServer::kTollId);

  // Offsets and widths of the vehicle body, "car_version" first.
  const size_t slots[13][2] = {{0, 7},   {7, 17},  {24, 2},   {26, 20},  {46, 10},
                               {56, 30}, {86, 18}, {104, 18}, {122, 18}, {140, 7},
                               {147, 5}, {152, 5}, {157, 11}};
  auto members = members_from(j.get(), "car_version");
  ASSERT_EQ(members.size(), 13u);
  // The slots follow one another without a gap and end at 157 + 11 = 168. The remaining 21 bytes
  // stay spaces, and the default body must have them as spaces too.
  std::string body(189, ' ');
  for (size_t i = 0; i < 13; ++i) {
    fill(body, slots[i][0], slots[i][1], members[i]);
    // The members at 9, 10 and 11, with offsets 140, 147 and 152, are the numbers; the other ten
    // are text.
    EXPECT_EQ(cJSON_IsNumber(members[i]), i >= 9 && i <= 11) << members[i]->string;
  }
  EXPECT_EQ(Bytes(body.begin(), body.end()), FleetServer::default_vehicle_body());
  EXPECT_EQ(body.substr(0, 7), FleetServer::kCarVersion);
}

TEST(TestbedFleet, FareReplyFillsEverySlotOfTheFareBody) {
  Json j = parse(FleetServer::default_fare_reply("01212345678"));
  ASSERT_TRUE(j);
  auto members = members_from(j.get(), "fare_version");
  ASSERT_EQ(members.size(), 68u);  // fare_version and its 67 members
  // Widths of members 1..67 in body order; the vfare flag sits at 204, between 53 and 54.
  std::vector<size_t> widths = {20, 5, 5, 4, 4, 3, 3, 2, 2, 2, 2};
  // The eleven widths above add up to 52 and these 21 bring the sum to 115. The groups below carry
  // it to 131, 149, 217, 257 and 276; with the 7 bytes of the version and the one flag byte that
  // gives the end at 284.
  widths.insert(widths.end(), 21, 3);
  for (size_t w : {4, 3, 2, 3, 4}) widths.push_back(w);
  widths.insert(widths.end(), 6, 3);
  for (size_t w : {6, 4, 6, 4, 6, 4, 3, 3, 6, 6, 20}) widths.push_back(w);
  widths.insert(widths.end(), 8, 5);
  for (size_t w : {3, 5, 5, 3, 3}) widths.push_back(w);
  ASSERT_EQ(widths.size(), 67u);

  std::string body(300, ' ');
  fill(body, 0, 7, members[0]);
  size_t pos = 7;
  for (size_t n = 1; n <= 67; ++n) {
    if (n == 54) {
      EXPECT_EQ(pos, 204u);
      const cJSON* vfare = cJSON_GetObjectItem(j.get(), "vfare_use");
      // The reply may leave the flag out, in which case the body is expected to hold 'N'.
      body[204] = vfare ? vfare->valuestring[0] : 'N';
      pos = 205;
      EXPECT_TRUE(cJSON_IsString(members[n])) << "member 54 is text";
    }
    EXPECT_EQ(cJSON_IsString(members[n]), n == 1 || n == 54) << n;
    // widths starts at member 1, because fare_version was placed separately, hence n - 1.
    fill(body, pos, widths[n - 1], members[n]);
    pos += widths[n - 1];
  }
  // The 16 bytes from 284 to 299 stay spaces.
  EXPECT_EQ(pos, 284u);
  EXPECT_EQ(Bytes(body.begin(), body.end()), FleetServer::default_fare_body());
  EXPECT_EQ(body.substr(7, 8), FleetServer::kFareName);
}

Bytes byte_list(const cJSON* list) {
  Bytes out;
  // A null list gives an empty result, so a reply without its table fails on the size check and
  // does not crash the test.
  for (const cJSON* e = list ? list->child : nullptr; e; e = e->next) {
    out.push_back(static_cast<uint8_t>(e->valueint));
  }
  return out;
}

TEST(TestbedFleet, TablesAndTheirSizes) {
  Json city = parse(FleetServer::default_city_reply("01212345678"));
  ASSERT_TRUE(city);
  const cJSON* data = cJSON_GetObjectItem(city.get(), "city_data");
  ASSERT_TRUE(cJSON_IsArray(data));
  // The table is the second element of the array, at index 1.
  Bytes table = byte_list(cJSON_GetArrayItem(data, 1));
  EXPECT_EQ(table.size(), 8192u);
  EXPECT_EQ(table, FleetServer::default_city_table());
  size_t specials = 0;
  for (uint8_t b : table) specials += (b == 0x02 || b == 0x03 || b == 0x23) ? 1 : 0;
  EXPECT_GT(specials, 0u) << "the table must need escaping";

  Json toll = parse(FleetServer::default_toll_reply("01212345678"));
  ASSERT_TRUE(toll);
  Bytes toll_table = byte_list(cJSON_GetArrayItem(cJSON_GetObjectItem(toll.get(), "toll_data"), 1));
  EXPECT_EQ(toll_table.size(), 1500u);
  EXPECT_EQ(toll_table, FleetServer::default_toll_table());
  EXPECT_STREQ(cJSON_GetObjectItem(toll.get(), "toll_version")->valuestring, "2307010");
}

TEST(TestbedFleet, ServesEveryPathForItsVehicle) {
  FleetServer fleet("01277776666");
  const std::string base = fleet.base_url();
  CurlResult status = fetch(base + "/queryappmeter?mdn=01277776666&car_num=x");
  ASSERT_EQ(status.code, CURLE_OK);
  EXPECT_EQ(status.body, FleetServer::default_status_reply("01277776666"));
  EXPECT_EQ(fetch(base + "/queryfareinfo?mdn=01277776666").body,
            FleetServer::default_fare_reply("01277776666"));
  EXPECT_EQ(fetch(base + "/querycityinfo?mdn=01277776666").body,
            FleetServer::default_city_reply("01277776666"));
  EXPECT_EQ(fetch(base + "/querytollinfo?mdn=01277776666").body,
            FleetServer::default_toll_reply("01277776666"));
  // Looks for one value inside the reply, so the rest of its text may change without breaking this
  // test.
  EXPECT_NE(
      fetch(base + "/queryemployeeinfo?company_regnum=1&employee_num=2").body.find("123456789"),
      std::string::npos);
  EXPECT_EQ(fetch(base + "/errorInfo?mdn=01277776666&error_no=7").body, "{\"result\":\"ok\"}");
  EXPECT_EQ(fetch(base + "/logfile?mdn=01277776666").body, "{\"result\":\"ok\"}");
  EXPECT_EQ(fleet.requests().size(), 7u);
  EXPECT_EQ(fleet.requests("/errorInfo").at(0).param("error_no"), "7");

  // Replaceable like any service, and back to the defaults on request.
  fleet.set_reply("/queryappmeter", json("{\"mdn\":\"0\"}"));
  EXPECT_EQ(fetch(base + "/queryappmeter").body, "{\"mdn\":\"0\"}");
  fleet.serve_defaults();
  EXPECT_EQ(fetch(base + "/queryappmeter").body, FleetServer::default_status_reply("01277776666"));
}

// Member names of a reply object, in document order.
std::vector<std::string> member_names(const std::string& reply) {
  Json j = parse(reply);
  std::vector<std::string> out;
  // The names are copied into strings because the tree that holds them is freed on return. A reply
  // that does not parse gives an empty list.
  for (const cJSON* m = j ? j->child : nullptr; m; m = m->next) out.emplace_back(m->string);
  return out;
}

TEST(TestbedFleet, OffersFirmwareAndAsksForTheLogFile) {
  FleetServer fleet;
  const std::string base = fleet.base_url();
  const std::string archive_path = "/update/AM1000_2307190.zip";
  EXPECT_EQ(FleetServer::firmware_path("AM1000", "2307190"), archive_path);
  EXPECT_EQ(fetch(base + archive_path).status, 404);

  // The zero byte in the middle would cut the archive short wherever it was handled as a C string;
  // the expected body below is therefore built from iterators.
  Bytes zip = {'P', 'K', 3, 4, 0, 0x02, 0x03, 0x23, 0xFF};
  fleet.offer_firmware("AM1000", "2307190", zip);
  fleet.set_logfile_upload(true);
  CurlResult archive = fetch(base + archive_path);
  ASSERT_EQ(archive.code, CURLE_OK);
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.body, std::string(zip.begin(), zip.end()));
  EXPECT_EQ(archive.content_type, "application/zip");

  const std::string reply = fetch(base + "/queryappmeter?mdn=01212345678").body;
  EXPECT_EQ(reply, fleet.status_reply());
  // An offer may change the values but not the set of members or their order.
  EXPECT_EQ(member_names(reply), member_names(FleetServer::default_status_reply(fleet.mdn())));
  Json j = parse(reply);
  ASSERT_TRUE(j);
  EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "firmware_update")->valuestring, "Y");
  EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "firmware_version")->valuestring, "AM1000");
  EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "firmware_release")->valuestring, "2307190");
  EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "logfile_upload")->valuestring, "Y");
  EXPECT_EQ(fetch(base + "/logfile?mdn=01212345678").body, "{\"result\":\"ok\"}");

  // serve_defaults keeps the offer; withdrawing it and the flag gives the default reply again.
  fleet.serve_defaults();
  EXPECT_EQ(fetch(base + "/queryappmeter").body, reply);
  fleet.withdraw_firmware();
  fleet.set_logfile_upload(false);
  EXPECT_EQ(fetch(base + "/queryappmeter").body, FleetServer::default_status_reply(fleet.mdn()));
  EXPECT_EQ(fetch(base + archive_path).status, 404);
}

// A release's detached signature is served beside its archive when one is given, and answers
// 404 otherwise (a release published unsigned) or once the offer is replaced or withdrawn.
TEST(TestbedFleet, ServesTheArchivesSignatureBesideIt) {
  FleetServer fleet;
  const std::string base = fleet.base_url();
  const std::string sig_path = "/update/AM1000_2307190.zip.sig";
  EXPECT_EQ(FleetServer::signature_path("AM1000", "2307190"), sig_path);
  Bytes zip = {'P', 'K', 3, 4};
  Bytes sig = {0x00, 0x02, 0x03, 0x23, 0xFF};
  fleet.offer_firmware("AM1000", "2307190", zip);
  EXPECT_EQ(fetch(base + sig_path).status, 404);
  fleet.offer_firmware("AM1000", "2307190", zip, sig);
  CurlResult got = fetch(base + sig_path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, std::string(sig.begin(), sig.end()));
  EXPECT_EQ(got.content_type, "application/octet-stream");
  fleet.serve_defaults();
  EXPECT_EQ(fetch(base + sig_path).status, 200);
  // The new offer comes without a signature, so two paths must answer 404: the old release's,
  // whose signature may not linger, and the new one's.
  fleet.offer_firmware("AM1000", "2307191", zip);
  EXPECT_EQ(fetch(base + sig_path).status, 404);
  EXPECT_EQ(fetch(base + "/update/AM1000_2307191.zip.sig").status, 404);
  // Signed again, so that the withdrawal has a signature to take away.
  fleet.offer_firmware("AM1000", "2307190", zip, sig);
  fleet.withdraw_firmware();
  EXPECT_EQ(fetch(base + sig_path).status, 404);
}

TEST(TestbedFleet, FirmwareArchiveNames) {
  struct Case {
    const char* name;
    const char* version;  // nullptr: not an archive name
    const char* release;
  } cases[] = {
      {"AM1000_2307190.zip", "AM1000", "2307190"},
      {"AM1000_2307_19.zip", "AM1000", "2307_19"},  // the first '_' divides
      {"AM1000.zip", nullptr, nullptr},
      {"AM1000_2307190.bin", nullptr, nullptr},
      {"_2307190.zip", nullptr, nullptr},
      {"AM1000_.zip", nullptr, nullptr},
      {".zip", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto parts = FleetServer::firmware_name_parts(c.name);
    // For a null version the test expects no result and moves on, since constructing or comparing
    // a string with a null pointer is not allowed.
    if (!c.version) {
      EXPECT_FALSE(parts) << c.name;
      continue;
    }
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(parts->first, c.version) << c.name;
    EXPECT_EQ(parts->second, c.release) << c.name;
  }
}

}  // namespace
