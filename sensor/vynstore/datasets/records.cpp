// Record identity (types, keys) and the JSON codec of every record type.
//
// Each record type has a field table in serialization order: the JSON key,
// the omission rule and the member it maps to. Encoding walks the tables
// (dimensions, metadata, the type's own fields); decoding looks each key up,
// first at the position that follows the previous key (records are almost
// always read back in the order they were written), then by hash.
#include "sensor/vynstore/datasets/records.h"

#include <simdjson.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include "sensor/pkg/base/unix_time.h"
#include "sensor/vynstore/datasets/json_writer.h"
#include "sensor/vynstore/privacy/privacy.h"

namespace vyn::datasets {

// Records are parsed into simdjson's document tape (the library picks the
// fastest kernel of the machine at run time) and read field by field.
using JValue = simdjson::dom::element;

// ---------------------------------------------------------------------------
// Types and keys

namespace {

// Maps each dataset type to its text name. ToString and ParseDatasetType both scan it linearly.
// The names also appear in dataset keys (DatasetKeyFor) and in the "dataset" value that Put writes
// for a DatasetType.
constexpr std::pair<DatasetType, std::string_view> kTypeNames[] = {
    {DatasetType::kResponsiveness, "responsiveness"},
    {DatasetType::kReliability, "reliability"},
    {DatasetType::kScores, "scores"},
    {DatasetType::kDigest, "digest"},
    {DatasetType::kSpeed, "speed"},
    {DatasetType::kSpeedProgress, "speed_progress"},
    {DatasetType::kWebResponsiveness, "web_responsiveness"},
    {DatasetType::kWiFiLink, "wifi_link"},
    {DatasetType::kSystemTelemetry, "system_telemetry"},
    {DatasetType::kNearbyAP, "nearby_ap"},
    {DatasetType::kVynit, "vynit"},
};

// duration_cast truncates toward zero, so any sub-millisecond part of a timestamp is dropped when
// it is written as JSON.
std::int64_t UnixMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Returns an empty view for a value that has no entry in kTypeNames.
std::string_view ToString(DatasetType t) {
  for (const auto& [type, name] : kTypeNames) {
    if (type == t) return name;
  }
  return "";
}

// The match is exact and case-sensitive, so "Speed" yields nullopt.
std::optional<DatasetType> ParseDatasetType(std::string_view name) {
  for (const auto& [type, n] : kTypeNames) {
    if (n == name) return type;
  }
  return std::nullopt;
}

// Picks the unit from the unrounded interval and then rounds half up within that unit. For
// example, 1500ms is at least 1s, so (1.5s + 0.5s) / 1s = 2 gives "2s". 90s falls in the minutes
// range, so (90s + 30s) / 60s = 2 gives "2m". 59.6s stays in seconds and gives "60s".
std::string fmtInterval(std::chrono::nanoseconds interval) {
  using namespace std::chrono;
  auto rounded = [&](nanoseconds unit) { return (interval + unit / 2) / unit; };
  if (interval < nanoseconds(seconds(1))) return std::to_string(rounded(milliseconds(1))) + "ms";
  if (interval < nanoseconds(minutes(1))) return std::to_string(rounded(seconds(1))) + "s";
  // The hours test comes before the minutes fallback, so minutes cover only the range from 1m up
  // to, but not including, 1h. 1h30m rounds to "2h".
  if (interval >= nanoseconds(hours(1))) return std::to_string(rounded(hours(1))) + "h";
  return std::to_string(rounded(minutes(1))) + "m";
}

// A zero or negative interval names the raw results key, such as "speed_results". Otherwise the
// formatted interval is appended, so speed at 5 minutes gives "speed_5m".
std::string DatasetKeyFor(DatasetType t, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return std::string(ToString(t)) + "_results";
  return std::string(ToString(t)) + "_" + fmtInterval(interval);
}

// std::set nodes never move, so the returned view stays valid for the life of the process. Asking
// again for an equal key returns a view of the same stored string. The transparent std::less<>
// lets find take a string_view without building a std::string.
std::string_view InternDatasetKey(std::string_view key) {
  // Dataset keys are few and live as long as the process.
  static std::mutex mu;
  static std::set<std::string, std::less<>> keys;
  std::lock_guard lock(mu);
  auto it = keys.find(key);
  if (it == keys.end()) it = keys.emplace(key).first;
  return *it;
}

// ---------------------------------------------------------------------------
// Field codecs

namespace {

// kNever writes the key even for a zero or absent value. kEmpty drops the key whenever Empty()
// holds for the value.
enum class Omit { kNever, kEmpty };

// Writers per value kind.
void Put(JsonWriter& w, std::uint32_t v) { w.Uint(v); }
void Put(JsonWriter& w, std::uint64_t v) { w.Uint(v); }
void Put(JsonWriter& w, std::int32_t v) { w.Int(v); }
void Put(JsonWriter& w, std::int64_t v) { w.Int(v); }
void Put(JsonWriter& w, double v) { w.Double(v); }
void Put(JsonWriter& w, const std::string& v) { w.String(v); }
void Put(JsonWriter& w, const SharedText& v) { w.String(v.view()); }
// Time goes out as integer Unix milliseconds, the inverse of the Time reader below.
void Put(JsonWriter& w, Time v) { w.Int(UnixMs(v)); }
// Durations are written as a raw nanosecond count, with no unit in the value.
void Put(JsonWriter& w, std::chrono::nanoseconds v) { w.Int(v.count()); }
// A DatasetType is written as its name. This non-template overload is preferred over the generic
// enum template that follows.
void Put(JsonWriter& w, DatasetType v) { w.String(ToString(v)); }
// Every other enum is written as its integer value, so reordering enumerators changes what
// existing stored records mean.
template <class E>
requires std::is_enum_v<E>
void Put(JsonWriter& w, E v) { w.Int(static_cast<std::int64_t>(v)); }
// An absent optional becomes JSON null. With Omit::kNever the key is still written, as "key":
// null.
template <class T>
void Put(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    Put(w, *v);
  } else {
    w.Null();
  }
}
// Declared ahead because its body needs kAPFields, which is defined further down.
void Put(JsonWriter& w, const std::vector<types::NearbyAPMeasure>& v);

// The order of the branches matters. A present optional counts as non-empty even if the value it
// holds is empty. Time is empty only at the epoch default. In the final branch, -0.0 == 0.0, so
// negative zero is omitted too, while NaN never compares equal and is always written.
template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v == Time{};
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else {
    return v == T{};
  }
}

// Readers per value kind; false on a value of the wrong JSON type. Callers
// have already handled null.
bool Get(const JValue& v, std::uint64_t& out) { return !v.get_uint64().get(out); }
// simdjson's get() returns an error code, which is nonzero on failure, so the negation turns it
// into "succeeded".
bool Get(const JValue& v, std::int64_t& out) { return !v.get_int64().get(out); }
bool Get(const JValue& v, double& out) { return !v.get_double().get(out); }
// get_uint64 already rejects negative numbers, and the range check rejects values above
// 4294967295. For example, 5000000000 fails instead of wrapping.
bool Get(const JValue& v, std::uint32_t& out) {
  std::uint64_t x;
  if (v.get_uint64().get(x) || x > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(x);
  return true;
}
// Values outside the int32 range fail rather than being narrowed. For example, 3000000000 is
// rejected.
bool Get(const JValue& v, std::int32_t& out) {
  std::int64_t x;
  if (v.get_int64().get(x) || x < std::numeric_limits<std::int32_t>::min() ||
      x > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(x);
  return true;
}
// Copies the text, because the view points into the parser's buffer, which the next parse
// overwrites.
bool Get(const JValue& v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}
// The cache is thread_local, so it needs no lock. When a record carries the same text as the
// previous one on this thread, the cached SharedText is assigned instead of building a new one.
bool Get(const JValue& v, SharedText& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  // Bulk loads read the same text record after record: share the last one.
  thread_local SharedText last;
  if (last.view() != s) last = SharedText(s);
  out = last;
  return true;
}
// Reads the integer milliseconds that Put(Time) writes.
bool Get(const JValue& v, Time& out) {
  std::int64_t ms;
  if (v.get_int64().get(ms)) return false;
  out = WallTimeFromUnixMilli(ms);
  return true;
}
bool Get(const JValue& v, std::chrono::nanoseconds& out) {
  std::int64_t ns;
  if (v.get_int64().get(ns)) return false;
  out = std::chrono::nanoseconds(ns);
  return true;
}
// Any integer is cast to the enum unchanged. Numbers that match no enumerator pass through as they
// are.
template <class E>
requires std::is_enum_v<E>
bool Get(const JValue& v, E& out) {
  std::int64_t x;
  if (v.get_int64().get(x)) return false;
  out = static_cast<E>(x);
  return true;
}
// Decodes into a fresh value first, so `out` changes only when decoding succeeds.
template <class T>
bool Get(const JValue& v, std::optional<T>& out) {
  T t{};
  if (!Get(v, t)) return false;
  out = std::move(t);
  return true;
}
bool Get(const JValue& v, std::vector<types::NearbyAPMeasure>& out);

// Member paths: Path<&A::b, &B::c>(a) is a.b.c.
template <auto M, auto... Rest>
constexpr auto& Path(auto& o) {
  if constexpr (sizeof...(Rest) == 0) {
    return o.*M;
  } else {
    return Path<Rest...>(o.*M);
  }
}
// Only declared, never defined. It is used inside decltype to recover the class that owns a member
// pointer, so Owner<&D::Device> is Dimensions.
template <class T, class C>
C OwnerOf(T C::*);
template <auto M>
using Owner = decltype(OwnerOf(M));

template <class O>
struct Field {
  std::string_view key;
  void (*encode)(const O&, JsonWriter&, const JsonKey& key);
  bool (*decode)(O&, const JValue&);
  JsonKey token;

  constexpr Field(std::string_view k, void (*e)(const O&, JsonWriter&, const JsonKey&), bool (*d)(O&, const JValue&))
      : key(k), encode(e), decode(d), token(k) {}
};

// Writes the key only after the omission rule passes, so an omitted field leaves no trace in the
// output.
template <Omit kOmit, auto M, auto... Rest>
void EncodeField(const Owner<M>& o, JsonWriter& w, const JsonKey& key) {
  const auto& v = Path<M, Rest...>(o);
  if constexpr (kOmit == Omit::kEmpty) {
    if (Empty(v)) return;
  }
  w.Key(key);
  Put(w, v);
}

// Tolerant: null means absent (the zero value).
template <auto M, auto... Rest>
bool DecodeField(Owner<M>& o, const JValue& v) {
  auto& dst = Path<M, Rest...>(o);
  if (v.is_null()) {
    dst = std::remove_reference_t<decltype(dst)>{};
    return true;
  }
  return Get(v, dst);
}

// The same member path goes to both the encoder and the decoder, so the two can never reach
// different members for one key.
#define VYN_FIELD(key, omit, ...) \
  { key, &EncodeField<Omit::omit, __VA_ARGS__>, &DecodeField<__VA_ARGS__> }

using D = Dimensions;
// The table order is both the order written and the first 21 positions of every record's KeyIndex.
// Any field added here must also be cleared in ResetDims and mixed in FieldsHash. Otherwise a
// reused scratch Dimensions keeps the previous record's value whenever the key is absent.
const Field<Dimensions> kDimFields[] = {
    VYN_FIELD("vyn_id", kNever, &D::Device, &DeviceDimensions::VynID),
    VYN_FIELD("vyn_name", kEmpty, &D::Device, &DeviceDimensions::VynName),
    VYN_FIELD("device_name", kEmpty, &D::Device, &DeviceDimensions::DeviceName),
    VYN_FIELD("vyn_version", kEmpty, &D::Device, &DeviceDimensions::VynVersion),
    VYN_FIELD("utc_offset", kNever, &D::Device, &DeviceDimensions::UtcOffset),
    VYN_FIELD("network_type", kNever, &D::Network, &NetworkDimensions::NetworkType),
    VYN_FIELD("network_name", kEmpty, &D::Network, &NetworkDimensions::NetworkName),
    VYN_FIELD("private_ip", kEmpty, &D::Network, &NetworkDimensions::PrivateIP),
    VYN_FIELD("measure_endpoint", kEmpty, &D::Network, &NetworkDimensions::MeasureEndpoint),
    VYN_FIELD("country_code", kEmpty, &D::Location, &LocationDimensions::CountryCode),
    VYN_FIELD("state", kEmpty, &D::Location, &LocationDimensions::State),
    VYN_FIELD("city", kEmpty, &D::Location, &LocationDimensions::City),
    VYN_FIELD("isp_name", kEmpty, &D::Location, &LocationDimensions::ISPName),
    VYN_FIELD("public_ip", kEmpty, &D::Location, &LocationDimensions::PublicIP),
    VYN_FIELD("latitude", kNever, &D::Location, &LocationDimensions::Latitude),
    VYN_FIELD("longitude", kNever, &D::Location, &LocationDimensions::Longitude),
    VYN_FIELD("location_source", kNever, &D::Location, &LocationDimensions::LocationSource),
    VYN_FIELD("network_state", kEmpty, &D::Utilization, &UtilizationDimensions::NetworkState),
    VYN_FIELD("bssid", kEmpty, &D::Extra, &ExtraDimensions::BSSID),
    VYN_FIELD("mac_address", kEmpty, &D::Extra, &ExtraDimensions::MACAddress),
    VYN_FIELD("measure_endpoint_name", kEmpty, &D::Extra, &ExtraDimensions::MeasureEndpointName),
};

// Accepts any value and changes nothing, so stored "dataset" text never fails a decode. Decoding
// sets Dataset from the requested type afterwards.
bool SkipValue(RecordMetadata&, const JValue&) { return true; }
// Positions 21 to 23 of every combined index. The timestamp is always written. interval_ms is
// dropped when empty.
const Field<RecordMetadata> kMetaFields[] = {
    VYN_FIELD("timestamp", kNever, &RecordMetadata::Timestamp),
    VYN_FIELD("interval_ms", kEmpty, &RecordMetadata::IntervalMs),
    // The type is the caller's; the stored text is not needed back.
    {"dataset", &EncodeField<Omit::kNever, &RecordMetadata::Dataset>, &SkipValue},
};

using AP = types::NearbyAPMeasure;
// Every field is kNever, so each access-point object carries all eight keys.
const Field<AP> kAPFields[] = {
    VYN_FIELD("ssid", kNever, &AP::SSID),
    VYN_FIELD("bssid", kNever, &AP::BSSID),
    VYN_FIELD("wifi_standard", kNever, &AP::WifiStandard),
    VYN_FIELD("frequency_mhz", kNever, &AP::FrequencyMhz),
    VYN_FIELD("channel_number", kNever, &AP::ChannelNumber),
    VYN_FIELD("channel_width", kNever, &AP::ChannelWidth),
    VYN_FIELD("rssi", kNever, &AP::RSSI),
    VYN_FIELD("last_seen", kNever, &AP::LastSeen),
};

// Calls each field's encoder in table order with its prebuilt key.
template <class O, std::size_t N>
void EncodeAll(const Field<O> (&fields)[N], const O& o, JsonWriter& w) {
  for (const auto& f : fields) f.encode(o, w, f.token);
}

// Writes one JSON object per access point, in vector order.
void Put(JsonWriter& w, const std::vector<types::NearbyAPMeasure>& v) {
  w.BeginArray();
  for (const auto& ap : v) {
    w.BeginObject();
    EncodeAll(kAPFields, ap, w);
    w.EndObject();
  }
  w.EndArray();
}

// `out` is cleared first. A non-array value or any non-object element fails the whole list. Keys
// are matched by a linear scan of the eight AP fields. Unknown keys are skipped, a repeated key
// keeps its last value, and missing keys leave the member at its default.
bool Get(const JValue& v, std::vector<types::NearbyAPMeasure>& out) {
  simdjson::dom::array arr;
  if (v.get_array().get(arr)) return false;
  out.clear();
  for (JValue item : arr) {
    simdjson::dom::object obj;
    if (item.get_object().get(obj)) return false;
    AP ap;
    for (simdjson::dom::key_value_pair kv : obj) {
      for (const auto& field : kAPFields) {
        if (field.key == kv.key) {
          if (!field.decode(ap, kv.value)) return false;
          break;
        }
      }
    }
    out.push_back(std::move(ap));
  }
  return true;
}

// The type's own fields, in serialization order.
template <class R>
std::span<const Field<R>> FieldsOf();

// Defines FieldsOf<R> as a function-local static array. The language initializes it once, on first
// call, even across threads, and returns a span over it.
#define VYN_FIELDS(R, ...)                     \
  template <>                                  \
  std::span<const Field<R>> FieldsOf<R>() {    \
    static const Field<R> f[] = {__VA_ARGS__}; \
    return f;                                  \
  }

using RR = ResponsivenessRecord;
// Counts, loss figures and jitter are kNever, so zero values are written. The averages and the lag
// and router-lag counts drop out when zero.
VYN_FIELDS(RR, VYN_FIELD("pingers", kEmpty, &RR::Pingers), VYN_FIELD("lag_avg_us", kEmpty, &RR::LagAvgUs),
           VYN_FIELD("lag_count", kEmpty, &RR::LagCount), VYN_FIELD("latency_avg_us", kEmpty, &RR::LatencyAvgUs),
           VYN_FIELD("latency_count", kNever, &RR::LatencyCount),
           VYN_FIELD("latency_lost_count", kNever, &RR::LatencyLostCount),
           VYN_FIELD("jitter_avg_us", kNever, &RR::JitterAvgUs),
           VYN_FIELD("packet_loss_pct", kNever, &RR::PacketLossPct),
           VYN_FIELD("router_lag_avg_us", kEmpty, &RR::RouterLagAvgUs),
           VYN_FIELD("router_lag_count", kEmpty, &RR::RouterLagCount),
           VYN_FIELD("router_latency_avg_us", kEmpty, &RR::RouterLatencyAvgUs),
           VYN_FIELD("router_latency_count", kNever, &RR::RouterLatencyCount),
           VYN_FIELD("router_latency_lost_count", kNever, &RR::RouterLatencyLostCount),
           VYN_FIELD("router_jitter_avg_us", kNever, &RR::RouterJitterAvgUs),
           VYN_FIELD("router_packet_loss_pct", kNever, &RR::RouterPacketLossPct))

using RL = ReliabilityRecord;
VYN_FIELDS(RL, VYN_FIELD("unresponsive_ms", kNever, &RL::UnresponsiveMs), VYN_FIELD("laggy_ms", kNever, &RL::LaggyMs),
           VYN_FIELD("measured_ms", kNever, &RL::MeasuredMs),
           VYN_FIELD("loss_measured_ms", kNever, &RL::LossMeasuredMs),
           VYN_FIELD("loss_minimal_ms", kNever, &RL::LossMinimalMs), VYN_FIELD("loss_high_ms", kNever, &RL::LossHighMs))

using SC = ScoresRecord;
VYN_FIELDS(SC, VYN_FIELD("score_version", kEmpty, &SC::ScoreVersion), VYN_FIELD("vyn_score", kNever, &SC::VynScore),
           VYN_FIELD("responsiveness_score", kEmpty, &SC::ResponsivenessScore),
           VYN_FIELD("reliability_score", kEmpty, &SC::ReliabilityScore),
           VYN_FIELD("speed_score", kEmpty, &SC::SpeedScore), VYN_FIELD("lag_avg_us", kEmpty, &SC::LagAvgUs),
           VYN_FIELD("lag_count", kNever, &SC::LagCount), VYN_FIELD("download_avg_kbps", kEmpty, &SC::DownloadAvgKbps),
           VYN_FIELD("upload_avg_kbps", kEmpty, &SC::UploadAvgKbps), VYN_FIELD("speed_age_ms", kEmpty, &SC::SpeedAgeMs),
           VYN_FIELD("speed_count", kNever, &SC::SpeedCount), VYN_FIELD("unresponsive_ms", kNever, &SC::UnresponsiveMs),
           VYN_FIELD("measured_ms", kNever, &SC::MeasuredMs))

using DG = DigestRecord;
// Every digest field is kEmpty. An all-zero digest therefore encodes as just its dimensions and
// metadata.
VYN_FIELDS(DG, VYN_FIELD("vyn_score", kEmpty, &DG::VynScore),
           VYN_FIELD("responsiveness_score", kEmpty, &DG::ResponsivenessScore),
           VYN_FIELD("reliability_score", kEmpty, &DG::ReliabilityScore),
           VYN_FIELD("speed_score", kEmpty, &DG::SpeedScore), VYN_FIELD("speed_age_ms", kEmpty, &DG::SpeedAgeMs),
           VYN_FIELD("unresponsive_ms", kEmpty, &DG::UnresponsiveMs), VYN_FIELD("measured_ms", kEmpty, &DG::MeasuredMs),
           VYN_FIELD("lag_count", kEmpty, &DG::LagCount), VYN_FIELD("lag_avg_us", kEmpty, &DG::LagAvgUs),
           VYN_FIELD("lag_us_variance_sum", kEmpty, &DG::LagUsVarianceSum),
           VYN_FIELD("lag_us_skew_sum", kEmpty, &DG::LagUsSkewSum),
           VYN_FIELD("latency_count", kEmpty, &DG::LatencyCount),
           VYN_FIELD("latency_avg_us", kEmpty, &DG::LatencyAvgUs),
           VYN_FIELD("latency_us_variance_sum", kEmpty, &DG::LatencyUsVarianceSum),
           VYN_FIELD("latency_us_skew_sum", kEmpty, &DG::LatencyUsSkewSum),
           VYN_FIELD("latency_lost_count", kEmpty, &DG::LatencyLostCount),
           VYN_FIELD("download_count", kEmpty, &DG::DownloadCount),
           VYN_FIELD("download_avg_kbps", kEmpty, &DG::DownloadAvgKbps),
           VYN_FIELD("download_kbps_variance_sum", kEmpty, &DG::DownloadKbpsVarianceSum),
           VYN_FIELD("download_kbps_skew_sum", kEmpty, &DG::DownloadKbpsSkewSum),
           VYN_FIELD("upload_count", kEmpty, &DG::UploadCount),
           VYN_FIELD("upload_avg_kbps", kEmpty, &DG::UploadAvgKbps),
           VYN_FIELD("upload_kbps_variance_sum", kEmpty, &DG::UploadKbpsVarianceSum),
           VYN_FIELD("upload_kbps_skew_sum", kEmpty, &DG::UploadKbpsSkewSum),
           VYN_FIELD("rssi_count", kEmpty, &DG::RSSICount), VYN_FIELD("rssi_avg_dbm", kEmpty, &DG::RSSIAvgDbm),
           VYN_FIELD("rssi_dbm_variance_sum", kEmpty, &DG::RSSIDbmVarianceSum),
           VYN_FIELD("rssi_dbm_skew_sum", kEmpty, &DG::RSSIDbmSkewSum))

using SP = SpeedRecord;
// test_uuid, the counts and the statuses are always written. Times, rates and byte totals drop out
// when zero or at the epoch.
VYN_FIELDS(
    SP, VYN_FIELD("test_uuid", kNever, &SP::TestUUID), VYN_FIELD("server_pop", kEmpty, &SP::ServerPoP),
    VYN_FIELD("speed_test_server", kEmpty, &SP::SpeedTestServer),
    VYN_FIELD("speed_test_engine", kEmpty, &SP::SpeedEngine), VYN_FIELD("download_kbps", kEmpty, &SP::DownloadKbps),
    VYN_FIELD("download_count", kNever, &SP::DownloadCount), VYN_FIELD("download_status", kNever, &SP::DownloadStatus),
    VYN_FIELD("download_start_time", kEmpty, &SP::DownloadStartTime),
    VYN_FIELD("download_end_time", kEmpty, &SP::DownloadEndTime),
    VYN_FIELD("download_bytes", kEmpty, &SP::DownloadBytes),
    VYN_FIELD("download_attempted_bytes", kEmpty, &SP::DownloadAttemptedBytes),
    VYN_FIELD("upload_kbps", kEmpty, &SP::UploadKbps), VYN_FIELD("upload_count", kNever, &SP::UploadCount),
    VYN_FIELD("upload_status", kNever, &SP::UploadStatus), VYN_FIELD("upload_start_time", kEmpty, &SP::UploadStartTime),
    VYN_FIELD("upload_end_time", kEmpty, &SP::UploadEndTime), VYN_FIELD("upload_bytes", kEmpty, &SP::UploadBytes),
    VYN_FIELD("upload_attempted_bytes", kEmpty, &SP::UploadAttemptedBytes))

using PR = SpeedProgressRecord;
using PM = types::SpeedProgressMeasure;
// Every key reaches into the nested Progress member, so the JSON stays flat while the record holds
// a single measure.
VYN_FIELDS(PR, VYN_FIELD("test_uuid", kNever, &PR::Progress, &PM::TestUUID),
           VYN_FIELD("test_type", kNever, &PR::Progress, &PM::TestType),
           VYN_FIELD("test_phase", kNever, &PR::Progress, &PM::TestPhase),
           VYN_FIELD("direction", kNever, &PR::Progress, &PM::Direction),
           VYN_FIELD("connections", kNever, &PR::Progress, &PM::Connections),
           VYN_FIELD("bytes_attempted", kNever, &PR::Progress, &PM::BytesAttempted),
           VYN_FIELD("bytes_transferred", kNever, &PR::Progress, &PM::BytesTransferred),
           VYN_FIELD("bytes_ignored_slow_start", kNever, &PR::Progress, &PM::BytesIgnoredInSlowStart),
           VYN_FIELD("test_duration", kNever, &PR::Progress, &PM::TestDuration),
           VYN_FIELD("bandwidth", kNever, &PR::Progress, &PM::Bandwidth),
           VYN_FIELD("speed_test_server", kEmpty, &PR::Progress, &PM::SpeedTestServer),
           VYN_FIELD("speed_test_engine", kEmpty, &PR::Progress, &PM::SpeedEngine))

using WB = WebRecord;
VYN_FIELDS(WB, VYN_FIELD("web_url", kEmpty, &WB::WebURL), VYN_FIELD("ttfb_us", kNever, &WB::TTFBUs),
           VYN_FIELD("dns_us", kNever, &WB::DNSUs), VYN_FIELD("dns_resolver", kNever, &WB::DNSResolver),
           VYN_FIELD("dns_failed_resolvers", kNever, &WB::DNSFailedResolvers),
           VYN_FIELD("server_pop", kEmpty, &WB::ServerPoP), VYN_FIELD("sample_count", kNever, &WB::SampleCount))

using WF = WiFiLinkRecord;
VYN_FIELDS(WF, VYN_FIELD("rssi_avg", kEmpty, &WF::RSSIAvg), VYN_FIELD("rssi_count", kEmpty, &WF::RSSICount),
           VYN_FIELD("snr_avg", kEmpty, &WF::SNRAvg), VYN_FIELD("snr_count", kEmpty, &WF::SNRCount),
           VYN_FIELD("noise_avg", kEmpty, &WF::NoiseAvg), VYN_FIELD("noise_count", kEmpty, &WF::NoiseCount),
           VYN_FIELD("tx_rate_mbps", kEmpty, &WF::TxRateMbps), VYN_FIELD("tx_rate_count", kEmpty, &WF::TxRateCount),
           VYN_FIELD("rx_rate_mbps", kEmpty, &WF::RxRateMbps), VYN_FIELD("rx_rate_count", kEmpty, &WF::RxRateCount),
           VYN_FIELD("frequency_mhz", kEmpty, &WF::FrequencyMHz), VYN_FIELD("channel_width", kEmpty, &WF::ChannelWidth),
           VYN_FIELD("channel_number", kEmpty, &WF::ChannelNumber), VYN_FIELD("channel_band", kEmpty, &WF::ChannelBand),
           VYN_FIELD("supported_wlan_channels", kEmpty, &WF::SupportedWlanChannels), VYN_FIELD("mcs", kEmpty, &WF::MCS),
           VYN_FIELD("nss", kEmpty, &WF::NSS), VYN_FIELD("phy_mode", kEmpty, &WF::PhyMode),
           VYN_FIELD("security", kEmpty, &WF::Security))

using ST = SystemTelemetryRecord;
VYN_FIELDS(ST, VYN_FIELD("device_model", kEmpty, &ST::Hardware, &HardwareInfo::DeviceModel),
           VYN_FIELD("cpu_model", kEmpty, &ST::Hardware, &HardwareInfo::CPUModel),
           VYN_FIELD("total_mem_bytes", kEmpty, &ST::Hardware, &HardwareInfo::TotalMemoryBytes),
           VYN_FIELD("total_disk_bytes", kEmpty, &ST::Hardware, &HardwareInfo::DiskTotalBytes),
           VYN_FIELD("nic_driver", kEmpty, &ST::Hardware, &HardwareInfo::NICDriver),
           VYN_FIELD("nic_model_name", kEmpty, &ST::Hardware, &HardwareInfo::NICModelName),
           VYN_FIELD("nic_model_id", kEmpty, &ST::Hardware, &HardwareInfo::NICModelID),
           VYN_FIELD("cpu_avg_pct", kNever, &ST::CPUAvgPct),
           VYN_FIELD("mem_used_avg_bytes", kEmpty, &ST::MemUsedAvgBytes),
           VYN_FIELD("swap_used_avg_bytes", kEmpty, &ST::SwapUsedAvgBytes),
           VYN_FIELD("swap_avg_pct", kEmpty, &ST::SwapAvgPct),
           VYN_FIELD("disk_used_avg_bytes", kEmpty, &ST::DiskUsedAvgBytes),
           VYN_FIELD("vyn_cpu_avg_pct", kEmpty, &ST::VynCPUAvgPct),
           VYN_FIELD("vyn_mem_avg_bytes", kEmpty, &ST::VynMemAvgBytes),
           VYN_FIELD("vyn_disk_avg_bytes", kEmpty, &ST::VynDiskAvgBytes),
           VYN_FIELD("battery_avg_pct", kEmpty, &ST::BatteryAvgPct),
           VYN_FIELD("sample_count", kEmpty, &ST::SampleCount))

using NA = NearbyAPRecord;
// An empty access-point list omits the key. On decode the list is then left as the freshly made
// record has it.
VYN_FIELDS(NA, VYN_FIELD("nearby_aps", kEmpty, &NA::NearbyAPs))

using VY = VynitRecord;
VYN_FIELDS(VY, VYN_FIELD("latency_avg_us", kEmpty, &VY::LatencyAvgUs),
           VYN_FIELD("jitter_avg_us", kEmpty, &VY::JitterAvgUs), VYN_FIELD("lag_avg_us", kEmpty, &VY::LagAvgUs),
           VYN_FIELD("packet_loss_pct", kEmpty, &VY::PacketLossPct), VYN_FIELD("count", kNever, &VY::Count),
           VYN_FIELD("packet_loss_count", kEmpty, &VY::PacketLossCount))

#undef VYN_FIELDS
#undef VYN_FIELD

// Key lookup over the combined table of one record type: dimensions, then
// metadata, then the type's own fields.
constexpr int kNumDim = std::size(kDimFields);
// These two counts split a combined index into three ranges. With 21 dimension fields and 3
// metadata fields, positions 0 to 20 are dimensions, 21 to 23 are metadata (21 is "timestamp"),
// and own fields start at 24.
constexpr int kNumMeta = std::size(kMetaFields);

// `keys` lists every key in serialization position order, and `pos` maps each key back to its
// position. The views point into the static field tables, so nothing here owns the strings.
struct KeyIndex {
  std::vector<std::string_view> keys;
  std::unordered_map<std::string_view, int> pos;

  // Checks the hinted position first, then falls back to the hash map, and returns -1 for an
  // unknown key. A hint at or past the end skips the first check.
  int Find(std::string_view key, int hint) const {
    if (hint < static_cast<int>(keys.size()) && keys[hint] == key) return hint;
    auto it = pos.find(key);
    return it == pos.end() ? -1 : it->second;
  }
};

// Built once per record type on first use. Keys must be unique across the dimension, metadata and
// own tables, because emplace keeps only the first position of a repeated key.
template <class R>
const KeyIndex& IndexOf() {
  static const KeyIndex index = [] {
    KeyIndex ix;
    for (const auto& f : kDimFields) ix.keys.push_back(f.key);
    for (const auto& f : kMetaFields) ix.keys.push_back(f.key);
    for (const auto& f : FieldsOf<R>()) ix.keys.push_back(f.key);
    for (int i = 0; i < static_cast<int>(ix.keys.size()); ++i) ix.pos.emplace(ix.keys[i], i);
    return ix;
  }();
  return index;
}

Error UnmarshalError(std::string_view what) { return Errorf("failed to unmarshal record: {}", what); }

// Walks the object's keys in document order and routes each one to the dimension, metadata or own
// table by its position. Own fields that are absent keep the values of the newly made record. A
// repeated key overwrites the earlier value. The first value that cannot be decoded rejects the
// whole record, and its error message names the key.
template <class R>
Status DecodeObject(R& rec, Dimensions& dims, const simdjson::dom::object& obj) {
  const KeyIndex& index = IndexOf<R>();
  const auto own = FieldsOf<R>();
  const int n = static_cast<int>(index.keys.size());
  int hint = 0;
  for (simdjson::dom::key_value_pair kv : obj) {
    // Records come back in the order they were written, and omitted fields
    // only skip forward: try the next few keys before hashing.
    int i = -1;
    // Scans at most 8 positions past the hint. For example, after "vyn_id" (0) the hint is 1, so
    // "utc_offset" (4) is found even though three kEmpty keys were omitted in between.
    for (int k = hint; k < n && k < hint + 8; ++k) {
      if (index.keys[k] == kv.key) {
        i = k;
        break;
      }
    }
    if (i < 0) {
      // Passing n as the hint makes Find go straight to the hash map.
      i = index.Find(kv.key, n);
      if (i < 0) continue;  // unknown keys are ignored
    }
    // The hint follows whatever position matched, including a hash hit. An out-of-order key
    // therefore resynchronizes the scan from that key onward.
    hint = i + 1;
    bool ok;
    if (i < kNumDim) {
      ok = kDimFields[i].decode(dims, kv.value);
    } else if (i < kNumDim + kNumMeta) {
      ok = kMetaFields[i - kNumDim].decode(rec.Metadata(), kv.value);
    } else {
      ok = own[i - kNumDim - kNumMeta].decode(rec, kv.value);
    }
    if (!ok) return Fail(UnmarshalError(fmt::format("invalid value for \"{}\"", index.keys[i])));
  }
  return Ok();
}

// Scratch dimensions are reused from record to record, so every field that kDimFields can set is
// reset here: 15 strings plus six other members, 21 in all. This lets an absent key mean the
// default instead of the previous record's value.
void ResetDims(Dimensions& d) {
  for (std::string* s :
       {&d.Device.VynID, &d.Device.VynName, &d.Device.DeviceName, &d.Device.VynVersion, &d.Network.NetworkName,
        &d.Network.PrivateIP, &d.Network.MeasureEndpoint, &d.Location.CountryCode, &d.Location.State, &d.Location.City,
        &d.Location.ISPName, &d.Location.PublicIP, &d.Extra.BSSID, &d.Extra.MACAddress, &d.Extra.MeasureEndpointName}) {
    s->clear();
  }
  d.Device.UtcOffset = 0;
  d.Network.NetworkType = NetworkInterfaceType::kUnknown;
  d.Location.Latitude.reset();
  d.Location.Longitude.reset();
  d.Location.LocationSource = LocationSource::kNone;
  d.Utilization.NetworkState = NetworkState::kUnknown;
}

// A cheap hash over every compared field, to find interned candidates.
std::size_t FieldsHash(const Dimensions& d) {
  std::size_t h = 0;
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::hash<std::string_view> hs;
  for (const std::string* s :
       {&d.Device.VynID, &d.Device.VynName, &d.Device.DeviceName, &d.Device.VynVersion, &d.Network.NetworkName,
        &d.Network.PrivateIP, &d.Network.MeasureEndpoint, &d.Location.CountryCode, &d.Location.State, &d.Location.City,
        &d.Location.ISPName, &d.Location.PublicIP, &d.Extra.BSSID, &d.Extra.MACAddress, &d.Extra.MeasureEndpointName}) {
    mix(hs(*s));
  }
  mix(static_cast<std::size_t>(d.Device.UtcOffset));
  mix(static_cast<std::size_t>(d.Network.NetworkType));
  mix(std::hash<double>()(d.Location.Latitude.value_or(-1000)));
  mix(std::hash<double>()(d.Location.Longitude.value_or(-1000)));
  mix(static_cast<std::size_t>(d.Location.LocationSource));
  mix(static_cast<std::size_t>(d.Utilization.NetworkState));
  return h;
}

// Gives each new record its own empty Dimensions, so dims_ is set for every record made here.
template <class R>
MutableRecordPtr MakeRecord() {
  auto r = std::make_shared<R>();
  r->SetDims(std::make_shared<Dimensions>());
  return r;
}

// The decoder state shared by DecodeRecord and RecordDecoder.
struct Decoding {
  // Kept alive between parses so simdjson can reuse its internal buffers.
  simdjson::dom::parser parser;
  // simdjson reads up to SIMDJSON_PADDING bytes past the end of the input. The JSON is copied here
  // with that many zero bytes appended, and parse is told not to reallocate (false) because the
  // padding is already present.
  std::string padded;
  // Receives the dimensions of the record just decoded. The caller must copy or intern it before
  // the next Run overwrites it.
  Dimensions scratch;

  // Decodes into a new record whose dimensions are left in scratch.
  Result<MutableRecordPtr> Run(DatasetType t, std::string_view json) {
    padded.assign(json);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    JValue doc;
    // The length passed to the parser is the JSON's own size, not counting the padding.
    if (auto err = parser.parse(padded.data(), json.size(), false).get(doc)) {
      return Fail(UnmarshalError(simdjson::error_message(err)));
    }
    simdjson::dom::object obj;
    // The top level must be an object; an array or a scalar fails with simdjson's message.
    if (auto err = doc.get_object().get(obj)) return Fail(UnmarshalError(simdjson::error_message(err)));
    // Reset before every decode. See ResetDims for why.
    ResetDims(scratch);
    switch (t) {
// Builds the concrete record and decodes into it. It then sets Dataset from the requested type,
// since the stored "dataset" text is skipped. Dimensions are not attached here; the caller does
// that from scratch.
#define VYN_CASE(R)                                                               \
  case R::kDatasetType: {                                                         \
    auto rec = std::make_shared<R>();                                             \
    if (auto st = DecodeObject(*rec, scratch, obj); !st) return Fail(st.error()); \
    rec->Metadata().Dataset = R::kDatasetType;                                    \
    return MutableRecordPtr(std::move(rec));                                      \
  }
      VYN_CASE(ResponsivenessRecord)
      VYN_CASE(ReliabilityRecord)
      VYN_CASE(ScoresRecord)
      VYN_CASE(DigestRecord)
      VYN_CASE(SpeedRecord)
      VYN_CASE(SpeedProgressRecord)
      VYN_CASE(WebRecord)
      VYN_CASE(WiFiLinkRecord)
      VYN_CASE(SystemTelemetryRecord)
      VYN_CASE(NearbyAPRecord)
      VYN_CASE(VynitRecord)
#undef VYN_CASE
    }
    // Reached only for a DatasetType value that no case handles.
    return Failf("unhandled dataset type: {}", static_cast<int>(t));
  }
};

// Splits on commas, passes each piece through AnonymizeIP and rejoins the results with commas.
// "a,b" becomes AnonymizeIP("a") + "," + AnonymizeIP("b"). An empty piece, as in "a,,b", is passed
// on as empty. Spaces are not trimmed. Empty input returns at once.
std::string JoinMasked(std::string_view list) {
  if (list.empty()) return "";
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    std::string_view part =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.append(privacy::AnonymizeIP(part));
    if (comma == std::string_view::npos) break;
    out.push_back(',');
    start = comma + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record

void Record::EncodeTo(std::string& out) const {
  JsonWriter w(out);
  w.BeginObject();
  // A record without dimensions writes no dimension keys at all.
  if (dims_) EncodeAll(kDimFields, *dims_, w);
  // Writing dimensions, then metadata, then the type's own fields matches the KeyIndex position
  // order, which is what lets DecodeObject's forward scan hit.
  EncodeAll(kMetaFields, meta_, w);
  EncodeFields(w);
  w.EndObject();
}

// Reserves 1024 bytes so typical records avoid regrowth. In this code path the Result always holds
// the string.
Result<std::string> Record::Encode() const {
  std::string out;
  out.reserve(1024);
  EncodeTo(out);
  return out;
}

std::string Record::DimensionsKey() const { return std::string(Hash()); }

// Compares only the dimensions, not metadata or own fields. A missing dims_ on either side is
// compared as Dimensions::Empty().
bool Record::Equal(const Record& o) const {
  const Dimensions& a = dims_ ? *dims_ : *Dimensions::Empty();
  const Dimensions& b = o.dims_ ? *o.dims_ : *Dimensions::Empty();
  return a.Equal(b);
}

// Walks the record type's own table, casting down to the concrete type that the member pointers
// refer to.
template <class Derived, DatasetType kType>
void RecordOf<Derived, kType>::EncodeFields(JsonWriter& w) const {
  for (const auto& f : FieldsOf<Derived>()) f.encode(static_cast<const Derived&>(*this), w, f.token);
}

// These explicit instantiations emit EncodeFields, which is defined only in this file, for each of
// the eleven record types.
template class RecordOf<ResponsivenessRecord, DatasetType::kResponsiveness>;
template class RecordOf<ReliabilityRecord, DatasetType::kReliability>;
template class RecordOf<ScoresRecord, DatasetType::kScores>;
template class RecordOf<DigestRecord, DatasetType::kDigest>;
template class RecordOf<SpeedRecord, DatasetType::kSpeed>;
template class RecordOf<SpeedProgressRecord, DatasetType::kSpeedProgress>;
template class RecordOf<WebRecord, DatasetType::kWebResponsiveness>;
template class RecordOf<WiFiLinkRecord, DatasetType::kWiFiLink>;
template class RecordOf<SystemTelemetryRecord, DatasetType::kSystemTelemetry>;
template class RecordOf<NearbyAPRecord, DatasetType::kNearbyAP>;
template class RecordOf<VynitRecord, DatasetType::kVynit>;

// Extends the dimensions hash with the server and, when an engine is set, the engine's
// little-endian bytes. The same server with and without an engine therefore yields different keys.
std::string SpeedRecord::DimensionsKey() const {
  if (SpeedEngine) {
    auto le = LittleEndian32(*SpeedEngine);
    return combineDimensionsKey(Hash(), {SpeedTestServer, std::string_view(le.data(), le.size())});
  }
  return combineDimensionsKey(Hash(), {SpeedTestServer});
}

std::string SpeedProgressRecord::DimensionsKey() const {
  if (Progress.SpeedEngine) {
    auto le = LittleEndian32(*Progress.SpeedEngine);
    return combineDimensionsKey(Hash(), {Progress.SpeedTestServer, std::string_view(le.data(), le.size())});
  }
  return combineDimensionsKey(Hash(), {Progress.SpeedTestServer});
}

std::string WebRecord::DimensionsKey() const { return combineDimensionsKey(Hash(), {WebURL}); }

// The resolver is a single address. The failed-resolver field is a comma-separated list, which is
// masked piece by piece.
void WebRecord::AnonymizeOwnFields() {
  DNSResolver = privacy::AnonymizeIP(DNSResolver);
  DNSFailedResolvers = JoinMasked(DNSFailedResolvers);
}

// Leaves each access point to AnonymizeAsNeeded, passing kLevelNone.
void NearbyAPRecord::AnonymizeOwnFields() {
  for (auto& ap : NearbyAPs) ap.AnonymizeAsNeeded(privacy::kLevelNone);
}

// Returns nullptr for a DatasetType value with no case.
MutableRecordPtr NewRecord(DatasetType t) {
  switch (t) {
    case DatasetType::kResponsiveness:
      return MakeRecord<ResponsivenessRecord>();
    case DatasetType::kReliability:
      return MakeRecord<ReliabilityRecord>();
    case DatasetType::kScores:
      return MakeRecord<ScoresRecord>();
    case DatasetType::kDigest:
      return MakeRecord<DigestRecord>();
    case DatasetType::kSpeed:
      return MakeRecord<SpeedRecord>();
    case DatasetType::kSpeedProgress:
      return MakeRecord<SpeedProgressRecord>();
    case DatasetType::kWebResponsiveness:
      return MakeRecord<WebRecord>();
    case DatasetType::kWiFiLink:
      return MakeRecord<WiFiLinkRecord>();
    case DatasetType::kSystemTelemetry:
      return MakeRecord<SystemTelemetryRecord>();
    case DatasetType::kNearbyAP:
      return MakeRecord<NearbyAPRecord>();
    case DatasetType::kVynit:
      return MakeRecord<VynitRecord>();
  }
  return nullptr;
}

Result<MutableRecordPtr> NewRecordForDataset(std::string_view type) {
  auto t = ParseDatasetType(type);
  if (!t) return Failf("unhandled dataset type: {}", type);
  return NewRecord(*t);
}

// The Decoding state is thread_local, so parser buffers are reused per thread without locking.
// Each record gets its own copy of the scratch dimensions, with no sharing between records.
Result<MutableRecordPtr> DecodeRecord(DatasetType t, std::string_view json) {
  thread_local Decoding d;
  auto rec = d.Run(t, json);
  if (!rec) return rec;
  (*rec)->SetDims(std::make_shared<const Dimensions>(d.scratch));
  return rec;
}

Result<MutableRecordPtr> DecodeRecord(std::string_view type, std::string_view json) {
  auto t = ParseDatasetType(type);
  if (!t) return Failf("unhandled dataset type: {}", type);
  return DecodeRecord(*t, json);
}

// ---------------------------------------------------------------------------
// RecordDecoder

struct RecordDecoder::Impl {
  // Each RecordDecoder has its own parser and scratch, separate from the per-thread state that
  // DecodeRecord uses.
  Decoding decoding;
  // Maps a FieldsHash value to every distinct Dimensions seen with that hash. Entries live as long
  // as the decoder.
  std::unordered_map<std::size_t, std::vector<DimensionsPtr>> interned;
  // Counts the Dimensions objects created by InternSlow, which is the total number of bucket
  // entries.
  std::size_t distinct = 0;

  // The dimensions handed out most recently, checked first on the next record.
  DimensionsPtr last;

  DimensionsPtr Intern(const Dimensions& d) {
    // Consecutive records nearly always share their dimensions.
    if (last && last->Equal(d)) return last;
    last = InternSlow(d);
    return last;
  }

  // On a miss, copies the scratch dimensions into a new shared const object. For example, 1000
  // records alternating between two devices miss `last` almost every time, yet the buckets return
  // existing objects and `distinct` ends at 2.
  DimensionsPtr InternSlow(const Dimensions& d) {
    auto& bucket = interned[FieldsHash(d)];
    for (const auto& candidate : bucket) {
      if (candidate->Equal(d)) return candidate;
    }
    auto fresh = std::make_shared<const Dimensions>(d);
    bucket.push_back(fresh);
    ++distinct;
    return fresh;
  }
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the std::unique_ptr member requires.
RecordDecoder::~RecordDecoder() = default;

// Decodes the same way as DecodeRecord, but interns the dimensions. Records with equal dimensions
// therefore share one pointer.
Result<MutableRecordPtr> RecordDecoder::Decode(DatasetType t, std::string_view json) {
  auto rec = impl_->decoding.Run(t, json);
  if (!rec) return rec;
  (*rec)->SetDims(impl_->Intern(impl_->decoding.scratch));
  return rec;
}

std::size_t RecordDecoder::DistinctDimensions() const { return impl_->distinct; }

}  // namespace vyn::datasets
