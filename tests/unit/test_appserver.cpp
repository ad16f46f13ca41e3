// The fleet app server client against a stand-in server on loopback: what each exchange sends,
// and what each kind of reply stores and sends to the meter.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "appserver/appserver.h"
#include "captured_line.h"
#include "daemon/daemon.h"
#include "metersim/metersim.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, JSON value text

// Keeps the members in the order given and writes their values as they stand, so the caller picks
// the JSON type: str("42") makes a text, plain "42" a number. The size test leaves out the comma
// only while `out` is still the lone opening brace; no members give "{}".
std::string json(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}
// Adds quotes but escapes nothing, so a caller can pass a ready JSON escape through; a quote
// inside `s` would end the text early.
std::string str(const std::string& s) {
  return "\"" + s + "\"";
}

constexpr char kPhone[] = "01212345678";

// Each test gets its own server, serial line and daemon. A test sets the server's reply, calls one
// query function on d_, and then checks three things: the return value, the fields stored in d_,
// and the frames that reached the meter's end of the line.
class AppServer : public ::testing::Test {
 protected:
  AppServer() : d_(make_config()) {
    d_.link.reopen_line();
    // 12 bytes are the 11 digits and the closing zero.
    std::memcpy(d_.phone.number, kPhone, 12);
    d_.phone.valid = true;
    metersim::Bytes id = metersim::identity_data({});
    // Identity and status come from the simulated meter's default data, whose versions are the
    // "0000001" that replies below are compared with. A test that needs another meter overwrites
    // single fields afterwards.
    std::memcpy(&d_.meterinfo.value, id.data(), 63);
    std::memcpy(d_.meterinfo.value.employee_num, "0001", 4);
    metersim::Bytes st = metersim::status_data({});
    std::memcpy(&d_.appmeterinfo, st.data(), 128);
    d_.state_sys_proc.store(kUpdating);
  }
  // Runs while d_ is still being constructed, so it may use line_ and server_ but not d_.
  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.app_server_base = server_.base_url();
    return c;
  }
  void reply(const std::string& path, const std::string& body) {
    server_.set_reply(path, testbed::Reply{200, body});
  }
  // Draining empties the line, so a second call returns just what was sent since the first. A test
  // that needs both code and body must keep the frames from one call. The parser is new each time
  // and carries no partial frame over.
  std::vector<metersim::Frame> sent() {
    metersim::FrameParser parser;
    return parser.feed(line_.drain(std::chrono::milliseconds(30)));
  }
  std::vector<std::string> sent_codes() {
    std::vector<std::string> out;
    for (const auto& f : sent()) out.push_back(f.code);
    return out;
  }
  // A status reply that offers nothing but the given members, "mdn" first.
  static std::string status(const Members& more) {
    Members m = {{"mdn", str(kPhone)}};
    m.insert(m.end(), more.begin(), more.end());
    return json(m);
  }

  // The order of these members matters: d_ is built from the server's address and the line's path,
  // so it comes last, and it is destroyed first, while both still exist.
  testbed::Service server_;
  test_support::CapturedLine line_;
  Daemon d_;
};

TEST_F(AppServer, StatusQueryCarriesItsParametersInOrderAndEncoded) {
  // The literal is split because "\xA1" followed directly by "1234" would be read as one longer
  // hex escape. The field is 2 + 2 + 8 = 12 bytes.
  std::memcpy(d_.meterinfo.value.car_reg_no,
              "12\xB0\xA1"
              "1234    ",
              12);
  AppMeterInfo& a = d_.appmeterinfo;
  // Four bytes of Korean text and 16 blanks fill the 20-byte field.
  std::memcpy(a.fare_name, "\xBC\xAD\xBF\xEF                ", 20);
  std::memset(a.city_name, ' ', 20);
  // The last character is not a digit, and the query is expected to carry eleven zeros in place of
  // this serial number.
  std::memcpy(a.unit_sn, "1234567890x", 11);
  std::memcpy(a.konai_mid, "+12345678901234", 15);
  reply("/queryappmeter", status({}));
  EXPECT_EQ(queryAppmeterInfo(d_), 0);
  auto req = server_.requests("/queryappmeter");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "GET");
  // The two Korean texts travel differently: the plate's B0 A1 (EUC-KR) is converted to UTF-8 and
  // becomes %ea%b0%80, while the fare name keeps its meter bytes. Blanks differ too: the plate
  // keeps its four, the fare name loses its padding, and the blank city name goes out as eight.
  // Escapes use lower-case hex, and the leading plus sign must be escaped because a server may
  // read a bare one as a space.
  EXPECT_EQ(req[0].query,
            "mdn=01212345678"
            "&car_num=12%ea%b0%801234%20%20%20%20"
            "&car_version=0000001&fw_version=AM1000&fw_release=2307180"
            "&fare_name=%bc%ad%bf%ef&fare_version=0000001"
            "&city_name=%20%20%20%20%20%20%20%20&city_version=0000001"
            "&speed_factor=00637&daemon_version=230718D"
            "&unit_sn=00000000000&konai_mid=%2b12345678901234&konai_tid=10000001");
}

// The count of failures lives on between calls. Failures 1 to 3 put the state to kWaitPhone and
// send nothing; the fourth leaves the state alone and sends "20". The return value is 0
// throughout, so the state and the frame are what tell them apart.
TEST_F(AppServer, FailedStatusQueriesRetryThreeTimesThenEndTheUpdate) {
  server_.set_outage(true);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Set again each time because the attempt before has moved the state to kWaitPhone.
    d_.state_sys_proc.store(kUpdating);
    EXPECT_EQ(queryAppmeterInfo(d_), 0);
    if (attempt <= 3) {
      EXPECT_EQ(d_.state_sys_proc.load(), kWaitPhone) << attempt;
      EXPECT_TRUE(sent_codes().empty()) << attempt;
    } else {
      EXPECT_EQ(d_.state_sys_proc.load(), kUpdating);
      EXPECT_EQ(sent_codes(), std::vector<std::string>{"20"});
    }
  }
}

// The number is compared over the length of the reply's text: "0121234" passes as a leading part
// of ours, while one digit more than ours fails. A missing or non-text "mdn" gives 0 with frame
// "22", a wrong number gives -1 with the same frame, and a body that is not JSON gives 0 and no
// frame. Member names match in either case. The replies that pass have no "firmware_update", so
// they end with 0 and nothing sent.
TEST_F(AppServer, TheReplyMustEchoOurNumber) {
  struct Case {
    const char* legend;
    std::string body;
    int result;
    std::vector<std::string> sent;
  } cases[] = {
      {"not JSON", "<html>busy</html>", 0, {}},
      {"empty body", "", 0, {}},
      {"no mdn", json({{"firmware_update", str("N")}}), 0, {"22"}},
      {"another number", json({{"mdn", str("01299999999")}}), -1, {"22"}},
      {"longer than ours", json({{"mdn", str("012123456789")}}), -1, {"22"}},
      {"a leading part of ours", json({{"mdn", str("0121234")}}), 0, {}},
      {"key in capitals", json({{"MDN", str(kPhone)}}), 0, {}},
      {"a number, not text", json({{"mdn", "1212345678"}}), 0, {"22"}},
  };
  for (const Case& c : cases) {
    reply("/queryappmeter", c.body);
    EXPECT_EQ(queryAppmeterInfo(d_), c.result) << c.legend;
    EXPECT_EQ(sent_codes(), c.sent) << c.legend;
  }
}

TEST_F(AppServer, StatusFlagsAreStoredWithTheirDefaults) {
  UpdateInfo& u = d_.updateinfo;
  reply("/queryappmeter", status({{"firmware_update", str("N")},
                                  {"fare_update", str("Y")},
                                  {"fare_version", str("00012")},
                                  {"fare_name", str("A-VERY-LONG-FARE-TABLE-NAME")},
                                  {"city_update", str("Y")},
                                  {"city_version", str("0000042")},
                                  {"city_name", str("SEOUL")},
                                  {"toll_id", "263"}}));
  EXPECT_EQ(queryAppmeterInfo(d_), 0);  // no "car_update": nothing more
  EXPECT_TRUE(sent_codes().empty());
  EXPECT_EQ(u.fare_update, 'Y');
  // Versions are 7 bytes without a closing zero, so they are compared by length; the 5 characters
  // received are filled up with 2 blanks.
  EXPECT_EQ(std::string(u.fare_version, 7), "00012  ");
  // The name received has 27 characters; the stored text is cut and closed with a zero.
  EXPECT_STREQ(u.fare_name, "A-VERY-LONG-FARE-TA");  // 19 characters
  // Neither this flag nor the log flag was in the reply, so 'N' is the default.
  EXPECT_EQ(u.vfare_use, 'N');
  EXPECT_EQ(u.logfile_upload, 'N');
  EXPECT_EQ(u.city_update, 'Y');
  EXPECT_EQ(std::string(u.city_version, 7), "0000042");
  EXPECT_STREQ(u.city_name, "SEOUL");
  EXPECT_EQ(u.toll_id, 7);  // low 8 bits of 263
  EXPECT_EQ(std::string(u.toll_version, 7), std::string(7, ' '));

  // A missing member marks the fare as not due and stops there.
  reply("/queryappmeter", status({{"firmware_update", str("N")},
                                  {"fare_update", str("Y")},
                                  {"fare_version", str("0000013")}}));
  queryAppmeterInfo(d_);
  EXPECT_EQ(u.fare_update, 'N');
  // The version is stored before the absence of "fare_name" is noticed, so the new version now
  // stands beside the name from the first reply.
  EXPECT_EQ(std::string(u.fare_version, 7), "0000013");
  EXPECT_STREQ(u.fare_name, "A-VERY-LONG-FARE-TA");

  // Without "firmware_update" nothing is stored at all.
  reply("/queryappmeter", status({{"fare_update", str("Y")}, {"vfare_use", str("Y")}}));
  queryAppmeterInfo(d_);
  // The reply said 'Y' for both flags, so the 'N' values left from before show that it was not
  // stored.
  EXPECT_EQ(u.fare_update, 'N');
  EXPECT_EQ(u.vfare_use, 'N');
}

// The JSON types matter here: f9, f10 and f11 are bare numbers and the rest are texts. Swapping a
// type makes the whole set unusable, as VehicleDataThatDoesNotFitIsNeverSent shows.
Members vehicle_members(const std::string& version) {
  return {{"car_version", str(version)},
          {"vin", str("KMHNEW00000000009")},
          {"car_type", str("02")},
          {"car_model", str("SONATA")},
          {"company", str("9876543210")},
          {"company_name", str("SEOUL TAXI")},
          {"f6", str("AAAAAAAAAAAAAAAAAAXX")},  // cut at 18
          {"f7", str("BBB")},
          {"f8", str("CCC")},
          {"f9", "1234567"},
          {"f10", "42"},
          {"f11", "0"},
          {"f12", str("PLATE")}};
}

TEST_F(AppServer, NewerVehicleDataGoesToTheMeter) {
  Members m = {{"firmware_update", str("N")}, {"car_update", str("Y")}};
  Members v = vehicle_members("0000002");
  m.insert(m.end(), v.begin(), v.end());
  reply("/queryappmeter", status(m));
  EXPECT_EQ(queryAppmeterInfo(d_), 1);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].code, "17");
  std::string body = f[0].text();
  // The fields end at 168 (7 + 17 + 2 + 20 + 10 + 30 + 3 * 18 + 7 + 5 + 5 + 11), and 21 blanks
  // fill the body up to 189.
  ASSERT_EQ(body.size(), 189u);
  EXPECT_EQ(body.substr(0, 7), "0000002");
  EXPECT_EQ(body.substr(7, 17), "KMHNEW00000000009");
  EXPECT_EQ(body.substr(24, 2), "02");
  EXPECT_EQ(body.substr(26, 20), "SONATA" + std::string(14, ' '));
  EXPECT_EQ(body.substr(46, 10), "9876543210");
  // Text longer than its slot is cut: 18 of the 20 characters remain and the two X are lost.
  EXPECT_EQ(body.substr(86, 18), std::string(18, 'A'));
  EXPECT_EQ(body.substr(140, 7), "1234567");
  // Numbers are filled with zeros on the left, texts with blanks on the right.
  EXPECT_EQ(body.substr(147, 5), "00042");
  EXPECT_EQ(body.substr(152, 5), "00000");
  EXPECT_EQ(body.substr(157, 11), "PLATE      ");
  EXPECT_EQ(body.substr(168), std::string(21, ' '));
}

// Each case spoils one member of a set that NewerVehicleDataGoesToTheMeter shows to be accepted,
// so the refusal can come from that member alone. Unlike a long text, a wide number is not cut:
// 123456 has six digits for a slot of five, and the whole frame is held back.
TEST_F(AppServer, VehicleDataThatDoesNotFitIsNeverSent) {
  struct Case {
    const char* legend;
    std::string member;
    std::string value;
  } cases[] = {
      {"a number too wide for its slot", "f10", "123456"},
      {"a negative number", "f11", "-5"},
      {"text that would break the frame", "company_name", str("SEOUL\\u0003TAXI")},
      {"a number where text belongs", "vin", "17"},
      {"text where a number belongs", "f9", str("1234567")},
  };
  for (const Case& c : cases) {
    Members m = {{"firmware_update", str("N")}, {"car_update", str("Y")}};
    for (auto [k, v] : vehicle_members("0000002")) {
      m.emplace_back(k, k == c.member ? c.value : v);
    }
    reply("/queryappmeter", status(m));
    EXPECT_EQ(queryAppmeterInfo(d_), 0) << c.legend;
    EXPECT_TRUE(sent_codes().empty()) << c.legend;
  }
}

// The second case carries a version but no other vehicle member, so the version must be compared
// before the rest is asked for.
TEST_F(AppServer, CurrentVehicleDataStartsTheTariffChain) {
  struct Case {
    const char* legend;
    Members members;
  } cases[] = {
      {"car_update N", {{"firmware_update", str("N")}, {"car_update", str("N")}}},
      {"the meter's own version",
       {{"firmware_update", str("N")}, {"car_update", str("Y")}, {"car_version", str("0000001")}}},
  };
  for (const Case& c : cases) {
    reply("/queryappmeter", status(c.members));
    EXPECT_EQ(queryAppmeterInfo(d_), 0) << c.legend;
    // Nothing is due in the chain either, so it ends at once.
    EXPECT_EQ(sent_codes(), std::vector<std::string>{"20"}) << c.legend;
  }
}

// Builds four leading members and then m1, m2 and so on. A numeric member has its own index as
// value, so a slot in the finished body shows which member filled it. m1 is a text, and m54 is one
// unless the caller asks for a number.
Members fare_members(int count_after_version, bool name_54_is_text = true) {
  Members m = {{"mdn", str(kPhone)}, {"fare_update", str("Y")}, {"vfare_use", str("V")}};
  m.emplace_back("fare_version", str("0000008"));
  for (int i = 1; i <= count_after_version; ++i) {
    std::string value = std::to_string(i);
    if (i == 1) value = str("FARE-TABLE-ONE");
    if (i == 54) value = name_54_is_text ? str("SECOND-NAME") : "54";
    m.emplace_back("m" + std::to_string(i), value);
  }
  return m;
}

TEST_F(AppServer, FareBodyIsLaidOutFromTheMembersInDocumentOrder) {
  reply("/queryfareinfo", json(fare_members(67)));
  EXPECT_EQ(queryFareInfo(d_), 1);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].code, "18");
  std::string b = f[0].text();
  ASSERT_EQ(b.size(), 300u);
  EXPECT_EQ(b.substr(0, 7), "0000008");
  EXPECT_EQ(b.substr(7, 20), "FARE-TABLE-ONE      ");
  EXPECT_EQ(b.substr(27, 10), "0000200003");  // members 2-3, 5 digits
  EXPECT_EQ(b.substr(37, 8), "00040005");     // members 4-5, 4 digits
  EXPECT_EQ(b.substr(51, 8), "08091011");     // members 8-11, 2 digits
  EXPECT_EQ(b.substr(59, 3), "012");          // member 12
  // Members 12 to 32 take three digits each: 59 + 20 * 3 = 119.
  EXPECT_EQ(b.substr(119, 3), "032");         // member 32
  EXPECT_EQ(b.substr(122, 4), "0033");
  EXPECT_EQ(b.substr(156, 6), "000044");
  EXPECT_EQ(b.substr(192, 12), "000052000053");
  // This byte comes from "vfare_use", which stands ahead of the version in the reply, not from a
  // numbered member.
  EXPECT_EQ(b[204], 'V');  // the vfare flag
  EXPECT_EQ(b.substr(205, 20), "SECOND-NAME         ");
  EXPECT_EQ(b.substr(225, 5), "00055");
  EXPECT_EQ(b.substr(265, 3), "063");
  EXPECT_EQ(b.substr(268, 10), "0006400065");
  EXPECT_EQ(b.substr(278, 6), "066067");
  // The fields end at 284; 16 blanks make up the 300.
  EXPECT_EQ(b.substr(284), std::string(16, ' '));
  EXPECT_EQ(d_.link.timer().active, 1);
}

// The body stays 300 bytes long and missing tails are left blank. With 65 numbered members the
// last two slots are blank, 300 - 278 = 22 bytes.
TEST_F(AppServer, FareBodyOptionalTails) {
  reply("/queryfareinfo", json(fare_members(65)));
  EXPECT_EQ(queryFareInfo(d_), 1);
  auto f = sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].text().substr(268, 10), "0006400065");
  EXPECT_EQ(f[0].text().substr(278), std::string(22, ' '));

  reply("/queryfareinfo", json(fare_members(67, false)));
  EXPECT_EQ(queryFareInfo(d_), 1);
  f = sent();
  ASSERT_EQ(f.size(), 1u);
  // With a number where the second name belongs, everything from 205 on is blank (300 - 205 = 95),
  // even though members 55 to 67 are in the reply.
  EXPECT_EQ(f[0].text().substr(205), std::string(95, ' '));

  reply("/queryfareinfo", json(fare_members(40)));  // too few members: refused
  EXPECT_EQ(queryFareInfo(d_), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(AppServer, FareComparisonUsesTheVfareTextWhenPresent) {
  // Same version as the meter; "vfare_use" Y is compared with the meter's fare-table name.
  Members m = fare_members(67);
  // By position, m[2] is "vfare_use" and m[3] is "fare_version".
  m[2].second = str("Y");
  m[3].second = str("0000001");
  reply("/queryfareinfo", json(m));
  EXPECT_EQ(queryFareInfo(d_), 1);
  EXPECT_EQ(sent_codes(), std::vector<std::string>{"18"});
  // The reply's "Y" now matches the first letter of the meter's name, and the versions are equal,
  // so the same reply no longer leads to a frame.
  std::memcpy(d_.appmeterinfo.fare_name, "YELLOW", 6);
  EXPECT_EQ(queryFareInfo(d_), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(AppServer, CityTableQuery) {
  UpdateInfo& u = d_.updateinfo;
  auto city = [](const std::string& version, const std::string& data) {
    Members m = {{"mdn", str(kPhone)},
                 {"city_update", str("Y")},
                 {"city_name", str("BUSAN")},
                 {"city_version", str(version)}};
    // Empty `data` leaves the member out altogether, which the "absent" case relies on.
    if (!data.empty()) m.emplace_back("city_data", data);
    return json(m);
  };
  // 9000 values, more than the 8192 that are kept; the surplus is dropped and the table is still
  // accepted.
  std::string big = "[";
  for (int i = 0; i < 9000; ++i) big += (i ? "," : "") + std::to_string(i % 256);
  big += "]";

  // The table is the second entry of "city_data"; the 0 in front merely fills the first place.
  reply("/querycityinfo", city("0000005", "[0," + big + "]"));
  EXPECT_EQ(queryCityInfo(d_), 1);
  EXPECT_EQ(u.city_data_len, 8192);
  EXPECT_EQ(u.city_data[300], 300 % 256);
  EXPECT_EQ(std::string(u.city_version, 7), "0000005");
  EXPECT_STREQ(u.city_name, "BUSAN");
  EXPECT_EQ(sent_codes(), std::vector<std::string>{"19"});

  // An object serves as well as a list, since its second member is taken by position. The empty
  // table is accepted with result 1, but no frame goes out.
  reply("/querycityinfo", city("0000006", "{\"a\":1,\"b\":[]}"));
  EXPECT_EQ(queryCityInfo(d_), 1);
  EXPECT_EQ(u.city_data_len, 0);
  EXPECT_TRUE(sent().empty());

  struct Bad {
    const char* legend;
    std::string data;
  } bad[] = {
      {"absent", ""},
      {"not a list", "[0,\"1,2,3\"]"},
      {"only one entry", "[[1,2,3]]"},
      {"a value above 255", "[0,[1,256]]"},
      {"a negative value", "[0,[1,-1]]"},
      {"text among the values", "[0,[1,\"2\"]]"},
  };
  for (const Bad& c : bad) {
    reply("/querycityinfo", city("0000099", c.data));
    EXPECT_EQ(queryCityInfo(d_), 0) << c.legend;
    EXPECT_TRUE(sent().empty()) << c.legend;
    // The refused reply named version 0000099. The old version is still there, so a reply with bad
    // data must not change it.
    EXPECT_EQ(std::string(u.city_version, 7), "0000006") << c.legend;
  }

  // The meter already has this table: nothing to send.
  std::memcpy(d_.appmeterinfo.city_version, "0000007", 7);
  std::memcpy(d_.appmeterinfo.city_name, "BUSAN", 5);
  reply("/querycityinfo", city("0000007", "[0,[1,2]]"));
  EXPECT_EQ(queryCityInfo(d_), 0);
  // The two values in the reply are not taken over when version and name both match.
  EXPECT_EQ(u.city_data_len, 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(AppServer, TollTableQueryAndCheck) {
  UpdateInfo& u = d_.updateinfo;
  reply(
      "/querytollinfo",
      json({{"mdn", str(kPhone)}, {"toll_version", str("0000001")}, {"toll_data", "[0,[3,2,1]]"}}));
  EXPECT_EQ(queryTollInfo(d_), 1);  // accepted whatever its version
  EXPECT_EQ(u.toll_data_len, 3);
  EXPECT_EQ(sent_codes(), std::vector<std::string>{"24"});

  struct Case {
    const char* legend;
    std::string version;
    uint8_t id;
    std::vector<std::string> sent;
  } cases[] = {
      {"a letter among the first six characters", "00A0002", 1, {"20"}},
      {"the meter's version and id (07 is 7)", "0000001", 7, {"20"}},
      {"another id", "0000001", 8, {"24"}},
      {"another version", "0000002", 7, {"24"}},
  };
  // The meter holds its id as two digits of text while the stored id is a number, so "07" has to
  // equal 7. A difference in either id or version is enough to send "24".
  std::memcpy(d_.appmeterinfo.toll_id, "07", 2);
  std::memcpy(d_.appmeterinfo.toll_version, "0000001", 7);
  for (const Case& c : cases) {
    // checkToll works on what is stored, without asking the server, so version and id are both set
    // for each case.
    std::memcpy(u.toll_version, c.version.data(), 7);
    u.toll_id = c.id;
    checkToll(d_);
    EXPECT_EQ(sent_codes(), c.sent) << c.legend;
  }
}

// The driver code is 18 bytes: nine '#' and then the id in nine, so "777" gets six blanks and a
// 13-digit id keeps its first nine. An answer without an id gives 1 and frame "41"; no answer at
// all gives -1 and frame "43".
TEST_F(AppServer, DriverCheck) {
  std::memcpy(d_.meterinfo.value.company_regnum, "12345&6789", 10);
  std::memcpy(d_.meterinfo.value.employee_num, "0042", 4);
  struct Case {
    const char* legend;
    std::string body;
    bool outage;
    int result;
    std::vector<std::string> sent;
    std::string driver_code;  // "" = unchanged
  } cases[] = {
      {"a long id is cut at nine",
       json({{"driver_id", str("1234567890123")}}),
       false,
       0,
       {},
       "#########123456789"},
      {"a short id", json({{"driver_id", str("777")}}), false, 0, {}, "#########777      "},
      {"no driver_id", json({{"name", str("x")}}), false, 1, {"41"}, ""},
      {"not JSON", "nope", false, 1, {"41"}, ""},
      {"server down", "", true, -1, {"43"}, ""},
  };
  for (const Case& c : cases) {
    // Exactly 18 characters, put back before each case so that a code stored by an earlier one
    // cannot pass for unchanged.
    std::memcpy(d_.meterinfo.value.driver_code, "untouched-driver!!", 18);
    reply("/queryemployeeinfo", c.body);
    server_.set_outage(c.outage);
    EXPECT_EQ(queryEmployeeInfo(d_), c.result) << c.legend;
    EXPECT_EQ(sent_codes(), c.sent) << c.legend;
    std::string code(d_.meterinfo.value.driver_code, 18);
    EXPECT_EQ(code, c.driver_code.empty() ? "untouched-driver!!" : c.driver_code) << c.legend;
  }
  server_.set_outage(false);
  auto req = server_.requests("/queryemployeeinfo");
  ASSERT_FALSE(req.empty());
  // The '&' inside the company number must be escaped, or it would end the parameter.
  EXPECT_EQ(req[0].query, "company_regnum=12345%266789&employee_num=0042");
}

TEST_F(AppServer, ErrorReportAndLogNotice) {
  reply("/errorInfo", "");
  EXPECT_EQ(sendErrorInfo(d_, 7), 0);
  EXPECT_EQ(server_.requests("/errorInfo").at(0).query, "mdn=01212345678&error_no=7");
  // Any answer, a gateway's error included, is a transfer that succeeded.
  server_.set_reply("/errorInfo", testbed::Reply{502, "bad gateway"});
  EXPECT_EQ(sendErrorInfo(d_, 7), 0);
  server_.set_outage(true);
  // Just the lack of any answer counts as a failure.
  EXPECT_EQ(sendErrorInfo(d_, 7), -1);
  server_.set_outage(false);

  struct Case {
    const char* legend;
    std::string body;
    char flag;
  } cases[] = {
      {"ok", json({{"result", str("ok")}}), 'N'},
      {"a longer word beginning with ok", json({{"result", str("okay")}}), 'N'},
      {"capitals", json({{"result", str("OK")}}), 'Y'},
      {"no result", json({{"status", str("ok")}}), 'Y'},
      {"not JSON", "ok", 'Y'},
  };
  for (const Case& c : cases) {
    // Raised again for each case, since an accepted answer lowers it. The result must begin with
    // "ok" in small letters; otherwise the flag stays 'Y' while the return value is still 0.
    d_.updateinfo.logfile_upload = 'Y';
    reply("/logfile", c.body);
    EXPECT_EQ(logFileDone(d_), 0);
    EXPECT_EQ(d_.updateinfo.logfile_upload, c.flag) << c.legend;
  }
  EXPECT_EQ(server_.requests("/logfile").at(0).query, "mdn=01212345678");
}

}  // namespace
}  // namespace appmeter
