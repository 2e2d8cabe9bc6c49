#include "sensor/pkg/udpst/sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "sensor/pkg/udpst/timeutil.h"

namespace vyn::udpst {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Written {
  LoadHdr hdr;
  std::uint16_t size;
};

// Captures datagrams; can be told to fail.
class FakeWriter : public DatagramWriter {
 public:
  explicit FakeWriter(std::shared_ptr<std::vector<Written>> out) : out_(std::move(out)) {}
  Status Write(std::span<const LoadHdrBytes> headers, std::span<const std::uint16_t> sizes) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(*fail_);
    for (std::size_t i = 0; i < headers.size(); ++i) {
      auto h = DecodeLoad(headers[i]);
      EXPECT_TRUE(h) << "header " << i << " is not an acceptable load header";
      if (h) out_->push_back({*h, sizes[i]});
    }
    return Ok();
  }
  void FailWith(Error e) {
    std::lock_guard lock(mu_);
    fail_ = e;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::vector<Written>> out_;
  std::optional<Error> fail_;
};

TEST(SenderTest, PayloadSizes) {
  struct Case {
    std::uint32_t configured;
    bool ipv6;
    double draw;
    std::uint32_t want;
  };
  const Case cases[] = {
      {1000, false, 0, 1000},
      {1000, true, 0, 980},  // rates assume IPv4 headers
      {51, true, 0, 51},
      {52, true, 0, 32},
      {20, false, 0, 20},  // too small to send; the caller skips it
      {kRandomSizeBit | 1472, false, 0.0, 52},
      {kRandomSizeBit | 1472, false, 0.9999999, 1472},
      {kRandomSizeBit | 1472, true, 0.0, 32},
      {kRandomSizeBit | 1472, true, 0.9999999, 1452},
      {kRandomSizeBit | 40, false, 0.5, 40},  // at or below the lower bound: fixed
  };
  for (const auto& c : cases) {
    FixedRandom rnd({c.draw});
    EXPECT_EQ(PayloadSize(c.configured, c.ipv6, rnd), c.want) << std::hex << c.configured << " v6=" << c.ipv6;
  }
  SeededRandom rnd(7);
  std::uint32_t lo = ~0u, hi = 0;
  for (int i = 0; i < 20000; ++i) {
    auto s = PayloadSize(kRandomSizeBit | 1472, true, rnd);
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  EXPECT_GE(lo, 32u);
  EXPECT_LE(hi, 1452u);
  EXPECT_LT(lo, 100u);
  EXPECT_GT(hi, 1400u);
}

TEST(SenderTest, SanitizeRate) {
  SendingRate in{1'000'001, kRandomSizeBit | 8973, 101, 1'000'000, kRandomSizeBit | 8972, 100, 9000};
  SendingRate want{0, 0, 0, 1'000'000, kRandomSizeBit | 8972, 100, 0};
  EXPECT_EQ(SanitizeRate(in), want);
}

TEST(SenderTest, StatusSequenceErrors) {
  SenderState st;
  struct Step {
    std::uint32_t seq;
    std::uint16_t err;
    std::uint32_t highest;
  };
  const Step steps[] = {
      {1, 0, 1},
      {2, 0, 2},
      {5, 2, 5},  // two statuses missing
      {5, 0xFFFF, 5},
      {3, 0xFFFF, 5},  // repeated, older
      {70'006, 0xFFFF, 70'006},
      {70'007, 0, 70'007},  // a huge gap saturates
  };
  SteadyTime t{};
  for (const auto& s : steps) {
    StatusPdu p;
    p.SpduSeqNo = s.seq;
    p.SpduTimeSec = s.seq * 10;
    p.SR = {1000, 1000, 1, 0, 0, 0, 0};
    t += milliseconds(50);
    st.OnStatus(p, t);
    EXPECT_EQ(st.spduSeqErr, s.err) << s.seq;
    EXPECT_EQ(st.spduSeqNo, s.highest) << s.seq;
    EXPECT_EQ(st.spduTimeSec, s.seq * 10);
    EXPECT_EQ(st.pduRxTime, t);
  }
  EXPECT_EQ(st.sr, (SendingRate{1000, 1000, 1, 0, 0, 0, 0}));

  // A stop status does not change the rate; its code sticks.
  StatusPdu stop;
  stop.SpduSeqNo = 70'008;
  stop.TestAction = 1;
  st.OnStatus(stop, t);
  EXPECT_EQ(st.testAction, 1);
  EXPECT_EQ(st.sr.TxInterval1, 1000u);
  // A new rate is sanitised.
  StatusPdu next;
  next.SpduSeqNo = 70'009;
  next.SR = {2'000'000, 500, 200, 0, 0, 0, 0};
  st.OnStatus(next, t);
  EXPECT_EQ(st.sr, (SendingRate{0, 500, 0, 0, 0, 0, 0}));
}

class SenderStepTest : public ::testing::Test {
 protected:
  void Make(SendingRate sr, bool ipv6 = false, double draw = 0.0) {
    st_ = std::make_shared<SenderState>();
    st_->sr = sr;
    st_->pduRxTime = t0_;
    auto w = std::make_unique<FakeWriter>(out_);
    writer_ = w.get();
    sender_ = std::make_unique<Sender>(st_, std::move(w), ipv6, std::make_shared<FixedRandom>(std::vector{draw}));
  }
  Sender::Step At(Duration d) { return sender_->Run(t0_ + d, w0_ + d); }

  SteadyTime t0_ = SteadyTime(std::chrono::hours(2));
  WallTime w0_ = WallTime(std::chrono::seconds(1767225600));
  std::shared_ptr<std::vector<Written>> out_ = std::make_shared<std::vector<Written>>();
  std::shared_ptr<SenderState> st_;
  FakeWriter* writer_ = nullptr;
  std::unique_ptr<Sender> sender_;
};

TEST_F(SenderStepTest, PacingCatchUpAndStall) {
  Make({1000, 1000, 2, 0, 0, 0, 0}, false, 0.5);
  sender_->Start(t0_);  // first due 5 + 22.5 ms ahead
  auto first = t0_ + microseconds(27'500);
  EXPECT_EQ(At(milliseconds(10)).next, first);
  EXPECT_TRUE(out_->empty());

  auto r = At(microseconds(27'500));
  EXPECT_EQ(out_->size(), 2u);
  EXPECT_EQ(r.next, first + milliseconds(1));

  // 3.2 ms late: inside the catch-up window, the missed bursts go out now.
  r = At(microseconds(28'500 + 3'200));
  EXPECT_EQ(out_->size(), 2u + 4 * 2);
  EXPECT_EQ(r.next, first + milliseconds(5));

  // 20 ms late: one burst, and the schedule restarts from now.
  r = At(microseconds(32'500 + 20'000));
  EXPECT_EQ(out_->size(), 10u + 2);
  EXPECT_EQ(r.next, t0_ + microseconds(53'500));

  for (std::size_t i = 0; i < out_->size(); ++i) {
    EXPECT_EQ((*out_)[i].hdr.SeqNo, i + 1) << "sequence numbers run on without gaps";
    EXPECT_EQ((*out_)[i].size, 1000);
    EXPECT_EQ((*out_)[i].hdr.PayloadSize, 1000);
  }
}

TEST_F(SenderStepTest, SecondStreamCarriesTheAddOn) {
  Make({0, 0, 0, 10'000, 1200, 3, 300});
  sender_->Start(t0_);
  At(milliseconds(50));  // due
  ASSERT_EQ(out_->size(), 4u);
  EXPECT_EQ((*out_)[0].size, 1200);
  EXPECT_EQ((*out_)[2].size, 1200);
  EXPECT_EQ((*out_)[3].size, 300);
  // An add-on below the header size is not sent.
  st_->sr.UDPAddon2 = 20;
  At(milliseconds(60));
  EXPECT_EQ(out_->size(), 7u);
}

TEST_F(SenderStepTest, StreamsStartedLaterAreScheduledOneIntervalAhead) {
  Make({0, 0, 0, 0, 0, 0, 0});
  sender_->Start(t0_);
  EXPECT_FALSE(At(milliseconds(1)).next) << "both streams off";
  st_->sr = {2000, 500, 1, 0, 0, 0, 0};
  EXPECT_EQ(At(milliseconds(2)).next, t0_ + milliseconds(4));
  EXPECT_TRUE(out_->empty());
}

TEST_F(SenderStepTest, TooShortAnIntervalIsRaisedToTheFloor) {
  Make({1, 1000, 1, 0, 0, 0, 0});
  sender_->Start(t0_);
  At(milliseconds(5));  // due at 5 ms (draw 0)
  At(milliseconds(10));
  // 4.9 ms late at 100 µs: 50 bursts, not 4,900.
  EXPECT_EQ(out_->size(), 1u + 50);
}

TEST_F(SenderStepTest, HeaderEchoesTheStatusState) {
  Make({1000, 1000, 1, 0, 0, 0, 0});
  st_->spduSeqErr = 3;
  st_->spduTimeSec = 0xAABBCCDD;
  st_->spduTimeNsec = 123;
  sender_->Start(t0_);
  At(microseconds(5'400));  // 5.4 ms after the last status
  ASSERT_EQ(out_->size(), 1u);
  const LoadHdr& h = (*out_)[0].hdr;
  EXPECT_EQ(h.SpduSeqErr, 3);
  EXPECT_EQ(h.SpduTimeSec, 0xAABBCCDDu);
  EXPECT_EQ(h.SpduTimeNsec, 123u);
  EXPECT_EQ(h.StatusRespDelay, 5);
  EXPECT_EQ(h.RxStopped, 0);
  WireStamp sent = ToWire(w0_ + microseconds(5'400));
  EXPECT_EQ(h.SendTimeSec, sent.sec);
  EXPECT_EQ(h.SendTimeNsec, sent.nsec);
  EXPECT_EQ(h.CheckSum, 0);

  // No status for a second: receive-stopped, no response delay.
  At(milliseconds(1006));
  const LoadHdr& late = out_->back().hdr;
  EXPECT_EQ(late.RxStopped, 1);
  EXPECT_EQ(late.StatusRespDelay, 0);
}

TEST_F(SenderStepTest, StopCodeSendsOneFinalDatagram) {
  struct Case {
    SendingRate sr;
    std::uint16_t size;
  };
  const Case cases[] = {
      {{1000, 1400, 5, 0, 700, 1, 0}, 1400},
      {{1000, 0, 5, 0, 700, 1, 0}, 700},  // stream 1 has no size: stream 2's
      {{1000, 0, 5, 0, 0, 1, 0}, 32},     // neither: a bare header
  };
  for (const auto& c : cases) {
    out_->clear();
    Make(c.sr);
    sender_->Start(t0_);
    st_->testAction = 2;
    auto r = At(milliseconds(1));
    EXPECT_TRUE(r.finished);
    ASSERT_EQ(out_->size(), 1u);
    EXPECT_EQ((*out_)[0].hdr.TestAction, 2);
    EXPECT_EQ((*out_)[0].size, c.size);
    EXPECT_TRUE(sender_->Wait());
  }
}

TEST_F(SenderStepTest, CancelAndClosedSocket) {
  Make({1000, 1000, 1, 0, 0, 0, 0});
  sender_->Start(t0_);
  sender_->Cancel();
  EXPECT_TRUE(At(milliseconds(10)).finished);
  EXPECT_TRUE(out_->empty());
  EXPECT_TRUE(sender_->Wait());

  Make({1000, 1000, 1, 0, 0, 0, 0});
  sender_->Start(t0_);
  writer_->FailWith(ErrClosed());
  EXPECT_TRUE(At(milliseconds(10)).finished);
  auto res = sender_->Wait();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrClosed()));
}

// The loop on a fake clock: it wakes at least every millisecond, sends on
// schedule, and finishes senders that end.
TEST(SendLoopTest, PacesOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  auto out = std::make_shared<std::vector<Written>>();
  auto st = std::make_shared<SenderState>();
  st->sr = {2000, 800, 3, 0, 0, 0, 0};  // 3 datagrams every 2 ms
  st->pduRxTime = clock->SteadyNow();
  auto sender = std::make_shared<Sender>(st, std::make_unique<FakeWriter>(out), false,
                                         std::make_shared<FixedRandom>(std::vector{0.0}));
  SendLoop loop(clock);
  // The loop starts senders at its next round: 1 ms from now.
  ASSERT_TRUE(clock->AwaitTimers(1, std::chrono::seconds(5)));
  loop.Add(sender);
  // 105 ms in steps of 0.5 ms; each step waits for the loop to go back to
  // sleep, so each round sees the step's time.
  for (int i = 0; i < 210; ++i) {
    ASSERT_TRUE(clock->AwaitTimers(1, std::chrono::seconds(5)));
    clock->Advance(microseconds(500));
  }
  ASSERT_TRUE(clock->AwaitTimers(1, std::chrono::seconds(5)));
  // Started at 1 ms, first burst 5 ms later, then every 2 ms up to 105 ms.
  EXPECT_EQ(out->size(), 50u * 3);
  EXPECT_GE(loop.Rounds(), 105u) << "the loop wakes at least once a millisecond";

  {
    std::lock_guard lock(st->mu);
    st->testAction = 1;
  }
  clock->Advance(milliseconds(1));
  EXPECT_TRUE(sender->Wait());
  EXPECT_EQ(out->back().hdr.TestAction, 1);
  loop.Stop();
}

TEST(SendLoopTest, StoppingFailsSendersThatNeverFinished) {
  auto clock = std::make_shared<FakeClock>();
  auto st = std::make_shared<SenderState>();
  auto sender = std::make_shared<Sender>(st, std::make_unique<FakeWriter>(std::make_shared<std::vector<Written>>()),
                                         false, std::make_shared<FixedRandom>(std::vector{0.0}));
  SendLoop loop(clock);
  loop.Add(sender);
  loop.Stop();
  auto r = sender->Wait();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vyn::udpst
