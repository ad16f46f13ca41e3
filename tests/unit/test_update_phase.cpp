// The update phase in-process: meter frames in through the dispatcher, the fleet worker's jobs
// run on the test thread against a stand-in fleet server, frames out over a real
// pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "appserver/appserver.h"
#include "captured_line.h"
#include "daemon/daemon.h"
#include "metersim/metersim.h"
#include "test_support.h"
#include "testbed/testbed.h"

namespace appmeter {
namespace {

using metersim::Bytes;
using metersim::Frame;
using Members = std::vector<std::pair<std::string, std::string>>;

constexpr char kNow[] = "20261222120000";

std::string q(const std::string& s) {
  return "\"" + s + "\"";
}

class UpdatePhase : public ::testing::Test {
 protected:
  UpdatePhase() : d_(make_config()) {
    d_.link.reopen_line();
    std::memcpy(d_.phone.number, fleet_.mdn().c_str(), 12);
    d_.phone.valid = true;
  }
  Config make_config() {
    Config c;
    c.serial_device = line_.slave_path();
    c.app_server_base = fleet_.base_url();
    c.temp_dir = dir_.path().string();
    c.home_dir = dir_.path().string();
    // A firmware fetch would leave this mark.
    c.wget_program = (dir_ / "wget.sh").string();
    test_support::write_file(dir_ / "wget.sh",
                             "#!/bin/sh\ntouch '" + (dir_ / "fetched").string() + "'\nexit 1\n");
    std::filesystem::permissions(dir_ / "wget.sh", std::filesystem::perms::owner_all);
    return c;
  }

  std::vector<Frame> send(std::string_view code, const std::string& data) {
    for (uint8_t b : metersim::build_frame(code, seq_++, data)) ProcAPPMeter(d_, b);
    d_.fleet.run_pending(d_);
    metersim::FrameParser parser;
    auto frames = parser.feed(line_.drain(std::chrono::milliseconds(30)));
    if (!frames.empty()) last_ = frames.back();
    return frames;
  }
  // The meter's status: metersim's defaults (versions "0000001", city "Seoul").
  std::vector<Frame> status() {
    auto st = metersim::status_data({});
    return send("58", kNow + std::string(st.begin(), st.end()));
  }
  // The meter acknowledges `f` (by default the last frame the daemon sent).
  std::vector<Frame> ack(const Frame& f) { return send("80", kNow + f.seq + f.code); }
  std::vector<Frame> ack() { return ack(last_); }

  // A status reply: our number, no firmware, then `members`.
  std::string status_reply(const Members& members) {
    Members m = {{"mdn", q(fleet_.mdn())}, {"firmware_update", q("N")}};
    m.insert(m.end(), members.begin(), members.end());
    return testbed::FleetServer::json_object(m);
  }
  void reply(std::string_view path, const std::string& body) {
    fleet_.set_reply(std::string(path), testbed::Reply{200, body});
  }

  static std::vector<std::string> codes(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.code);
    return out;
  }

  test_support::TempDir dir_;
  testbed::FleetServer fleet_;
  test_support::CapturedLine line_;
  Daemon d_;
  uint32_t seq_ = 500;
  Frame last_;
};

using Codes = std::vector<std::string>;

// The meter's city is current: after the fare table the toll table is still checked and sent.
TEST_F(UpdatePhase, TollFollowsTheFareWhenTheCityIsCurrent) {
  reply(testbed::FleetServer::kStatusPath, status_reply({{"fare_update", q("Y")},
                                                         {"fare_version", q("2307010")},
                                                         {"fare_name", q("NEWFARE")},
                                                         {"city_update", q("Y")},
                                                         {"city_version", q("0000001")},
                                                         {"city_name", q("\xBC\xAD\xBF\xEF")},
                                                         {"toll_id", "2"},
                                                         {"toll_version", q("2307010")},
                                                         {"car_update", q("N")}}));
  EXPECT_EQ(codes(status()), (Codes{"80", "18"}));
  EXPECT_EQ(codes(ack()), Codes{"24"});
  EXPECT_TRUE(fleet_.requests(testbed::FleetServer::kCityPath).empty());
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kTollPath).size(), 1u);
  EXPECT_EQ(codes(ack()), Codes{"20"});
  EXPECT_EQ(codes(ack()), Codes{});  // the meter's acknowledgement of 20
  EXPECT_EQ(d_.state_sys_proc.load(), kNormal);
}

// Failures count only in a row: every usable reply sets the count back.
TEST_F(UpdatePhase, ThreeFailuresInARowRepromptTheFourthEndsThePhase) {
  reply(testbed::FleetServer::kStatusPath, status_reply({}));  // usable, asks for nothing
  struct Step {
    bool server_down;
    int state_after;
    Codes sent;
  } steps[] = {
      {true, kWaitPhone, {"80"}}, {false, kUpdating, {"80"}}, {true, kWaitPhone, {"80"}},
      {true, kWaitPhone, {"80"}}, {true, kWaitPhone, {"80"}}, {true, kUpdating, {"80", "20"}},
      {false, kUpdating, {"80"}}, {true, kWaitPhone, {"80"}},
  };
  int n = 0;
  for (const Step& s : steps) {
    fleet_.set_outage(s.server_down);
    EXPECT_EQ(codes(status()), s.sent) << "step " << n;
    EXPECT_EQ(d_.state_sys_proc.load(), s.state_after) << "step " << n;
    ++n;
  }
}

// Replies refused whole: nothing stored, nothing sent (or request 22 for a number that is not
// ours). A control byte would end or break a frame to the meter.
TEST_F(UpdatePhase, StatusRepliesThatAreRefused) {
  const Members tail = {{"car_update", q("N")}};
  struct Case {
    const char* legend;
    Members members;
    Codes sent;
  } cases[] = {
      {"empty mdn", {{"mdn", q("")}, {"firmware_update", q("N")}}, {"80", "22"}},
      {"vfare_use holding ETX", {{"vfare_use", q("\\u0003")}}, {"80"}},
      {"city_version holding STX",
       {{"city_update", q("Y")}, {"city_version", q("00\\u00021")}},
       {"80"}},
      {"city_name holding ETX", {{"city_update", q("Y")}, {"city_name", q("A\\u0003")}}, {"80"}},
      {"toll_version holding a line end", {{"toll_version", q("230\\n010")}}, {"80"}},
      {"fare_name holding STX",
       {{"fare_update", q("Y")}, {"fare_version", q("2307010")}, {"fare_name", q("\\u0002")}},
       {"80"}},
      {"toll_id of three digits", {{"toll_id", "150"}}, {"80"}},
  };
  for (const Case& c : cases) {
    d_.updateinfo = UpdateInfo{};
    Members m = c.members;
    if (m.empty() || m[0].first != "mdn") {
      reply(testbed::FleetServer::kStatusPath, status_reply([&] {
              Members all = m;
              all.insert(all.end(), tail.begin(), tail.end());
              return all;
            }()));
    } else {
      reply(testbed::FleetServer::kStatusPath, testbed::FleetServer::json_object(m));
    }
    EXPECT_EQ(codes(status()), c.sent) << c.legend;
    EXPECT_EQ(d_.updateinfo.vfare_use, 0) << c.legend << ": nothing stored";
    EXPECT_EQ(d_.updateinfo.toll_id, 0) << c.legend;
  }
  // The largest toll id that fits is taken, and the chain goes on.
  reply(testbed::FleetServer::kStatusPath,
        status_reply({{"toll_id", "99"}, {"car_update", q("N")}}));
  EXPECT_EQ(codes(status()), (Codes{"80", "20"}));
  EXPECT_EQ(d_.updateinfo.toll_id, 99);
}

TEST_F(UpdatePhase, AFirmwareOfferWithoutAVersionIsNoOffer) {
  reply(testbed::FleetServer::kStatusPath, status_reply({{"firmware_update", q("Y")},
                                                         {"firmware_version", q("")},
                                                         {"firmware_release", q("9999999")},
                                                         {"car_update", q("N")}}));
  EXPECT_EQ(codes(status()), (Codes{"80", "20"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fetched"));
}

// Tariff replies that send nothing, so the chain rests (and the stall bound ends it later).
TEST_F(UpdatePhase, TariffRepliesThatSendNothing) {
  const std::string mdn = q(fleet_.mdn());
  struct Case {
    const char* legend;
    std::string_view path;
    std::string body;
  } cases[] = {
      {"fare: empty mdn", testbed::FleetServer::kFarePath,
       testbed::FleetServer::json_object({{"mdn", q("")}, {"fare_update", q("Y")}})},
      {"fare: vfare_use holding ETX", testbed::FleetServer::kFarePath,
       testbed::FleetServer::json_object({{"mdn", mdn},
                                          {"fare_update", q("Y")},
                                          {"vfare_use", q("\\u0003")},
                                          {"fare_version", q("2307010")}})},
      {"city: empty mdn", testbed::FleetServer::kCityPath,
       testbed::FleetServer::json_object({{"mdn", q("")}, {"city_update", q("Y")}})},
      {"city: version holding STX", testbed::FleetServer::kCityPath,
       testbed::FleetServer::json_object({{"mdn", mdn},
                                          {"city_update", q("Y")},
                                          {"city_version", q("\\u0002230701")},
                                          {"city_data", "[0,[1,2,3]]"}})},
      {"city: name holding ETX", testbed::FleetServer::kCityPath,
       testbed::FleetServer::json_object({{"mdn", mdn},
                                          {"city_update", q("Y")},
                                          {"city_name", q("X\\u0003")},
                                          {"city_version", q("2307010")},
                                          {"city_data", "[0,[1,2,3]]"}})},
      {"city: an entry that is not a whole number", testbed::FleetServer::kCityPath,
       testbed::FleetServer::json_object({{"mdn", mdn},
                                          {"city_update", q("Y")},
                                          {"city_version", q("2307010")},
                                          {"city_data", "[0,[1,1.5,3]]"}})},
      {"toll: empty mdn", testbed::FleetServer::kTollPath,
       testbed::FleetServer::json_object(
           {{"mdn", q("")}, {"toll_version", q("2307010")}, {"toll_data", "[0,[1]]"}})},
      {"toll: version holding ETX", testbed::FleetServer::kTollPath,
       testbed::FleetServer::json_object(
           {{"mdn", mdn}, {"toll_version", q("23\\u00030")}, {"toll_data", "[0,[1]]"}})},
  };
  for (const Case& c : cases) {
    d_.fleet.post(
        [](DispatchContext& d, const uint8_t*, size_t) {
          d.updateinfo.fare_update = 'Y';
          d.updateinfo.city_update = 'Y';
          std::memcpy(d.updateinfo.fare_version, "2307010", 7);
          std::memcpy(d.updateinfo.city_version, "2307010", 7);
          std::memcpy(d.updateinfo.toll_version, "2307010", 7);
        },
        metersim::build_frame("58", 1, "").data(), 17);
    d_.fleet.run_pending(d_);
    reply(c.path, c.body);
    if (c.path == testbed::FleetServer::kFarePath) {
      d_.fleet.post([](DispatchContext& d, const uint8_t*, size_t) { queryFareInfo(d.app_ctx); },
                    metersim::build_frame("58", 1, "").data(), 17);
    } else if (c.path == testbed::FleetServer::kCityPath) {
      d_.fleet.post([](DispatchContext& d, const uint8_t*, size_t) { queryCityInfo(d.app_ctx); },
                    metersim::build_frame("58", 1, "").data(), 17);
    } else {
      d_.fleet.post([](DispatchContext& d, const uint8_t*, size_t) { queryTollInfo(d.app_ctx); },
                    metersim::build_frame("58", 1, "").data(), 17);
    }
    d_.fleet.run_pending(d_);
    metersim::FrameParser parser;
    EXPECT_TRUE(parser.feed(line_.drain(std::chrono::milliseconds(30))).empty()) << c.legend;
    EXPECT_EQ(std::memcmp(d_.updateinfo.city_version, "2307010", 7), 0) << c.legend;
    EXPECT_EQ(std::memcmp(d_.updateinfo.toll_version, "2307010", 7), 0) << c.legend;
  }
}

// A duplicate or late acknowledgement of 18, 19 or 24 runs no step twice.
TEST_F(UpdatePhase, OnlyTheAcknowledgementOfTheFrameLastSentMovesTheChain) {
  // The toll table is current (version and id 01 equal the meter's): no toll update follows.
  reply(testbed::FleetServer::kStatusPath, status_reply({{"fare_update", q("Y")},
                                                         {"fare_version", q("2307010")},
                                                         {"fare_name", q("NEWFARE")},
                                                         {"city_update", q("Y")},
                                                         {"city_version", q("2307010")},
                                                         {"city_name", q("NEWCITY")},
                                                         {"toll_id", "1"},
                                                         {"toll_version", q("0000001")},
                                                         {"car_update", q("N")}}));
  EXPECT_EQ(codes(status()), (Codes{"80", "18"}));
  Frame fare = last_;
  EXPECT_EQ(codes(ack(fare)), Codes{"19"});  // block 0 of three
  Frame block0 = last_;
  EXPECT_EQ(codes(ack(fare)), Codes{}) << "a second acknowledgement of 18";
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kCityPath).size(), 1u);
  EXPECT_EQ(codes(ack(block0)), Codes{"19"});  // block 1
  Frame block1 = last_;
  EXPECT_EQ(codes(ack(block0)), Codes{}) << "a late acknowledgement of block 0";
  EXPECT_EQ(codes(ack(block1)), Codes{"19"});  // block 2
  EXPECT_EQ(last_.payload()[31], '2');
  EXPECT_EQ(codes(ack()), Codes{"20"});  // toll current
  EXPECT_EQ(codes(ack(block1)), Codes{});
}

// The acknowledgement of 17 moves the chain once, and only while the phase lasts: a stalled
// phase that was ended with request 20 is not restarted by the meter's late acknowledgement.
TEST_F(UpdatePhase, TheAcknowledgementOf17MovesTheChainOnceAndOnlyDuringThePhase) {
  fleet_.serve_defaults();
  EXPECT_EQ(codes(status()), (Codes{"80", "17"}));
  Frame vehicle = last_;
  EXPECT_EQ(codes(ack(vehicle)), Codes{"18"});
  EXPECT_EQ(codes(ack(vehicle)), Codes{}) << "a second acknowledgement of 17";
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kFarePath).size(), 1u);

  EXPECT_EQ(codes(status()), (Codes{"80", "17"}));
  vehicle = last_;
  d_.update_progress.ms.fetch_sub(61 * 1000);
  public_tick(d_);
  metersim::FrameParser parser;
  auto ended = parser.feed(line_.drain(std::chrono::milliseconds(30)));
  ASSERT_EQ(codes(ended), Codes{"20"});
  EXPECT_EQ(codes(ack(ended.back())), Codes{});
  EXPECT_EQ(d_.state_sys_proc.load(), kNormal);
  EXPECT_EQ(codes(ack(vehicle)), Codes{}) << "a late acknowledgement of 17 in normal operation";
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kFarePath).size(), 1u);
}

// The phase ends by itself when nothing moves for 60 seconds: the bound is tested here by
// moving the last progress back; the integration tests wait for it in real time.
TEST_F(UpdatePhase, AStalledPhaseEndsWithRequest20) {
  auto age = [&](int seconds) {
    d_.update_progress.ms.fetch_sub(seconds * 1000);
    public_tick(d_);
    metersim::FrameParser parser;
    auto frames = parser.feed(line_.drain(std::chrono::milliseconds(30)));
    if (!frames.empty()) last_ = frames.back();
    return codes(frames);
  };
  // An unusable status reply, then the meter acknowledges the end.
  reply(testbed::FleetServer::kStatusPath, "<html>busy</html>");
  EXPECT_EQ(codes(status()), Codes{"80"});
  EXPECT_EQ(d_.state_sys_proc.load(), kUpdating);
  EXPECT_EQ(age(59), Codes{});
  ASSERT_EQ(age(2), Codes{"20"});
  EXPECT_EQ(age(1), Codes{}) << "request 20 is not repeated every second";
  // A meter that ignores message 17 (which arms no resend): the same bound.
  fleet_.serve_defaults();
  EXPECT_EQ(codes(status()), (Codes{"80", "17"}));
  EXPECT_EQ(age(61), Codes{"20"});
  EXPECT_EQ(codes(ack()), Codes{});
  EXPECT_EQ(d_.state_sys_proc.load(), kNormal);
}

// The stall bound holds wherever the chain stops: a meter that never acknowledges a city block
// (after the vehicle and fare frames went through) leaves the phase to the supervisor, which ends
// it 60 seconds after the block went out, once, and the meter's acknowledgement of request 20
// brings normal operation.
TEST_F(UpdatePhase, AStallAfterACityBlockEndsSixtySecondsAfterIt) {
  fleet_.serve_defaults();
  EXPECT_EQ(codes(status()), (Codes{"80", "17"}));
  EXPECT_EQ(codes(ack()), Codes{"18"});
  EXPECT_EQ(codes(ack()), Codes{"19"});
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kCityPath).size(), 1u);
  auto age = [&](int seconds) {
    d_.update_progress.ms.fetch_sub(seconds * 1000);
    public_tick(d_);
    metersim::FrameParser parser;
    auto frames = parser.feed(line_.drain(std::chrono::milliseconds(30)));
    if (!frames.empty()) last_ = frames.back();
    return codes(frames);
  };
  EXPECT_FALSE(d_.fleet.busy());
  EXPECT_EQ(age(59), Codes{});
  ASSERT_EQ(age(2), Codes{"20"});
  EXPECT_EQ(age(1), Codes{}) << "request 20 is not repeated every second";
  EXPECT_EQ(codes(ack()), Codes{});
  EXPECT_EQ(d_.state_sys_proc.load(), kNormal);
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kTollPath).size(), 0u);
}

// Repeats while a job is listed start nothing new. A status repeat is acknowledged at once; a
// repeated 16 is answered once, by its upload's outcome. A repeat keeps its sequence number.
TEST_F(UpdatePhase, RepeatsWhileAJobIsListedStartNothingNew) {
  auto feed = [&](std::string_view code, const std::string& data, bool repeat = false) {
    uint32_t seq = repeat ? seq_ - 1 : seq_++;
    for (uint8_t b : metersim::build_frame(code, seq, data)) ProcAPPMeter(d_, b);
    return seq;
  };
  auto sent = [&] {
    metersim::FrameParser parser;
    return parser.feed(line_.drain(std::chrono::milliseconds(30)));
  };
  reply(testbed::FleetServer::kStatusPath, status_reply({}));
  auto st = metersim::status_data({});
  const std::string status = kNow + std::string(st.begin(), st.end());
  feed("58", status);
  uint32_t repeat = feed("58", status, true);
  auto acks = sent();
  ASSERT_EQ(codes(acks), (Codes{"80", "80"}));
  EXPECT_EQ(std::stoul(acks[1].acked_seq()), repeat);
  d_.fleet.run_pending(d_);
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kStatusPath).size(), 1u);
  sent();

  feed("14", "one.log" + std::string(25, ' ') + "00000003");
  d_.fleet.run_pending(d_);
  sent();
  feed("16", "");
  uint32_t latest = feed("16", "", true);
  EXPECT_TRUE(sent().empty()) << "answered only when the upload ends";
  d_.fleet.run_pending(d_);
  auto answer = sent();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].acked_code(), "16");
  EXPECT_EQ(std::stoul(answer[0].acked_seq()), latest);
}

// With the job list full, a message whose work needs a job gets no reply and nothing of it is
// stored: the meter repeats it. Messages that need no job are answered as ever (an error report
// waits in the notice sender's list, not in the job list).
TEST_F(UpdatePhase, AFullJobListLeavesTheMessageForTheMetersRepeat) {
  const auto filler = metersim::build_frame("05", 1, std::string(kNow));
  for (size_t i = 0; i < FleetWorker::kJobs; ++i) {
    ASSERT_TRUE(d_.fleet.post([](DispatchContext&, const uint8_t*, size_t) {}, filler.data(),
                              filler.size()));
  }
  auto feed = [&](std::string_view code, const std::string& data) {
    for (uint8_t b : metersim::build_frame(code, seq_++, data)) ProcAPPMeter(d_, b);
    metersim::FrameParser parser;
    return codes(parser.feed(line_.drain(std::chrono::milliseconds(30))));
  };
  auto st = metersim::status_data({});
  EXPECT_EQ(feed("58", kNow + std::string(st.begin(), st.end())), Codes{});
  EXPECT_EQ(d_.state_sys_proc.load(), kWaitPhone) << "nothing of the status was acted on";
  EXPECT_EQ(feed("03", kNow + std::string("0")), Codes{});
  EXPECT_EQ(feed("44", "07"), Codes{"80"});
  EXPECT_EQ(feed("05", kNow), Codes{"80"});
  d_.fleet.run_pending(d_);
  EXPECT_EQ(feed("03", kNow + std::string("0")), Codes{"80"});
}

// A repeat is the same message: code, sequence number and data. It is recognised while its job
// waits and while it runs; a frame that differs in any of them is another message.
TEST_F(UpdatePhase, ARepeatMatchesCodeSequenceNumberAndDataWhileItsJobIsListedOrRunning) {
  struct Case {
    const char* legend;
    Bytes frame;
    bool repeat;
  };
  static const Case cases[] = {
      {"the same frame", metersim::build_frame("44", 700, "07"), true},
      {"another sequence number", metersim::build_frame("44", 701, "07"), false},
      {"same code and length, other data", metersim::build_frame("44", 700, "08"), false},
      {"another code, same data", metersim::build_frame("45", 700, "07"), false},
  };
  const Bytes& job_frame = cases[0].frame;
  for (const Case& c : cases) {
    ASSERT_TRUE(d_.fleet.post([](DispatchContext&, const uint8_t*, size_t) {}, job_frame.data(),
                              job_frame.size()));
    EXPECT_EQ(d_.fleet.absorb_repeat(c.frame.data(), c.frame.size()), c.repeat)
        << c.legend << ", job waiting";
    d_.fleet.run_pending(d_);
  }
  // While running: the job itself asks, with the lock released as it is for every job.
  static std::vector<bool> seen;
  seen.clear();
  ASSERT_TRUE(d_.fleet.post(
      [](DispatchContext& d, const uint8_t*, size_t) {
        for (const Case& c : cases)
          seen.push_back(d.fleet.absorb_repeat(c.frame.data(), c.frame.size()));
      },
      job_frame.data(), job_frame.size()));
  d_.fleet.run_pending(d_);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i], cases[i].repeat) << cases[i].legend << ", job running";
  }
  EXPECT_FALSE(d_.fleet.absorb_repeat(job_frame.data(), job_frame.size())) << "job over";
}

// The meter reports the same error number twice: two errors, two reports. Its repeat of one of
// them (same sequence number) is acknowledged and reported once.
TEST_F(UpdatePhase, ASecondErrorWithTheSameNumberIsReportedItsRepeatIsNot) {
  auto feed = [&](uint32_t seq) {
    for (uint8_t b : metersim::build_frame("44", seq, "07")) ProcAPPMeter(d_, b);
  };
  feed(800);
  feed(800);  // the repeat, while the first report waits
  feed(801);  // a second error 07
  // The notice sender, on this thread: each report waiting, once.
  for (int i = 0; i < 4 && d_.notices.size() > 0; ++i) d_.notices.step(d_);
  metersim::FrameParser parser;
  auto acks = parser.feed(line_.drain(std::chrono::milliseconds(30)));
  ASSERT_EQ(codes(acks), (Codes{"80", "80", "80"}));
  EXPECT_EQ(acks[2].acked_seq(), "000801");
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kErrorPath).size(), 2u);
}

// Cues get no reply, so the meter never repeats them: with the job list full of other work they
// are still kept and acted on, in order.
TEST_F(UpdatePhase, AFullJobListKeepsTheMetersAcknowledgementsOfTheUpdateChain) {
  reply(testbed::FleetServer::kStatusPath, status_reply({{"fare_update", q("Y")},
                                                         {"fare_version", q("2307010")},
                                                         {"fare_name", q("NEWFARE")},
                                                         {"city_update", q("Y")},
                                                         {"city_version", q("0000001")},
                                                         {"city_name", q("\xBC\xAD\xBF\xEF")},
                                                         {"toll_id", "2"},
                                                         {"toll_version", q("2307010")},
                                                         {"car_update", q("N")}}));
  EXPECT_EQ(codes(status()), (Codes{"80", "18"}));
  const auto filler = metersim::build_frame("05", 1, std::string(kNow));
  for (size_t i = 0; i < FleetWorker::kJobs; ++i) {
    ASSERT_TRUE(d_.fleet.post([](DispatchContext&, const uint8_t*, size_t) {}, filler.data(),
                              filler.size()));
  }
  ASSERT_TRUE(d_.fleet.full());
  for (uint8_t b : metersim::build_frame("80", seq_++, kNow + last_.seq + last_.code)) {
    ProcAPPMeter(d_, b);
  }
  d_.fleet.run_pending(d_);
  metersim::FrameParser parser;
  EXPECT_EQ(codes(parser.feed(line_.drain(std::chrono::milliseconds(30)))), Codes{"24"})
      << "the acknowledgement of the fare table was acted on";
  EXPECT_EQ(fleet_.requests(testbed::FleetServer::kTollPath).size(), 1u);
}

}  // namespace
}  // namespace appmeter
