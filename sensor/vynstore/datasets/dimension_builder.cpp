/*
 * Turns discrete key/value updates into immutable Dimensions snapshots, and also keeps the lag and
 * loss statuses and the last speed-test failure time. Update sends the two status keys and the two
 * bandwidth status keys to lock-free atomic slots without touching the snapshot. Every other key
 * goes under the exclusive lock through ApplyLocked, which edits the working copy and the hardware
 * info field by field. The UTC offset is recomputed on each such update. A new snapshot is
 * published only when ApplyLocked or the offset reports a change, so readers keep sharing one
 * pointer while nothing moves.
 */
#include "sensor/vynstore/datasets/dimension_builder.h"

#include <ctime>
#include <mutex>

#include "sensor/pkg/base/log.h"

namespace vyn::datasets {
namespace {

using types::Comparable;
using types::Json;

// A text entry of a map; anything but a string counts as empty.
std::string TextOf(const Json& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Unsigned JSON numbers pass through. A signed integer counts only when it is non-negative, so -1
// reads as 0 instead of wrapping to 2^64-1. Floats, strings and missing keys also give 0.
std::uint64_t Uint64Of(const Json& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Any JSON number, integer or float, converts to double. Missing or non-numeric entries give 0,
// which the geoip branch treats as no coordinate.
double NumberOf(const Json& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Writes the value only when it differs and reports whether it did. Callers OR these results into
// changed, so an update that repeats the current values publishes nothing.
template <class T>
bool Assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// Keys whose values must arrive as maps; ApplyLocked rejects any other kind for them with a
// warning.
bool IsMapKey(std::string_view key) {
  return key == "vyn_info" || key == "device_info" || key == "disk_info" || key == "network_interface" ||
         key == "geoip" || key == "network_utilization_state";
}

// Keys whose values must arrive as text; this type check is what guards the *value.AsText()
// dereferences in ApplyLocked.
bool IsTextKey(std::string_view key) {
  return key == "public_ip" || key == "wifi_bssid" || key == "measure_endpoint" || key == "measure_endpoint_name";
}

std::string_view KindName(const Comparable& v) { return types::JsonTypeName(v.Value()); }

}  // namespace

// tm_gmtoff is in seconds east of UTC, so dividing by 60 gives minutes: 7200 becomes 120 in a
// UTC+2 zone. A failed conversion reports 0.
std::int32_t LocalUtcOffsetMinutes(types::Time t) {
  // tzset re-reads the zone so a change of the system zone is noticed.
  tzset();
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff / 60);
}

// A null offset function falls back to the local zone. Every atomic slot starts non-null (empty
// dimensions, empty status texts), which is why Snapshot and the status getters can dereference
// without checks.
DimensionBuilder::DimensionBuilder(std::shared_ptr<Clock> clock, UtcOffsetFunc utc_offset)
    : clock_(std::move(clock)), utc_offset_(std::move(utc_offset)) {
  if (!utc_offset_) utc_offset_ = LocalUtcOffsetMinutes;
  snapshot_.store(std::make_shared<const Dimensions>());
  lag_status_.store(std::make_shared<const std::string>());
  loss_status_.store(std::make_shared<const std::string>());
}

HardwareInfo DimensionBuilder::Hardware() const {
  std::shared_lock lock(mu_);
  return hardware_;
}

// A value without a payload is ignored entirely and does not even refresh the offset. Status keys
// store their text, or empty text for a non-text value, as a new shared string, so concurrent
// readers never see a partial write. A bandwidth status records its timestamp only for "failed";
// other statuses leave the last failure time in place. Neither path locks or publishes.
void DimensionBuilder::Update(const types::DiscreteValue& v) {
  if (!v.Value) return;
  const Comparable& value = *v.Value;
  if (v.Key == "internet_lag_status" || v.Key == "internet_loss_status") {
    const std::string* text = value.AsText();
    auto s = std::make_shared<const std::string>(text ? *text : "");
    (v.Key == "internet_lag_status" ? lag_status_ : loss_status_).store(std::move(s));
    return;
  }
  if (v.Key == "download_bandwidth_kbps_status" || v.Key == "upload_bandwidth_kbps_status") {
    const std::string* text = value.AsText();
    if (text && *text == "failed") speed_failure_.store(v.Timestamp.time_since_epoch().count());
    return;
  }

  std::unique_lock lock(mu_);
  bool changed = ApplyLocked(v.Key, value);
  // The offset is checked on every dimension update, so a daylight-saving shift surfaces at the
  // next update of any key, even a key that ApplyLocked ignores.
  changed |= Assign(working_.Device.UtcOffset, utc_offset_(clock_->Now()));
  if (changed) PublishLocked();
}

// Type checks come first, so a wrongly typed value changes nothing and returns false. Map keys
// overwrite every field they own on each update: a missing entry becomes empty text or 0 instead
// of keeping the old value. Hardware fields are written directly and never set changed, because
// they are not part of the snapshot. Unknown keys fall through and return false.
bool DimensionBuilder::ApplyLocked(const std::string& key, const Comparable& value) {
  if (IsMapKey(key) && value.kind() != Comparable::Kind::kMap) {
    log::Warn("unexpected type for dimension", {{"key", key}, {"type", KindName(value)}});
    return false;
  }
  if (IsTextKey(key) && value.kind() != Comparable::Kind::kText) {
    log::Warn("unexpected type for dimension", {{"key", key}, {"type", KindName(value)}});
    return false;
  }
  const Json& m = value.Value();
  Dimensions& d = working_;
  bool changed = false;

  if (key == "vyn_info") {
    changed |= Assign(d.Device.VynID, TextOf(m, "vyn_id"));
    changed |= Assign(d.Device.VynName, TextOf(m, "vyn_name"));
  } else if (key == "device_info") {
    // A string "name" wins; otherwise "full_name" is used. For example, name 5 with full_name
    // "Full Name" yields "Full Name".
    auto name = m.find("name");
    changed |= Assign(d.Device.DeviceName,
                      name != m.end() && name->is_string() ? name->get<std::string>() : TextOf(m, "full_name"));
    changed |= Assign(d.Device.VynVersion, TextOf(m, "version"));
    hardware_.DeviceModel = TextOf(m, "device_model");
    hardware_.CPUModel = TextOf(m, "cpu_model");
    hardware_.TotalMemoryBytes = Uint64Of(m, "total_mem_bytes");
  } else if (key == "disk_info") {
    hardware_.DiskTotalBytes = Uint64Of(m, "disk_total_bytes");
  } else if (key == "network_interface") {
    // A non-string type leaves the network type as it was. The other fields here are cleared when
    // they are absent.
    auto type = m.find("type");
    if (type != m.end() && type->is_string()) {
      changed |= Assign(d.Network.NetworkType, NewNetworkInterfaceType(type->get<std::string>()));
    }
    changed |= Assign(d.Network.NetworkName, TextOf(m, "name"));
    changed |= Assign(d.Extra.MACAddress, TextOf(m, "mac_address"));
    changed |= Assign(d.Network.PrivateIP, TextOf(m, "local_ip"));
    hardware_.NICDriver = TextOf(m, "driver");
    hardware_.NICModelName = TextOf(m, "model_name");
    hardware_.NICModelID = TextOf(m, "model_id");
  } else if (key == "geoip") {
    changed |= Assign(d.Location.CountryCode, TextOf(m, "country_code"));
    changed |= Assign(d.Location.State, TextOf(m, "state"));
    changed |= Assign(d.Location.City, TextOf(m, "city"));
    changed |= Assign(d.Location.ISPName, TextOf(m, "isp_name"));
    const double lat = NumberOf(m, "latitude");
    const double lon = NumberOf(m, "longitude");
    // A (0, 0) answer means "no coordinates": keep the ones we have.
    if (lat != 0 || lon != 0) {
      // Both coordinates are replaced together, but only if the pair is absent or either value
      // differs. For example, (0, 13.4) is accepted because only one of them is zero.
      const bool have_pair = d.Location.Latitude && d.Location.Longitude;
      if (!have_pair || *d.Location.Latitude != lat || *d.Location.Longitude != lon) {
        d.Location.Latitude = lat;
        d.Location.Longitude = lon;
        changed = true;
      }
    }
    // Any geoip map marks the source as geoip, even when it carried no coordinates.
    changed |= Assign(d.Location.LocationSource, LocationSource::kGeoIP);
  } else if (key == "public_ip") {
    changed |= Assign(d.Location.PublicIP, *value.AsText());
  } else if (key == "wifi_bssid") {
    changed |= Assign(d.Extra.BSSID, *value.AsText());
  } else if (key == "measure_endpoint") {
    changed |= Assign(d.Network.MeasureEndpoint, *value.AsText());
  } else if (key == "measure_endpoint_name") {
    changed |= Assign(d.Extra.MeasureEndpointName, *value.AsText());
  } else if (key == "network_utilization_state") {
    // The status alone names the state. With a text type it becomes "type.status": type "top" and
    // status "download" give "top.download". A non-text status leaves the state unchanged.
    auto status = m.find("status");
    if (status != m.end() && status->is_string()) {
      auto type = m.find("type");
      std::string text = status->get<std::string>();
      if (type != m.end() && type->is_string()) text = type->get<std::string>() + "." + text;
      changed |= Assign(d.Utilization.NetworkState, ParseNetworkState(text));
    }
  }
  return changed;
}

// Copies the working set, so later edits never reach a published snapshot. A lone latitude or
// longitude is dropped, so readers see either both or neither.
void DimensionBuilder::PublishLocked() {
  auto snap = std::make_shared<Dimensions>(working_);
  if (!(snap->Location.Latitude && snap->Location.Longitude)) {
    snap->Location.Latitude.reset();
    snap->Location.Longitude.reset();
  }
  snapshot_.store(std::move(snap));
}

// Without a builder, each call allocates new empty dimensions, so callers get a non-null pointer
// but never a shared one.
DimensionsPtr SnapshotOf(const DimensionBuilder* b) {
  if (b == nullptr) return std::make_shared<const Dimensions>();
  return b->Snapshot();
}

}  // namespace vyn::datasets
