/*
 * Unit tests for the bandwidth package's helpers and fixed texts: Summary totals and statistics,
 * bandwidth formatting, PoP extraction from response headers, test URL building, JSON keys and
 * round trips, engine names and the tester factory, and the messages of unsupported tests and
 * shared errors. Each test builds its values directly and compares them with literal expectations.
 * The R helper makes a one-connection download Result, so that only bandwidth, bytes and duration
 * vary between cases.
 */
#include "sensor/pkg/bandwidth/bandwidth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensor/pkg/bandwidth/testers.h"

namespace vyn::bandwidth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Only the fields that Summary aggregates are set. BytesAttempted stays 0, which the expected JSON
// text below relies on.
Result R(double bps, std::int64_t bytes = 0, Duration d = {}) {
  Result r;
  r.Direction = "download";
  r.Connections = 1;
  r.BytesTransferred = bytes;
  r.TestDuration = d;
  r.Bandwidth = bps;
  return r;
}

// Bytes add to 100+50+25 = 175 and times to 1s+2s+0.5s = 3500ms. AvgBandwidth is the mean of the
// bandwidths, (30+10+20)/3 = 20, not total bits over total time (175*8/3.5 = 400).
TEST(Summary, AddKeepsTotalsAndExtremes) {
  Summary s;
  s.Add(R(30, 100, seconds(1)));
  s.Add(R(10, 50, seconds(2)));
  s.Add(R(20, 25, milliseconds(500)));
  EXPECT_EQ(s.TestCount, 3);
  EXPECT_EQ(s.TotalBytes, 175);
  EXPECT_EQ(s.TotalTime, milliseconds(3500));
  EXPECT_EQ(s.MaxBandwidth, 30);
  EXPECT_EQ(s.MinBandwidth, 10);
  EXPECT_DOUBLE_EQ(s.AvgBandwidth, 20);
  // A first result of 0 is a real minimum, not "unset".
  Summary z;
  z.Add(R(0));
  z.Add(R(5));
  EXPECT_EQ(z.MinBandwidth, 0);
  EXPECT_EQ(z.MaxBandwidth, 5);
}

// The cases cover empty input (both statistics 0) and a single value. They also cover an even
// count, whose median is the mean of 20e6 and 30e6. Unsorted input must be sorted before indexing.
// Percentile picks an entry without interpolating: for {1..5}, p75 takes index floor(0.75*4) = 3,
// giving 4.
TEST(Summary, MedianAndPercentile) {
  struct Case {
    std::vector<double> bw;
    double median, p75;
  } cases[] = {
      {{}, 0, 0},
      {{7}, 7, 7},
      {{40e6, 10e6, 30e6, 20e6}, 25e6, 30e6},  // p75 index floor(0.75 * 3) = 2
      {{5, 1, 3}, 3, 3},                       // index floor(0.75 * 2) = 1
      {{1, 2, 3, 4, 5}, 3, 4},
  };
  // Each case gets a fresh Summary, and a failure prints the input list.
  for (const auto& c : cases) {
    Summary s;
    for (double b : c.bw) s.Add(R(b));
    EXPECT_DOUBLE_EQ(s.Median(), c.median) << ::testing::PrintToString(c.bw);
    EXPECT_DOUBLE_EQ(s.Percentile(75), c.p75) << ::testing::PrintToString(c.bw);
  }
  // The extremes map to the first and last sorted entries: index 0, and floor(1.0*3) = 3.
  Summary s;
  for (double b : {4.0, 1.0, 3.0, 2.0}) s.Add(R(b));
  EXPECT_EQ(s.Percentile(0), 1);
  EXPECT_EQ(s.Percentile(100), 4);
}

// The unit is chosen by thresholds at 1000, 1e6 and 1e9 before rounding. So 999'999 stays in Kbps
// yet prints as "1000.00", and 999.994 rounds down to two decimals. Gbps is the largest unit, so
// 2.5e12 prints 2500.00.
TEST(FormatBandwidth, Units) {
  struct Case {
    double bps;
    std::string text;
  } cases[] = {
      {0, "0.00 bps"},    {999.994, "999.99 bps"},    {1000, "1.00 Kbps"}, {999'999, "1000.00 Kbps"},
      {1e6, "1.00 Mbps"}, {123.456e6, "123.46 Mbps"}, {1e9, "1.00 Gbps"},  {2.5e12, "2500.00 Gbps"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBandwidth(c.bps), c.text) << c.bps;
}

// The cases show that values are trimmed, that a blank X-Vyn-Server-PoP falls through, and that
// header names match regardless of case. A Cf-Ray with an empty or missing suffix falls through to
// X-Served-By or to "". Only the last comma-separated X-Served-By element is used.
TEST(ServerPoP, HeaderPrecedence) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string pop;
  } cases[] = {
      {{}, ""},
      {{{"X-Vyn-Server-PoP", "  AMS  "}, {"Cf-Meta-Colo", "LHR"}}, "AMS"},
      {{{"X-Vyn-Server-PoP", "   "}, {"cf-meta-colo", " FRA "}}, "FRA"},
      {{{"Cf-Ray", "8a1b2c3d4e5f-SJC"}}, "SJC"},
      {{{"Cf-Ray", "8a1b2c3d4e5f-"}, {"X-Served-By", "cache-nrt1-NRT"}}, "NRT"},
      {{{"Cf-Ray", "8a1b2c3d4e5f"}}, ""},
      {{{"X-Served-By", "cache-fra1-FRA, cache-lhr7345-LHR"}}, "LHR"},
      {{{"X-Served-By", "cache-lhr7345-LHR, "}}, ""},  // the last element is empty
      // Other node names are kept whole.
      {{{"X-Served-By", "cache-ab-"}}, "cache-ab-"},  // nothing after the dash
      {{{"X-Served-By", "cache-abc"}}, "cache-abc"},  // the only dash is at position 5
      {{{"X-Served-By", " edge-lhr7345-LHR "}}, "edge-lhr7345-LHR"},
  };
  // Headers are added in the order listed, so the precedence tested comes from the header names,
  // not their order.
  for (const auto& c : cases) {
    httpclient::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    EXPECT_EQ(ServerPoPFromHeader(h), c.pop) << ::testing::PrintToString(c.headers);
  }
}

// Without a trailing slash the path is appended directly, and a byte count of 0 still appears in
// the query.
TEST(BuildTestURL, DropsOneTrailingSlash) {
  EXPECT_EQ(BuildTestURL("https://s.test", kDownload, 10), "https://s.test/__down?bytes=10");
  EXPECT_EQ(BuildTestURL("https://s.test/", kDownload, 10), "https://s.test/__down?bytes=10");
  // Exactly one: a doubled slash keeps the other.
  EXPECT_EQ(BuildTestURL("https://s.test/base//", kUpload, 0), "https://s.test/base//__up?bytes=0");
}

// The expected dump pins the key order, durations as integer nanoseconds, times as Unix
// milliseconds and bandwidths as floating-point numbers. server_pop is absent here because
// ServerPoP is still empty.
TEST(Json, KeysAndOmissions) {
  Summary s;
  s.Add(R(8e6, 1'000'000, seconds(1)));
  s.ReportedBandwidth = 8e6;
  s.StartTime = WallTime(milliseconds(1'700'000'000'123));
  s.EndTime = WallTime(milliseconds(1'700'000'001'456));
  auto j = ToJson(s);
  EXPECT_EQ(j.dump(),
            R"({"results":[{"direction":"download","connections":1,"bytes_attempted":0,"bytes_transferred":1000000,)"
            R"("bytes_ignored_slow_start":0,"test_duration":1000000000,"bandwidth":8000000.0}],"total_bytes":1000000,)"
            R"("total_time":1000000000,"max_bandwidth":8000000.0,"min_bandwidth":8000000.0,"avg_bandwidth":8000000.0,)"
            R"("reported_bandwidth":8000000.0,"test_count":1,"start_time":1700000000123,"end_time":1700000001456})");
  // ServerPoP is set only after the dump, so the round trip also checks that server_pop is written
  // and read back.
  s.ServerPoP = "AMS";
  auto back = SummaryFromJson(ToJson(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Results, s.Results);
  EXPECT_EQ(back->ServerPoP, "AMS");
  EXPECT_EQ(back->StartTime, s.StartTime);

  // Only Upload is set, so the absent download summary and the empty error must both be left out,
  // while the nested upload summary keeps its PoP.
  Report r;
  r.SessionID = "s";
  r.Engine = "wave";
  r.Upload = std::make_shared<Summary>(s);
  auto rj = ToJson(r);
  EXPECT_FALSE(rj.contains("download_summary"));
  EXPECT_FALSE(rj.contains("error"));
  EXPECT_EQ(rj["upload_summary"]["server_pop"], "AMS");
  r.Error = "test canceled due to new event";
  EXPECT_EQ(ToJson(r)["error"], "test canceled due to new event");
}

// Each name parses to its enum, and EngineName maps it back. Parsing is case-sensitive, so "Wave"
// fails and the message quotes the input. The factory rejects number 7 and builds a tester for
// 0..3, including iperf, whose tests fail only when run.
TEST(Engines, NamesAndFactory) {
  for (auto [name, e] : std::vector<std::pair<std::string, SpeedEngine>>{{"vyn", SpeedEngine::kVyn},
                                                                         {"iperf", SpeedEngine::kIPerf},
                                                                         {"wave", SpeedEngine::kWave},
                                                                         {"tr471", SpeedEngine::kTR471}}) {
    auto parsed = ParseSpeedEngine(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(*parsed, e);
    EXPECT_EQ(EngineName(e), name);
  }
  EXPECT_EQ(ParseSpeedEngine("Wave").error().Message(), "unsupported speed test engine: Wave");
  auto bad = NewBandwidthTester(7, "https://127.0.0.1:1", 1, 1, 0, seconds(1), 0, false, nullptr, false, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported speed test engine: 7");
  for (int e = 0; e <= 3; ++e) {
    EXPECT_TRUE(
        NewBandwidthTester(e, "https://127.0.0.1:1", 1, 1, 0, seconds(1), 0, false, nullptr, false, "").has_value())
        << e;
  }
}

// The engines that cannot run a kind of test say so, with fixed texts.
TEST(Engines, UnsupportedTestTexts) {
  Config c;
  c.ServerURL = "127.0.0.1:24601";
  IPerfBandwidthTester iperf(c);
  TR471BandwidthTester tr471(c);
  // called records whether a failing iperf test still invokes the progress callback; the final
  // check requires that none does.
  bool called = false;
  iperf.WithProgressCallback([&](const Result&) { called = true; });
  const Context ctx = Context::Background();
  // The measurements run while the array is built, in the listed order. Basic tests name their
  // direction and engine, while iperf's peak tests share one build message.
  struct Case {
    vyn::Result<Summary> got;
    std::string text;
  } cases[] = {
      {iperf.MeasureBasicDownload(ctx), "basic download is not supported with iperf"},
      {iperf.MeasureBasicUpload(ctx), "basic upload is not supported with iperf"},
      {iperf.MeasurePeakDownload(ctx), "iperf is not supported in this build"},
      {iperf.MeasurePeakUpload(ctx), "iperf is not supported in this build"},
      {tr471.MeasureBasicDownload(ctx), "basic download is not supported with tr471"},
      {tr471.MeasureBasicUpload(ctx), "basic upload is not supported with tr471"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.text;
    EXPECT_EQ(c.got.error().Message(), c.text);
  }
  EXPECT_FALSE(called);
}

// The shared error values must carry exactly the messages documented in the header.
TEST(Engines, ErrorTexts) {
  EXPECT_EQ(ErrBandwidthTestTimedOut().Message(), "bandwidth test timed out or was canceled");
  EXPECT_EQ(ErrUploadAttemptTimedOut().Message(), "upload attempt timed out");
  EXPECT_EQ(ErrConnectionResetSlowUpload().Message(), "connection reset by peer, possibly due to a too-slow upload");
}

}  // namespace
}  // namespace vyn::bandwidth
