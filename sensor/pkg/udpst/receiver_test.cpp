#include "sensor/pkg/udpst/receiver.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyn::udpst {
namespace {

using std::chrono::milliseconds;

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest()
      : r_({milliseconds(50), milliseconds(1000), milliseconds(1000)}, t0_,
           [this](const SubIntStats& s) { reports_.push_back(s); }) {}

  // A load sent `owd` before it arrives at t0 + at (server and client
  // clocks agree unless owd is negative).
  void Load(std::uint32_t seq, Duration at, std::uint16_t payload = 1000, Duration owd = milliseconds(10),
            std::uint8_t action = 0) {
    LoadHdr h;
    h.SeqNo = seq;
    h.PayloadSize = payload;
    h.TestAction = action;
    WireStamp sent = ToWire(w0_ + at - owd);
    h.SendTimeSec = sent.sec;
    h.SendTimeNsec = sent.nsec;
    h.SpduTimeSec = echo_.sec;
    h.SpduTimeNsec = echo_.nsec;
    h.StatusRespDelay = resp_delay_;
    r_.OnLoad(h, t0_ + at, w0_ + at);
  }
  std::optional<StatusPdu> Status(Duration at) {
    StatusPdu s;
    if (!r_.NextStatus(t0_ + at, w0_ + at, &s)) return std::nullopt;
    r_.AfterStatus(t0_ + at);
    return s;
  }

  SteadyTime t0_ = SteadyTime(std::chrono::hours(1));
  WallTime w0_ = WallTime(std::chrono::seconds(1767225600));
  WireStamp echo_{};
  std::uint16_t resp_delay_ = 0;
  std::vector<SubIntStats> reports_;
  Receiver r_;
};

TEST_F(ReceiverTest, LossReorderingAndDuplicates) {
  for (std::uint32_t seq : {1, 2, 4, 3, 3}) Load(seq, milliseconds(1));
  auto s = Status(milliseconds(50));
  ASSERT_TRUE(s);
  // The gap before 4 counted one loss; the late 3 took it back.
  EXPECT_EQ(s->SeqErrLoss, 0u);
  EXPECT_EQ(s->SeqErrOoo, 1u);
  EXPECT_EQ(s->SeqErrDup, 1u);
  EXPECT_EQ(s->TiRxDatagrams, 5u);
  EXPECT_EQ(s->TiRxBytes, 5000u);
  EXPECT_EQ(s->SpduSeqNo, 1u);
  EXPECT_EQ(s->TiDeltaTime, 50'000u);

  // A real gap stays counted; the period counters start over.
  Load(9, milliseconds(60));
  auto s2 = Status(milliseconds(100));
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->SeqErrLoss, 4u);
  EXPECT_EQ(s2->SeqErrOoo, 0u);
  EXPECT_EQ(s2->SeqErrDup, 0u);
  EXPECT_EQ(s2->TiRxDatagrams, 1u);
  EXPECT_EQ(s2->SpduSeqNo, 2u);
}

TEST_F(ReceiverTest, DuplicateDetectionRemembersThe32MostRecent) {
  for (std::uint32_t seq = 1; seq <= 40; ++seq) Load(seq, milliseconds(1));
  Load(8, milliseconds(2));   // 32 newer ones pushed it out: out of order
  Load(20, milliseconds(2));  // still remembered: duplicate
  auto s = Status(milliseconds(50));
  EXPECT_EQ(s->SeqErrOoo, 1u);
  EXPECT_EQ(s->SeqErrDup, 1u);
}

TEST_F(ReceiverTest, NoStatusBeforeTheFirstInOrderLoad) {
  EXPECT_FALSE(Status(milliseconds(50)));
  Load(0, milliseconds(60));  // sequence 0 is never in order
  EXPECT_FALSE(Status(milliseconds(100)));
  Load(1, milliseconds(110));
  EXPECT_TRUE(Status(milliseconds(150)));
}

TEST_F(ReceiverTest, StopCodeIsEchoedAndLaterLoadsIgnored) {
  Load(1, milliseconds(1));
  Status(milliseconds(50));  // starts the first sub-interval
  Load(2, milliseconds(60), 1000, milliseconds(10), 2);
  EXPECT_EQ(r_.StopCode(), 2);
  Load(3, milliseconds(70));
  Load(4, milliseconds(1200));
  auto s = Status(milliseconds(1200));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TestAction, 2);
  EXPECT_EQ(s->TiRxDatagrams, 0u) << "the stop load and those after it are not counted";
  EXPECT_TRUE(reports_.empty()) << "no sub-interval is reported once stopped";
}

TEST_F(ReceiverTest, StopCodeAllowsAStatusWithoutAnyLoad) {
  Load(1, milliseconds(1), 1000, milliseconds(10), 1);
  auto s = Status(milliseconds(2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TestAction, 1);
}

// The server's clock runs 100 ms ahead: one-way delays are negative, the
// minimum travels as two's complement and the variation stays >= 0.
TEST_F(ReceiverTest, NegativeOneWayDelay) {
  Load(1, milliseconds(0), 1000, milliseconds(-100));
  Load(2, milliseconds(10), 1000, milliseconds(-90));
  Load(3, milliseconds(20), 1000, milliseconds(-95));
  auto s = Status(milliseconds(50));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ClockDeltaMin, static_cast<std::uint32_t>(-100));
  EXPECT_EQ(s->DelayVarMin, 5u);
  EXPECT_EQ(s->DelayVarMax, 10u);
  EXPECT_EQ(s->DelayVarSum, 15u);
  EXPECT_EQ(s->DelayVarCnt, 2u);
  EXPECT_EQ(s->DelayMinUpd, 1);

  Load(4, milliseconds(60), 1000, milliseconds(-120));  // a new minimum
  auto s2 = Status(milliseconds(100));
  EXPECT_EQ(s2->ClockDeltaMin, static_cast<std::uint32_t>(-120));
  EXPECT_EQ(s2->DelayVarMin, 0u);
  EXPECT_EQ(s2->DelayMinUpd, 1);

  Load(5, milliseconds(110), 1000, milliseconds(-110));
  auto s3 = Status(milliseconds(150));
  EXPECT_EQ(s3->DelayVarMax, 10u);
  EXPECT_EQ(s3->DelayMinUpd, 0);
  EXPECT_EQ(s3->RttVarSample, 0xFFFFFFFFu) << "no echo, no round-trip sample";
}

TEST_F(ReceiverTest, RoundTripSamples) {
  struct Case {
    int elapsed_ms;
    int resp_delay_ms;
    std::uint32_t sample;
  };
  const Case cases[] = {
      {25, 5, 20},
      {25, 25, 0},
      {25, 26, 0},   // one over: rounding, counts as 0
      {25, 40, 25},  // far over: the delay is not trusted
  };
  for (const auto& c : cases) {
    Receiver r({milliseconds(50), milliseconds(1000), milliseconds(1000)}, t0_, nullptr);
    LoadHdr first;
    first.SeqNo = 1;
    r.OnLoad(first, t0_, w0_);
    StatusPdu st;
    ASSERT_TRUE(r.NextStatus(t0_ + milliseconds(50), w0_ + milliseconds(50), &st));
    LoadHdr h;
    h.SeqNo = 2;
    h.SpduTimeSec = st.SpduTimeSec;
    h.SpduTimeNsec = st.SpduTimeNsec;
    h.StatusRespDelay = static_cast<std::uint16_t>(c.resp_delay_ms);
    auto at = milliseconds(50 + c.elapsed_ms);
    r.OnLoad(h, t0_ + at, w0_ + at);
    ASSERT_TRUE(r.NextStatus(t0_ + at, w0_ + at, &st));
    EXPECT_EQ(st.RttMinimum, c.sample) << c.elapsed_ms << "/" << c.resp_delay_ms;
    EXPECT_EQ(st.RttVarSample, 0u);
  }
}

TEST_F(ReceiverTest, RoundTripVariationAgainstTheMinimum) {
  Load(1, milliseconds(0));
  auto s1 = Status(milliseconds(50));
  EXPECT_EQ(s1->RttMinimum, 0xFFFFFFFFu) << "not measured yet";
  echo_ = {s1->SpduTimeSec, s1->SpduTimeNsec};
  resp_delay_ = 5;
  Load(2, milliseconds(70));  // 20 ms after the status: sample 15
  auto s2 = Status(milliseconds(100));
  echo_ = {s2->SpduTimeSec, s2->SpduTimeNsec};
  Load(3, milliseconds(140));  // 40 ms: sample 35, 20 above the minimum
  Load(4, milliseconds(145));  // same echo: no new sample
  auto s3 = Status(milliseconds(150));
  EXPECT_EQ(s2->RttMinimum, 15u);
  EXPECT_EQ(s2->DelayMinUpd, 1);
  EXPECT_EQ(s3->RttMinimum, 15u);
  EXPECT_EQ(s3->RttVarSample, 20u);
  // Echo of a status sent after "now" (wall clock stepped back): ignored.
  echo_ = ToWire(w0_ + std::chrono::seconds(5));
  Load(5, milliseconds(160));
  auto s4 = Status(milliseconds(200));
  EXPECT_EQ(s4->RttVarSample, 0xFFFFFFFFu);
}

TEST_F(ReceiverTest, ReceiveStoppedFlag) {
  Load(1, milliseconds(0));
  EXPECT_EQ(Status(milliseconds(500))->RxStopped, 0);
  EXPECT_EQ(Status(milliseconds(1000))->RxStopped, 1);  // 1 s since the last load
  EXPECT_EQ(Status(milliseconds(1050))->RxStopped, 1);  // stays until load returns
  Load(2, milliseconds(1060));
  EXPECT_EQ(Status(milliseconds(1100))->RxStopped, 0);
}

TEST_F(ReceiverTest, SubIntervalBoundaries) {
  Load(1, milliseconds(0));
  Status(milliseconds(50));  // the first status opens sub-interval 1
  for (std::uint32_t k = 0; k < 10; ++k) Load(2 + k, milliseconds(60 + k), 500);
  // The boundary falls once a sub-interval is longer than 1000 - 50/2 ms.
  auto s = Status(milliseconds(1025));
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(s->SubIntSeqNo, 0u);
  Status(milliseconds(1026));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].RxDatagrams, 10u);
  EXPECT_EQ(reports_[0].RxBytes, 5000u);
  EXPECT_EQ(reports_[0].DeltaTime, 976'000u);
  EXPECT_EQ(reports_[0].AccumTime, 976u);
  EXPECT_EQ(reports_[0].SeqErrLoss, 0u);
  // The finished sub-interval travels in the next status.
  Load(12, milliseconds(1030));
  auto next = Status(milliseconds(1076));
  EXPECT_EQ(next->SubIntSeqNo, 1u);
  EXPECT_EQ(next->SisSav, reports_[0]);

  Status(milliseconds(2003));
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].RxDatagrams, 1u);
  EXPECT_EQ(reports_[1].DeltaTime, 977'000u);
  EXPECT_EQ(reports_[1].AccumTime, 976u + 977u);
}

}  // namespace
}  // namespace vyn::udpst
