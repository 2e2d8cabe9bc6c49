/*
 * Tests DimensionBuilder with a fake clock and a UTC offset read from the fixture's offset field,
 * so a test can change the offset between updates. Values are built with the Value and MapValue
 * helpers, which wrap a Comparable in a DiscreteValue at a chosen time. The cases cover which JSON
 * entries fill which fields and how utilization text maps to states. They also cover how geoip
 * coordinates are kept or replaced, when a new snapshot pointer is published, and how statuses and
 * speed failures stay outside the snapshot.
 */
#include "sensor/vynstore/datasets/dimension_builder.h"

#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"

namespace vyn::datasets {
namespace {

using types::Comparable;
using types::DiscreteValue;
using types::Json;

// The timestamp defaults to the epoch; only the speed-failure test depends on it.
DiscreteValue Value(std::string key, Comparable v, types::Time t = {}) {
  return DiscreteValue{std::move(key), t, std::make_shared<const Comparable>(std::move(v))};
}
DiscreteValue MapValue(std::string key, Json j) { return Value(std::move(key), Comparable::Map(std::move(j))); }

class BuilderTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::int32_t offset = 60;
  // The lambda reads offset through this, so assigning offset in a test changes what the next
  // Update stores.
  DimensionBuilder b{clock, [this](types::Time) { return offset; }};
};

TEST_F(BuilderTest, FieldRules) {
  b.Update(MapValue("vyn_info", {{"vyn_id", "id-1"}, {"vyn_name", "Desk"}}));
  // name is a number here, so DeviceName must come from full_name. total_mem_bytes is a signed
  // JSON integer, which exercises the non-negative integer path of Uint64Of, while
  // disk_total_bytes below is unsigned.
  b.Update(MapValue(
      "device_info",
      {{"name", 5}, {"full_name", "Full Name"}, {"version", "1.0"}, {"device_model", "M"}, {"total_mem_bytes", 1024}}));
  b.Update(MapValue("disk_info", {{"disk_total_bytes", 2048u}}));
  // The type "VPN" is lowered before matching and maps to kOther.
  b.Update(MapValue("network_interface", {{"type", "VPN"},
                                          {"name", "tun0"},
                                          {"mac_address", "02:00:00:00:00:09"},
                                          {"local_ip", "10.8.0.2"},
                                          {"driver", "tun"}}));
  b.Update(Value("public_ip", Comparable::Text("203.0.113.7")));
  b.Update(Value("wifi_bssid", Comparable::Text("aa:bb")));
  b.Update(Value("measure_endpoint", Comparable::Text("https://127.0.0.1:7443")));
  b.Update(Value("measure_endpoint_name", Comparable::Text("local")));
  auto d = b.Snapshot();
  EXPECT_EQ(d->Device.VynID, "id-1");
  EXPECT_EQ(d->Device.VynName, "Desk");
  EXPECT_EQ(d->Device.DeviceName, "Full Name") << "\"name\" is not a string";
  EXPECT_EQ(d->Device.VynVersion, "1.0");
  EXPECT_EQ(d->Device.UtcOffset, 60);
  EXPECT_EQ(d->Network.NetworkType, NetworkInterfaceType::kOther);
  EXPECT_EQ(d->Network.NetworkName, "tun0");
  EXPECT_EQ(d->Network.PrivateIP, "10.8.0.2");
  EXPECT_EQ(d->Network.MeasureEndpoint, "https://127.0.0.1:7443");
  EXPECT_EQ(d->Extra.MACAddress, "02:00:00:00:00:09");
  EXPECT_EQ(d->Extra.BSSID, "aa:bb");
  EXPECT_EQ(d->Extra.MeasureEndpointName, "local");
  EXPECT_EQ(d->Location.PublicIP, "203.0.113.7");
  auto hw = b.Hardware();
  EXPECT_EQ(hw.DeviceModel, "M");
  EXPECT_EQ(hw.TotalMemoryBytes, 1024u);
  EXPECT_EQ(hw.DiskTotalBytes, 2048u);
  EXPECT_EQ(hw.NICDriver, "tun");

  // Each update replaces its fields: a missing "version" clears it, a
  // numeric "type" leaves the network type alone.
  b.Update(MapValue("device_info", {{"name", "laptop"}}));
  // The previous device_info map had no device_model or version, so both are cleared. Here the
  // numeric type skips the type assignment, while mac_address, absent from this map, is cleared.
  b.Update(MapValue("network_interface", {{"type", 3}, {"name", "tun0"}}));
  d = b.Snapshot();
  EXPECT_EQ(d->Device.DeviceName, "laptop");
  EXPECT_EQ(d->Device.VynVersion, "");
  EXPECT_EQ(d->Network.NetworkType, NetworkInterfaceType::kOther);
  EXPECT_EQ(d->Extra.MACAddress, "");
  EXPECT_EQ(b.Hardware().DeviceModel, "");
}

// Each case overwrites the previous state. The final check relies on the last case having left
// kContent.
TEST_F(BuilderTest, UtilizationStates) {
  struct Case {
    Json value;
    NetworkState want;
  } cases[] = {
      {{{"type", "top"}, {"status", "download"}}, NetworkState::kTopDownload},
      {{{"status", "idle"}}, NetworkState::kIdle},
      {{{"type", "x"}, {"status", "idle"}}, NetworkState::kUnknown},
      {{{"type", "content"}, {"status", "upload"}}, NetworkState::kContentUpload},
      {{{"status", "top"}}, NetworkState::kTop},
      {{{"type", 5}, {"status", "content"}}, NetworkState::kContent},
  };
  // type "x" joined with "idle" gives "x.idle", which matches no entry and yields kUnknown. A
  // numeric type is ignored, so "content" is parsed alone.
  for (const auto& c : cases) {
    b.Update(MapValue("network_utilization_state", c.value));
    EXPECT_EQ(b.Snapshot()->Utilization.NetworkState, c.want) << c.value.dump();
  }
  // Without a text status nothing changes.
  b.Update(MapValue("network_utilization_state", {{"type", "top"}, {"status", 1}}));
  EXPECT_EQ(b.Snapshot()->Utilization.NetworkState, NetworkState::kContent);
}

// Checks that (0, 0) counts as no answer, while a single zero coordinate is a real value.
TEST_F(BuilderTest, GeoipCoordinates) {
  b.Update(MapValue("geoip", {{"country_code", "DE"}, {"latitude", 52.52}, {"longitude", 13.405}}));
  auto d = b.Snapshot();
  EXPECT_EQ(d->Location.LocationSource, LocationSource::kGeoIP);
  ASSERT_TRUE(d->Location.Latitude);
  EXPECT_DOUBLE_EQ(*d->Location.Latitude, 52.52);

  b.Update(MapValue("geoip", {{"country_code", "DE"}, {"latitude", 0.0}, {"longitude", 0.0}}));
  // Pointer equality shows nothing was published: country and source are unchanged, and the
  // coordinates were kept.
  EXPECT_EQ(b.Snapshot().get(), d.get()) << "(0, 0) keeps the coordinates and changes nothing";

  b.Update(MapValue("geoip", {{"country_code", "DE"}, {"latitude", 0.0}, {"longitude", 13.4}}));
  d = b.Snapshot();
  EXPECT_DOUBLE_EQ(*d->Location.Latitude, 0);
  EXPECT_DOUBLE_EQ(*d->Location.Longitude, 13.4);

  // A string latitude reads as 0 and the missing country_code clears the country, so this update
  // does publish.
  b.Update(MapValue("geoip", {{"latitude", "north"}, {"longitude", 13.4}}));
  d = b.Snapshot();
  EXPECT_DOUBLE_EQ(*d->Location.Latitude, 0) << "a non-number reads as 0";
  EXPECT_EQ(d->Location.CountryCode, "");
}

// Repeating a value, sending a key ApplyLocked ignores (internet_pinger) and sending a
// hardware-only key all leave the snapshot pointer unchanged.
TEST_F(BuilderTest, SnapshotsOnlyOnChange) {
  b.Update(Value("public_ip", Comparable::Text("203.0.113.7")));
  auto first = b.Snapshot();
  b.Update(Value("public_ip", Comparable::Text("203.0.113.7")));
  b.Update(Value("internet_pinger", Comparable::Map({{"0", "x"}})));
  b.Update(MapValue("disk_info", {{"disk_total_bytes", 1}}));
  EXPECT_EQ(b.Snapshot().get(), first.get());

  // A new UTC offset alone (daylight saving) publishes at the next update of
  // any key.
  offset = 120;
  // ApplyLocked ignores internet_pinger, so the new snapshot comes only from the offset changing
  // to 120. Older snapshots keep 60.
  b.Update(Value("internet_pinger", Comparable::Map({{"0", "y"}})));
  EXPECT_NE(b.Snapshot().get(), first.get());
  EXPECT_EQ(b.Snapshot()->Device.UtcOffset, 120);
  EXPECT_EQ(b.Snapshot()->Location.PublicIP, "203.0.113.7");
  EXPECT_EQ(first->Device.UtcOffset, 60) << "published snapshots never change";

  // A wrongly typed map key and a wrongly typed text key each log one warning and change nothing.
  // A null payload returns before any check.
  log::Capture log;
  b.Update(Value("geoip", Comparable::Text("DE")));
  b.Update(Value("public_ip", Comparable::Int(5)));
  EXPECT_EQ(log.Count("unexpected type for dimension"), 2u);
  EXPECT_EQ(log.AttrOf("unexpected type for dimension", "key"), "geoip");
  b.Update(DiscreteValue{"public_ip", {}, nullptr});
  EXPECT_EQ(b.Snapshot()->Location.PublicIP, "203.0.113.7");
}

// Lag and loss statuses are read back from their atomic slots; a non-text value resets a status to
// empty text.
TEST_F(BuilderTest, StatusesAndSpeedFailure) {
  EXPECT_EQ(b.InternetLagStatus(), "");
  auto before = b.Snapshot();
  b.Update(Value("internet_lag_status", Comparable::Text("laggy")));
  b.Update(Value("internet_loss_status", Comparable::Text("high")));
  EXPECT_EQ(b.InternetLagStatus(), "laggy");
  EXPECT_EQ(b.InternetLossStatus(), "high");
  b.Update(Value("internet_lag_status", Comparable::Int(1)));
  EXPECT_EQ(b.InternetLagStatus(), "");

  // Only a "failed" status stores its timestamp. "completed" at the same time leaves the zero
  // failure time, and neither touches the snapshot.
  const types::Time t1{std::chrono::seconds(100)};
  EXPECT_EQ(b.SpeedFailureTime(), types::Time{});
  b.Update(Value("upload_bandwidth_kbps_status", Comparable::Text("completed"), t1));
  EXPECT_EQ(b.SpeedFailureTime(), types::Time{});
  b.Update(Value("download_bandwidth_kbps_status", Comparable::Text("failed"), t1));
  EXPECT_EQ(b.SpeedFailureTime(), t1);
  EXPECT_EQ(b.Snapshot().get(), before.get()) << "statuses are not dimensions";
}

// Both the null-builder path and a default-constructed builder must yield dimensions equal to a
// default-constructed set.
TEST(DimensionBuilder, NullBuilderGivesEmptyDimensions) {
  auto d = SnapshotOf(nullptr);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Equal(Dimensions()));
  DimensionBuilder b;
  EXPECT_TRUE(b.Snapshot()->Equal(Dimensions()));
  // The real zone offset lies within a day.
  EXPECT_LE(std::abs(LocalUtcOffsetMinutes(std::chrono::system_clock::now())), 24 * 60);
}

}  // namespace
}  // namespace vyn::datasets
