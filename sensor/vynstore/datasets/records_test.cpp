/*
 * These tests check how records are encoded to JSON lines and decoded back, how dimension hashes
 * and keys are built, and how anonymized copies mask personal fields. Most tests build records
 * with SampleRecord or FullDimensions, encode them, and compare against fixed text. Some tests
 * instead parse the output with nlohmann ordered_json to inspect key order and presence.
 * GoldenLines compares against a fixture file and can rewrite it when VYN_UPDATE_GOLDEN is set.
 * The RecordDecoder test checks that equal dimensions decoded from many lines share one object.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "sensor/vynstore/datasets/records.h"
#include "sensor/vynstore/datasets/test_records.h"

namespace vyn::datasets {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_records::FullDimensions;
using testing_records::ReadLines;
using testing_records::SampleRecord;

// The checked-in fixture holds, per dataset type, the record built by
// SampleRecord with full dimensions, then the same type with empty
// dimensions and zero fields. Set VYN_UPDATE_GOLDEN=1 to rewrite it after a
// deliberate format change (and review the diff).
TEST(Records, GoldenLines) {
  // The directory comes from the VYN_DATASETS_TESTDATA macro, so the fixture is read and possibly
  // rewritten at that location.
  const std::string path = std::string(VYN_DATASETS_TESTDATA) + "/records.jsonl";
  std::vector<std::string> got;
  std::vector<DatasetType> types;
  // Two lines are pushed per type in kAllDatasetTypes order, so types[i] names the dataset of line
  // i. Adding a type shifts the whole fixture, which then has to be regenerated.
  for (DatasetType t : kAllDatasetTypes) {
    got.push_back(*SampleRecord(t)->Encode());
    types.push_back(t);
    auto empty = NewRecord(t);
    // The timestamp is pinned to a fixed value so the encoded empty record has a known, repeatable
    // timestamp.
    empty->Metadata().Timestamp = Time(std::chrono::milliseconds(1767225600000));
    got.push_back(*empty->Encode());
    types.push_back(t);
  }
  // The file is written before it is read back. With the variable set, the byte comparison below
  // passes trivially and only the round-trip checks still test anything.
  if (std::getenv("VYN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(path);
    for (const auto& l : got) out << l << "\n";
  }
  const auto want = ReadLines(path);
  // ASSERT stops the test on a size mismatch, before want[i] could be indexed past its end.
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << ToString(types[i]);
    // Decoding the line and encoding again gives the same bytes.
    auto back = DecodeRecord(types[i], want[i]);
    ASSERT_TRUE(back) << back.error().Message();
    // Re-encoding the decoded record must reproduce the fixture byte for byte. This covers both
    // field order and the omission rules.
    EXPECT_EQ(*(*back)->Encode(), want[i]);
    EXPECT_EQ((*back)->Type(), types[i]);
  }
}

TEST(Records, FieldOrderAndAlwaysWrittenFields) {
  auto r = SampleRecord(DatasetType::kResponsiveness);
  // ordered_json keeps keys in document order, whereas plain nlohmann::json sorts them. The
  // collected keys therefore show the encoder's actual order.
  auto j = nlohmann::ordered_json::parse(*r->Encode());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"vyn_id",
                                         "vyn_name",
                                         "device_name",
                                         "vyn_version",
                                         "utc_offset",
                                         "network_type",
                                         "network_name",
                                         "private_ip",
                                         "measure_endpoint",
                                         "country_code",
                                         "state",
                                         "city",
                                         "isp_name",
                                         "public_ip",
                                         "latitude",
                                         "longitude",
                                         "location_source",
                                         "network_state",
                                         "bssid",
                                         "mac_address",
                                         "measure_endpoint_name",
                                         "timestamp",
                                         "interval_ms",
                                         "dataset",
                                         "pingers",
                                         "lag_avg_us",
                                         "lag_count",
                                         "latency_avg_us",
                                         "latency_count",
                                         "latency_lost_count",
                                         "jitter_avg_us",
                                         "packet_loss_pct",
                                         "router_lag_avg_us",
                                         "router_lag_count",
                                         "router_latency_avg_us",
                                         "router_latency_count",
                                         "router_latency_lost_count",
                                         "router_jitter_avg_us",
                                         "router_packet_loss_pct"};
  EXPECT_EQ(keys, want);

  // The empty record still writes some dimension keys. vyn_id, utc_offset, network_type and
  // location_source are always present, and latitude and longitude appear as null. interval_ms,
  // network_name and network_state are omitted when empty.
  auto empty = NewRecord(DatasetType::kResponsiveness);
  auto e = nlohmann::ordered_json::parse(*empty->Encode());
  EXPECT_TRUE(e.contains("vyn_id") && e.contains("utc_offset") && e.contains("network_type") &&
              e.contains("location_source"));
  EXPECT_TRUE(e["latitude"].is_null() && e["longitude"].is_null());
  EXPECT_FALSE(e.contains("interval_ms") || e.contains("network_name") || e.contains("network_state"));

  // Without a dimensions reference there are no dimension fields at all.
  empty->SetDims(nullptr);
  EXPECT_EQ(*empty->Encode(),
            R"({"timestamp":0,"dataset":"responsiveness","latency_count":0,"latency_lost_count":0,)"
            R"("jitter_avg_us":0,"packet_loss_pct":0,"router_latency_count":0,"router_latency_lost_count":0,)"
            R"("router_jitter_avg_us":0,"router_packet_loss_pct":0})");
}

TEST(Records, DecodeIsTolerant) {
  // Any order, unknown keys ignored, null = absent.
  auto r = DecodeRecord(DatasetType::kScores,
                        R"({"measured_ms":1000,"whatever":{"deep":[1,2,{"x":null}]},"speed_age_ms":null,)"
                        R"("lag_count":3,"vyn_id":"abc","latitude":null,"timestamp":1767225600123,)"
                        R"("responsiveness_score":null,"score_version":"1.2.0","network_type":2})");
  ASSERT_TRUE(r) << r.error().Message();
  // The cast relies on DecodeRecord with kScores producing a ScoresRecord.
  const auto& s = static_cast<const ScoresRecord&>(**r);
  EXPECT_EQ(s.MeasuredMs, 1000u);
  EXPECT_EQ(s.LagCount, 3u);
  EXPECT_FALSE(s.SpeedAgeMs);
  EXPECT_FALSE(s.ResponsivenessScore);
  EXPECT_EQ(s.ScoreVersion, "1.2.0");
  EXPECT_EQ(s.Dims()->Device.VynID, "abc");
  // The integer network_type is mapped onto the enum during decoding.
  EXPECT_EQ(s.Dims()->Network.NetworkType, NetworkInterfaceType::kEthernet);
  EXPECT_EQ(s.Metadata().Timestamp, Time(std::chrono::milliseconds(1767225600123)));
  EXPECT_EQ(s.Metadata().Dataset, DatasetType::kScores);
  // Decoding fills Dataset from the requested type but leaves DatasetKey empty.
  EXPECT_TRUE(s.Metadata().DatasetKey.empty());
}

TEST(Records, DecodeErrors) {
  // Every failure message starts with the same prefix. Malformed JSON (empty text, an array, or a
  // truncated object) adds nothing more specific. A bad field value names the key: lag_count
  // rejects a string, -1, 1.5, and 4294967296, which is one past the uint32 maximum.
  struct Case {
    std::string json;
    std::string fragment;
  } cases[] = {
      {"", "failed to unmarshal record: "},
      {"[1,2]", "failed to unmarshal record: "},
      {R"({"lag_count":)", "failed to unmarshal record: "},
      {R"({"lag_count":"three"})", "invalid value for \"lag_count\""},
      {R"({"lag_count":-1})", "invalid value for \"lag_count\""},
      {R"({"lag_count":4294967296})", "invalid value for \"lag_count\""},
      {R"({"lag_count":1.5})", "invalid value for \"lag_count\""},
      {R"({"vyn_id":7})", "invalid value for \"vyn_id\""},
      {R"({"latitude":"north"})", "invalid value for \"latitude\""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord(DatasetType::kResponsiveness, c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r.error().Message(), StartsWith("failed to unmarshal record: ")) << c.json;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.fragment)) << c.json;
  }
  // This overload takes the dataset name as text; "latency" is not one of the names.
  auto unknown = DecodeRecord("latency", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unhandled dataset type: latency");
  auto made = NewRecordForDataset("bogus");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "unhandled dataset type: bogus");
  // Every name produced by ToString maps back to its own type. The new record comes with a
  // non-null dimensions object.
  for (DatasetType t : kAllDatasetTypes) {
    auto rec = NewRecordForDataset(ToString(t));
    ASSERT_TRUE(rec) << ToString(t);
    EXPECT_EQ((*rec)->Type(), t);
    ASSERT_TRUE((*rec)->Dims());
  }
}

TEST(Records, IntervalTextsAndKeys) {
  using namespace std::chrono;
  // fmtInterval uses the largest unit the interval reaches and rounds to the nearest whole count,
  // with halves rounding up. For example, 1500µs is below 1s and becomes 2ms. 1499ms is 1.499s and
  // becomes 1s. 59500ms is still below 1m, so it rounds to "60s" and is not promoted. 90 minutes
  // becomes 2h.
  struct Case {
    nanoseconds interval;
    std::string want;
  } cases[] = {
      {seconds(1), "1s"},           {seconds(60), "1m"},
      {minutes(30), "30m"},         {hours(1), "1h"},
      {minutes(90), "2h"},          {milliseconds(500), "500ms"},
      {microseconds(1500), "2ms"},  {milliseconds(1499), "1s"},
      {milliseconds(59500), "60s"}, {seconds(90), "2m"},
      {hours(24), "24h"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtInterval(c.interval), c.want) << c.interval.count();
  // A key is the dataset name, an underscore and the interval text. A zero interval uses "results"
  // instead of an interval text.
  EXPECT_EQ(DatasetKeyFor(DatasetType::kResponsiveness, seconds(1)), "responsiveness_1s");
  EXPECT_EQ(DatasetKeyFor(DatasetType::kScores, minutes(1)), "scores_1m");
  EXPECT_EQ(DatasetKeyFor(DatasetType::kSpeed, nanoseconds(0)), "speed_results");
  EXPECT_EQ(DatasetKeyFor(DatasetType::kWebResponsiveness, nanoseconds(0)), "web_responsiveness_results");
  // The interned view stays valid and unchanged after the source string is reassigned. Interning
  // equal text twice returns the same storage.
  std::string k = "digest_1s";
  auto a = InternDatasetKey(k);
  k = "changed";
  EXPECT_EQ(a, "digest_1s");
  EXPECT_EQ(a.data(), InternDatasetKey("digest_1s").data());
}

// Expected digests computed with Python's hashlib over the concatenated
// group bytes, e.g. for the empty network group
//   hashlib.md5(b"" + struct.pack("<i", 0)).hexdigest()
// and the dimension hash as md5 of the four hex texts (network, extra,
// location, utilization).
TEST(Dimensions, HashLayoutMatchesIndependentDigests) {
  Dimensions empty;
  EXPECT_EQ(empty.Hash(), "d86b04845828d570ff2c96a2c83c1414");
  EXPECT_EQ(empty.NetworkHash(), "f1d3ff8443297732862df21dc4e57262");

  auto full = FullDimensions();
  // network: b"HomeNet192.168.1.2https://127.0.0.1:7443" + pack("<i", 1)
  EXPECT_EQ(full->NetworkHash(), "df8b53be03b153efed872dc71c68c398");
  EXPECT_EQ(full->Hash(), "22bac6cf2879d18c20ecdbd6d54bcbc5");
  // Pins combineDimensionsKey's output for a base text and a list of parts, so any change in how
  // the parts are joined or hashed is caught.
  EXPECT_EQ(combineDimensionsKey("abc", {"def", "g"}), "7ac66c0f148de9519b8bd264312c4d64");
}

TEST(Dimensions, KeyIgnoresDeviceEndpointNameAndCoordinates) {
  auto base = FullDimensions();
  // Each mutation runs on a fresh clone, so base keeps its value and every check starts from the
  // same dimensions.
  auto changed = [&](auto&& mutate) {
    auto d = base->Clone();
    mutate(*d);
    return std::string(d->Hash());
  };
  const std::string h(base->Hash());
  // Device name, UTC offset, endpoint name and latitude leave the hash unchanged. Network name,
  // network state, BSSID and public IP each change it.
  EXPECT_EQ(changed([](Dimensions& d) { d.Device.DeviceName = "other"; }), h);
  EXPECT_EQ(changed([](Dimensions& d) { d.Device.UtcOffset = -300; }), h);
  EXPECT_EQ(changed([](Dimensions& d) { d.Extra.MeasureEndpointName = "x"; }), h);
  EXPECT_EQ(changed([](Dimensions& d) { d.Location.Latitude = 1.0; }), h);
  EXPECT_NE(changed([](Dimensions& d) { d.Network.NetworkName = "Other"; }), h);
  EXPECT_NE(changed([](Dimensions& d) { d.Utilization.NetworkState = NetworkState::kTop; }), h);
  EXPECT_NE(changed([](Dimensions& d) { d.Extra.BSSID = "x"; }), h);
  EXPECT_NE(changed([](Dimensions& d) { d.Location.PublicIP = "x"; }), h);

  // Equal compares every field, including the ones the hash leaves out.
  auto copy = base->Clone();
  // An equal hash therefore does not imply Equal; a record differing only in device name hashes
  // the same but compares unequal.
  EXPECT_TRUE(copy->Equal(*base));
  copy->Device.DeviceName = "other";
  EXPECT_FALSE(copy->Equal(*base));

  // Speed and web records add their server/engine and URL.
  auto s1 = std::make_shared<SpeedRecord>();
  s1->SetDims(base);
  s1->SpeedTestServer = "https://127.0.0.1:9000";
  auto s2 = std::make_shared<SpeedRecord>(*s1);
  s2->SpeedEngine = 0;
  // s1 has no engine while s2 has engine 0. The keys differ, so it is the presence of an engine
  // that matters, not a nonzero value.
  EXPECT_NE(s1->DimensionsKey(), s2->DimensionsKey()) << "engine 0 is still an engine";
  auto le = LittleEndian32(0);
  EXPECT_EQ(s2->DimensionsKey(),
            combineDimensionsKey(h, {"https://127.0.0.1:9000", std::string_view(le.data(), le.size())}));
  auto w = std::make_shared<WebRecord>();
  w->SetDims(base);
  w->WebURL = "https://127.0.0.1/x";
  // A web record's key is the dimension hash combined with the URL alone.
  EXPECT_EQ(w->DimensionsKey(), combineDimensionsKey(h, {"https://127.0.0.1/x"}));
}

TEST(Records, AnonymizeAndClone) {
  auto web = std::static_pointer_cast<const WebRecord>(SampleRecord(DatasetType::kWebResponsiveness));
  // Anonymize returns a mutable pointer. It is wrapped as RecordPtr before the cast to the
  // concrete type.
  auto masked = std::static_pointer_cast<const WebRecord>(RecordPtr(web->Anonymize()));
  EXPECT_EQ(masked->DNSResolver, "127.0.0.0");
  EXPECT_EQ(masked->DNSFailedResolvers, "127.0.0.0,::,");
  EXPECT_EQ(web->DNSFailedResolvers, "127.0.0.53,::1,resolver.invalid") << "receiver unchanged";
  const auto& md = *masked->Dims();
  // Masked names keep their first two and last two characters around "****". The ID itself is
  // copied unchanged.
  EXPECT_EQ(md.Device.VynName, "Ki****op");
  EXPECT_EQ(md.Device.VynID, web->Dims()->Device.VynID);
  EXPECT_EQ(md.Network.PrivateIP, "192.168.0.0");
  EXPECT_EQ(md.Location.PublicIP, "203.0.0.0");
  EXPECT_EQ(md.Extra.MACAddress, "02****01");
  // With both coordinates present, the masked copy keeps them as they are.
  EXPECT_DOUBLE_EQ(*md.Location.Latitude, 52.52);
  EXPECT_DOUBLE_EQ(*md.Location.Longitude, 13.41);
  // Calling Anonymize again on the same dimensions returns the very object the masked record
  // holds.
  EXPECT_EQ(web->Dims()->Anonymize().get(), masked->Dims().get()) << "masked copy is cached";

  auto aps = std::static_pointer_cast<const NearbyAPRecord>(SampleRecord(DatasetType::kNearbyAP));
  auto masked_aps = std::static_pointer_cast<const NearbyAPRecord>(RecordPtr(aps->Anonymize()));
  EXPECT_EQ(masked_aps->NearbyAPs[0].SSID, "Ne****t5");
  EXPECT_EQ(masked_aps->NearbyAPs[0].BSSID, "aa****02");
  EXPECT_EQ(aps->NearbyAPs[0].SSID, "Neighbour-Net5");

  auto clone = aps->Clone();
  // The clone has its own dimensions object but still compares Equal and encodes to identical
  // bytes.
  EXPECT_NE(clone->Dims().get(), aps->Dims().get());
  EXPECT_TRUE(clone->Equal(*aps));
  EXPECT_EQ(*clone->Encode(), *aps->Encode());

  // A single coordinate is not kept in the masked copy.
  auto half = FullDimensions()->Clone();
  half->Location.Longitude.reset();
  // With the longitude removed, the masked copy drops the latitude as well.
  EXPECT_FALSE(half->Anonymize()->Location.Latitude);
}

TEST(Records, MaskedMultiByteNamesStillEncode) {
  // "aéééé" is 9 bytes; the mask keeps bytes 1-2, cutting the first "é".
  auto d = FullDimensions()->Clone();
  d->Network.NetworkName = "a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  auto r = std::make_shared<ReliabilityRecord>();
  r->SetDims(DimensionsPtr(d)->Anonymize());
  // The mask keeps bytes 1–2, leaving a lone lead byte 0xC3 before "****".
  ASSERT_EQ(r->Dims()->Network.NetworkName, "a\xc3****\xc3\xa9");
  auto json = r->Encode();
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr("\"network_name\":\"a\\ufffd****\xc3\xa9\""));
  EXPECT_TRUE(nlohmann::json::accept(*json));
  EXPECT_TRUE(DecodeRecord(DatasetType::kReliability, *json));
}

TEST(RecordDecoder, InternsEqualDimensions) {
  std::vector<std::string> lines;
  auto a = SampleRecord(DatasetType::kResponsiveness);
  auto b_dims = FullDimensions()->Clone();
  b_dims->Network.NetworkName = "Other";
  auto b = a->Clone();
  b->SetDims(b_dims);
  // The lines alternate between a and b, so out[98] is a's last line and out[99] is b's.
  for (int i = 0; i < 50; ++i) {
    lines.push_back(*a->Encode());
    lines.push_back(*b->Encode());
  }
  RecordDecoder dec;
  std::vector<MutableRecordPtr> out;
  for (const auto& l : lines) {
    auto r = dec.Decode(DatasetType::kResponsiveness, l);
    ASSERT_TRUE(r);
    out.push_back(*r);
  }
  // 100 lines with two distinct dimension sets yield exactly two shared dimension objects.
  EXPECT_EQ(dec.DistinctDimensions(), 2u);
  EXPECT_EQ(out[0]->Dims().get(), out[98]->Dims().get());
  EXPECT_EQ(out[1]->Dims().get(), out[99]->Dims().get());
  EXPECT_NE(out[0]->Dims().get(), out[1]->Dims().get());
  EXPECT_EQ(out[1]->Dims()->Network.NetworkName, "Other");
  // Only differing in a field outside the hash still gets its own value.
  auto c = a->Clone();
  auto c_dims = FullDimensions()->Clone();
  c_dims->Device.VynVersion = "9.9.9";
  c->SetDims(c_dims);
  auto rc = dec.Decode(DatasetType::kResponsiveness, *c->Encode());
  ASSERT_TRUE(rc);
  EXPECT_EQ((*rc)->Dims()->Device.VynVersion, "9.9.9");
  // c's dimensions hash like a's, yet they get a third object and keep their own version. The
  // decoder therefore does not reuse dimensions on a hash match alone.
  EXPECT_EQ(dec.DistinctDimensions(), 3u);
}

}  // namespace
}  // namespace vyn::datasets
