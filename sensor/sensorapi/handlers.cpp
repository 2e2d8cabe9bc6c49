// The handlers behind the route table, and the table itself.
#include <algorithm>
#include <charconv>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpx/json.h"
#include "sensor/pkg/httpx/router.h"
#include "sensor/sensorapi/server.h"

namespace vyn::sensorapi {

namespace {

constexpr std::size_t kMaxJsonBody = 1 << 20;
// Cloud error texts reach the caller; keep them short.
constexpr std::size_t kMaxErrorText = 1024;

// Returns "unknown error" for a null error; otherwise the message cut to its first kMaxErrorText
// bytes, so a 5000-byte cloud message reaches the client as 1024 bytes. The cloud account handlers
// use it, while store and teleport handlers pass the full message.
std::string Capped(const Error& e) {
  std::string m = e ? e.Message() : std::string("unknown error");
  if (m.size() > kMaxErrorText) m.resize(kMaxErrorText);
  return m;
}

// Strips the six ASCII whitespace characters from both ends. An empty or all-whitespace input
// returns "", which the invite and link handlers treat as a missing path value.
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Starts from {"status":"ok"} and copies each member of extra over it. Because Json keeps
// insertion order, "status" is written first; an extra "status" key would replace it.
void WriteOk(httpx::ResponseWriter& w, Json extra = Json::object()) {
  Json j{{"status", "ok"}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  httpx::WriteJson(w, 200, j);
}

// Reads and parses a JSON body; the error text is the decoder's.
Result<nlohmann::json> DecodeBody(httpx::Request& r) {
  // A read failure, including a body over kMaxJsonBody (1 << 20 = 1048576 bytes), is returned as
  // is. An empty or whitespace-only body becomes the error "EOF" rather than a parser message.
  auto body = httpx::ReadAll(*r.body, kMaxJsonBody);
  if (!body) return Fail(body.error());
  if (Trim(*body).empty()) return Failf("EOF");
  try {
    return nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return Failf("{}", e.what());
  }
}

// A string member of a decoded object ("" when absent or null).
Result<std::string> StringField(const nlohmann::json& j, const char* name) {
  // A body that is not an object (array, string, number) fails with its type name, so the handlers
  // answer 400 before looking up any member.
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into request object", j.type_name());
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("json: cannot unmarshal {} into field {} of type string", it->type_name(), name);
  return it->get<std::string>();
}

// "name.ext" → name and extension ("" when none).
std::pair<std::string, std::string> SplitDataset(const std::string& s) {
  // Only the text between the first and second dot is the extension: "wifi.jsonl" gives
  // ("wifi","jsonl"), "wifi.json.gz" gives ("wifi","json"), and "wifi" gives ("wifi","").
  auto dot = s.find('.');
  if (dot == std::string::npos) return {s, ""};
  auto second = s.find('.', dot + 1);
  return {s.substr(0, dot), s.substr(dot + 1, second == std::string::npos ? std::string::npos : second - dot - 1)};
}

// Empty text yields 0, which the range read treats as no limit. One leading '+' is dropped, so
// "+1700" parses as 1700 while "+" alone fails. The whole text must be consumed, so "12ms" fails.
bool ParseMillis(const std::string& s, std::int64_t* out) {
  if (s.empty()) {
    *out = 0;
    return true;
  }
  std::string_view v = s;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && p == v.data() + v.size();
}

// Checks every Accept-Encoding value and matches the substring "gzip" anywhere in it, without
// looking at quality values.
bool AcceptsGzip(const httpx::Request& r) {
  for (const auto& v : r.header.Values("Accept-Encoding")) {
    if (v.find("gzip") != std::string::npos) return true;
  }
  return false;
}

// The parameters each allowed trigger takes.
const std::map<std::string, std::vector<std::string>>& AllowedTriggers() {
  // Allocated once and never deleted, so the map stays usable even during static destruction. Its
  // keys are the only trigger names EventTrigger accepts, and each vector lists the query
  // parameters forwarded with that event.
  static const auto* m = new std::map<std::string, std::vector<std::string>>{
      {"bandwidth.content.refresh", {}},
      {"bandwidth.top.refresh", {}},
      {"nearby_ap.scan", {"duration"}},
  };
  return *m;
}

// Names the caller for dataset read positions: the source sensor for an in-process teleport
// request, else the common name of a verified TLS peer, else "".
std::string SourceOf(const httpx::Request& r) {
  if (r.IsInProcessTeleport()) return r.source_vyn_id;
  if (const auto* tls = r.Tls(); tls != nullptr && tls->PeerVerified()) return tls->peer_common_name;
  return "";
}

}  // namespace

// Holds only a reference to the Server. Routes keeps one instance alive through shared_ptr
// captures in the route closures, and every handler reaches the backend through b().
struct Server::Handlers {
  Server& s;
  Backend& b() { return *s.backend_; }

  void Device(httpx::ResponseWriter& w, httpx::Request& r) {
    SensorAuth auth = GetAuthContext(r);
    auto dev = b().GetDeviceInfo();
    if (!dev) return WriteJsonError(w, 500, dev.error().Message());
    // With refresh=true the identity is refreshed synchronously first. If another refresh is
    // already running, the handler waits 500 ms for it instead. Any other failure is only logged,
    // and the answer is still built from the cached identity.
    if (r.Query().Get("refresh") == "true") {
      auto st = b().RefreshVynInfo(r.ctx);
      if (!st && Is(st.error(), ErrVynRefreshInProgress())) {
        SleepFor(r.ctx, std::chrono::milliseconds(500));
      } else if (!st) {
        log::Warn("failed to refresh vyn info", {{"error", st.error()}});
      }
    }
    VynInfo info = b().GetVynInfo();
    Json j = Json::object();
    // The cloud name wins. An unnamed or unlinked sensor reports the platform's device name.
    j["name"] = info.name.empty() ? dev->name : info.name;
    j["full_name"] = dev->full_name;
    j["operating_system"] = dev->operating_system;
    j["cpu_count"] = dev->cpu_count;
    // Optional device fields are left out of the answer when empty or zero, rather than sent as ""
    // or 0.
    if (!dev->cpu_model.empty()) j["cpu_model"] = dev->cpu_model;
    if (!dev->device_model.empty()) j["device_model"] = dev->device_model;
    if (dev->total_memory_bytes != 0) j["total_mem_bytes"] = dev->total_memory_bytes;
    auto start = b().StartTimeMs();
    j["start_time"] = start ? Json(*start) : Json(nullptr);
    j["linked"] = info.IsLinked();
    // Linking is offered only to an unlinked sensor, and on an embedded sensor only to a local
    // caller. These are the same conditions LegacyDeviceLink and DeviceLinkToken enforce.
    j["linking_available"] = !info.IsLinked() && (!b().IsEmbedded() || auth.auth_type == kAuthLocal);
    j["privileged_access"] = auth.role == RoleType::kAdmin;
    // Only the first owner is reported; a sensor with no owners gives "".
    j["owner"] = info.owners.empty() ? std::string() : info.owners.front();
    j["vyn_id"] = info.vyn_id;
    j["api_version"] = "3.0.0";
    j["vyn_version"] = b().Version();
    if (!info.links.empty()) {
      Json links = Json::array();
      for (const auto& l : info.links) links.push_back(l.json);
      j["links"] = links;
    }
    httpx::WriteJson(w, 200, j);
  }

  void LegacyDeviceLink(httpx::ResponseWriter& w, httpx::Request& r) {
    SensorAuth auth = GetAuthContext(r);
    // The embedded check runs first, so a remote caller on an embedded sensor gets this 403
    // whatever its token type.
    if (b().IsEmbedded() && auth.auth_type != kAuthLocal) {
      return WriteJsonError(w, 403, "cannot link desktop device remotely");
    }
    if (auth.auth_type != kAuthLong && auth.auth_type != kAuthLocal) {
      return WriteJsonError(w, 403, "long-lived user token is required to link a device");
    }
    // Linking takes two cloud calls: a fresh device token, then a link with that token and the
    // caller's own token. A failure in either step answers 500 with the capped cloud text.
    auto token = b().GetDeviceToken(r.ctx);
    if (!token) return WriteJsonError(w, 500, Capped(token.error()));
    if (auto st = b().LinkDevice(r.ctx, token->token, auth.token); !st) {
      return WriteJsonError(w, 500, Capped(st.error()));
    }
    // Started without waiting, so the response can return before the new link shows in GetVynInfo.
    b().RefreshVynInfoAndOverridesAsync();
    WriteOk(w);
  }

  void Rename(httpx::ResponseWriter& w, httpx::Request& r, bool legacy) {
    SensorAuth auth = GetAuthContext(r);
    auto body = DecodeBody(r);
    if (!body) return WriteJsonError(w, 400, body.error().Message());
    auto name = StringField(*body, "name");
    if (!name) return WriteJsonError(w, 400, name.error().Message());
    DeviceAuthorization da;
    // Only the v1 route forwards the caller's token, requiring a valid user unless the request is
    // local. The v2 route relies on its RequireAdmin option and sends an empty authorization. A
    // missing or null name reaches the backend as "".
    if (legacy) {
      da.require_valid_user = auth.auth_type != kAuthLocal;
      da.user_token = auth.token;
    }
    if (auto st = b().RenameDevice(r.ctx, *name, da); !st) return WriteJsonError(w, 500, Capped(st.error()));
    b().RefreshVynInfoAndOverridesAsync();
    WriteOk(w);
  }

  void DeviceLinkToken(httpx::ResponseWriter& w, httpx::Request& r) {
    SensorAuth auth = GetAuthContext(r);
    // An already linked sensor is refused before the embedded check, so even a remote caller gets
    // 400 here.
    if (b().GetVynInfo().IsLinked()) return WriteJsonError(w, 400, "vyn is already linked to an account");
    if (b().IsEmbedded() && auth.auth_type != kAuthLocal) {
      return WriteJsonError(w, 403, "cannot link desktop device remotely");
    }
    auto token = b().GetDeviceToken(r.ctx);
    if (!token) return WriteJsonError(w, 500, Capped(token.error()));
    httpx::WriteJson(w, 200, Json{{"token", token->token}, {"expiration", token->expiration_ms}});
  }

  void GetInviteDetails(httpx::ResponseWriter& w, httpx::Request& r) {
    // Whitespace around the path value is trimmed, so a code of only spaces answers 400 without a
    // cloud call.
    std::string code = Trim(r.PathValue("invite_code"));
    if (code.empty()) return WriteJsonError(w, 400, "invite code is required");
    auto invite = b().GetInvite(r.ctx, code);
    if (!invite) return WriteJsonError(w, 500, Capped(invite.error()));
    httpx::WriteJson(w, 200, *invite);
  }

  // Accepting an invite and removing a link need an admin (or the local
  // user interface) on every client type.
  void AcceptInvite(httpx::ResponseWriter& w, httpx::Request& r) {
    if (GetAuthContext(r).role != RoleType::kAdmin) {
      return WriteJsonError(w, 403, "You must be on a device or an admin to accept an invite");
    }
    std::string code = Trim(r.PathValue("invite_code"));
    if (code.empty()) return WriteJsonError(w, 400, "invite code is required");
    if (auto st = b().AcceptInvite(r.ctx, code); !st) return WriteJsonError(w, 500, Capped(st.error()));
    b().RefreshVynInfoAndOverridesAsync();
    WriteOk(w);
  }

  void RemoveDeviceLink(httpx::ResponseWriter& w, httpx::Request& r) {
    if (GetAuthContext(r).role != RoleType::kAdmin) {
      return WriteJsonError(w, 403, "You must be on a device or an admin to remove a device link");
    }
    std::string org = Trim(r.PathValue("organization_id"));
    if (org.empty()) return WriteJsonError(w, 400, "organization ID is required");
    if (auto st = b().RemoveDeviceLink(r.ctx, org); !st) return WriteJsonError(w, 500, Capped(st.error()));
    b().RefreshVynInfoAndOverridesAsync();
    WriteOk(w);
  }

  void DeploymentToken(httpx::ResponseWriter& w, httpx::Request& r) {
    if (b().IsEmbedded() && GetAuthContext(r).auth_type != kAuthLocal) {
      return WriteJsonError(w, 403, "cannot link embedded device remotely");
    }
    auto body = DecodeBody(r);
    if (!body) return WriteJsonError(w, 400, body.error().Message());
    auto token = StringField(*body, "token");
    if (!token) return WriteJsonError(w, 400, token.error().Message());
    if (auto st = b().ApplyDeploymentToken(r.ctx, *token); !st) {
      // Backend errors map to statuses: already linked gives 403, an invalid token 404, and
      // anything else 500.
      int status = Is(st.error(), ErrDeploymentTokenAlreadyLinked()) ? 403
                   : Is(st.error(), ErrDeploymentTokenInvalid())     ? 404
                                                                     : 500;
      return WriteJsonError(w, status, Capped(st.error()));
    }
    b().RefreshVynInfoAndOverridesAsync();
    WriteOk(w);
  }

  void UserSensorToken(httpx::ResponseWriter& w, httpx::Request& r) {
    // Exchanges the caller's own token from the auth context. The answer is the bare token as a
    // JSON string.
    auto token = b().GetUserSensorToken(r.ctx, GetAuthContext(r).token);
    if (!token) return WriteJsonError(w, 500, Capped(token.error()));
    httpx::WriteJson(w, 200, Json(*token));
  }

  void Summary(httpx::ResponseWriter& w, httpx::Request&) {
    auto summary = b().Summary();
    if (!summary) return WriteJsonError(w, 500, summary.error().Message());
    httpx::WriteJson(w, 200, *summary);
  }

  void Nearby(httpx::ResponseWriter& w, httpx::Request&) {
    auto nearby = b().NearbyVyns();
    // Answers JSON null when the backend has no discovery.
    httpx::WriteJson(w, 200, nearby ? *nearby : Json(nullptr));
  }

  void EventTrigger(httpx::ResponseWriter& w, httpx::Request& r) {
    std::string key = r.PathValue("key");
    auto it = AllowedTriggers().find(key);
    // An unknown key is refused before any query parameter is read.
    if (it == AllowedTriggers().end()) return WriteJsonError(w, 400, "event trigger is invalid");
    Json data = nullptr;
    auto query = r.Query();
    // Only the parameters listed for this trigger are forwarded, as strings, and only the first
    // value of a repeated one. For example, nearby_ap.scan?duration=5&duration=9&x=1 sends
    // {"duration":"5"} and logs x at debug. With no allowed parameters, data stays null.
    for (const auto& [name, value] : query.Pairs()) {
      bool allowed = std::find(it->second.begin(), it->second.end(), name) != it->second.end();
      if (!allowed) {
        log::Debug("ignoring disallowed query parameter", {{"key", key}, {"param", name}});
        continue;
      }
      if (data.is_null()) data = Json::object();
      if (!data.contains(name)) data[name] = value;
    }
    auto id = b().TriggerEvent(key, data);
    if (!id) return WriteJsonError(w, 500, id.error().Message());
    WriteOk(w, Json{{"eventID", *id}});
  }

  void GetLogs(httpx::ResponseWriter& w, httpx::Request&) {
    Json arr = Json::array();
    for (auto& line : b().Logs()) arr.push_back(std::move(line));
    httpx::WriteJson(w, 200, arr);
  }

  void PostLogs(httpx::ResponseWriter& w, httpx::Request& r) {
    auto body = DecodeBody(r);
    if (!body) return httpx::WritePlainError(w, 400, body.error().Message());
    if (!body->is_array()) return httpx::WritePlainError(w, 400, "json: cannot unmarshal non-array into []Log");
    std::vector<std::pair<log::Level, std::string>> entries;
    // Every entry is checked before any is logged, so one malformed entry rejects the whole batch
    // with a plain-text 400 and logs nothing. An unknown or absent level is logged at info.
    for (const auto& e : *body) {
      auto level = StringField(e, "level");
      auto message = StringField(e, "message");
      if (!level) return httpx::WritePlainError(w, 400, level.error().Message());
      if (!message) return httpx::WritePlainError(w, 400, message.error().Message());
      log::Level l = *level == "debug"   ? log::Level::kDebug
                     : *level == "warn"  ? log::Level::kWarn
                     : *level == "error" ? log::Level::kError
                                         : log::Level::kInfo;
      entries.emplace_back(l, *message);
    }
    for (const auto& [l, m] : entries) log::Log(l, m);
    // Success answers 200 with an empty body.
    w.WriteHeader(200);
  }

  void GetConfig(httpx::ResponseWriter& w, httpx::Request&) {
    if (!b().HasConfig()) return WriteJsonError(w, 500, "config is not available");
    Json j = Json::object();
    // Each UI key maps to its array of string values.
    for (const auto& [k, v] : b().GetUIValues()) j[k] = v;
    httpx::WriteJson(w, 200, j);
  }

  void PostConfig(httpx::ResponseWriter& w, httpx::Request& r) {
    if (!b().HasConfig()) return WriteJsonError(w, 500, "config is not available");
    // The raw body goes to the backend unparsed. Read and update failures answer fixed texts; the
    // update failure's detail goes only to the error log.
    auto body = httpx::ReadAll(*r.body, kMaxJsonBody);
    if (!body) return WriteJsonError(w, 400, "failed to read request body");
    if (auto st = b().UpdateLocalOverrides(*body); !st) {
      log::Error("failed to update overrides", {{"error", st.error()}});
      return WriteJsonError(w, 500, "failed to update overrides");
    }
    WriteOk(w);
  }

  void Discrete(httpx::ResponseWriter& w, httpx::Request& r) {
    // Collects every repeated key parameter, so ?key=a&key=b asks for both.
    auto keys = r.Query().All("key");
    if (keys.empty()) return WriteJsonError(w, 400, "at least one key is required");
    auto values = b().Discrete(keys);
    if (!values) return WriteJsonError(w, 500, values.error().Message());
    httpx::WriteJson(w, 200, *values);
  }

  void PostDiscrete(httpx::ResponseWriter& w, httpx::Request& r) {
    auto body = httpx::ReadAll(*r.body, kMaxJsonBody);
    if (!body) return WriteJsonError(w, 400, body.error().Message());
    if (auto st = b().PostDiscrete(r.PathValue("key"), *body); !st) {
      const std::string& m = st.error().Message();
      // The status is chosen from the error text: a message starting with "failed" answers 500,
      // and any other message is treated as bad input and answers 400. Success answers JSON null.
      return WriteJsonError(w, m.rfind("failed", 0) == 0 ? 500 : 400, m);
    }
    httpx::WriteJson(w, 200, Json(nullptr));
  }

  void Datasets(httpx::ResponseWriter& w, httpx::Request& r) {
    auto [name, ext] = SplitDataset(r.PathValue("dataset"));
    auto q = r.Query();
    std::string id = q.Get("id");
    if (id.empty()) return WriteJsonError(w, 400, "'id' query parameter is required");
    bool anonymise = false;
    // Requests IsLocalAPIRequest accepts may read only datasets listed in datasets.api, and get
    // 404 when there is no configuration. Their records are anonymised only when identifiable is
    // set and false, so an unset value leaves them as stored.
    if (IsLocalAPIRequest(r)) {
      auto api = b().DataApi();
      if (!api || std::find(api->datasets.begin(), api->datasets.end(), name) == api->datasets.end()) {
        return WriteJsonError(w, 404, fmt::format("dataset not found: {}", name));
      }
      anonymise = api->identifiable.has_value() && !*api->identifiable;
    }
    // The extension is checked before the read position moves, so a
    // refused request costs the client no records.
    bool lines = ext == "jsonl" || ext == "ndjson";
    if (ext != "json" && !lines) return WriteJsonError(w, 400, "extension is unsupported");

    // Read positions are kept per dataset and per client key, built from the source and the id
    // parameter. A verified peer "abc" with id=1 uses "abc:1"; an unverified caller with id=1 uses
    // ":1".
    std::string client = SourceOf(r) + ":" + id;
    std::int64_t after = s.dataset_state_->MaxCreationTS(name, client);
    auto records = b().RecordsCreatedAfter(name, after, anonymise);
    if (!records) return WriteJsonError(w, 404, records.error().Message());
    // Records arrive in creation order, so the last one carries the newest time. The position
    // moves only when something was returned, so an empty read leaves it for the next call.
    if (!records->empty()) s.dataset_state_->UpdateMaxCreationTS(name, client, records->back().created_ms);
    if (!lines) {
      Json arr = Json::array();
      for (auto& rec : *records) arr.push_back(std::move(rec.json));
      return httpx::WriteJson(w, 200, arr);
    }
    // For NDJSON, encoded records are collected and written in batches of at least 64 KiB, with
    // the remainder written at the end. A failed write ends the loop because the headers are
    // already sent.
    w.Header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    std::string out;
    for (const auto& rec : *records) {
      out += httpx::EncodeJson(rec.json);
      if (out.size() >= 64 * 1024) {
        if (!w.Write(out)) return;
        out.clear();
      }
    }
    if (!out.empty()) (void)w.Write(out);
  }

  void DatasetsRange(httpx::ResponseWriter& w, httpx::Request& r) {
    auto [name, ext] = SplitDataset(r.PathValue("dataset"));
    ExportFormat format;
    std::string content_type;
    if (ext == "json") {
      format = ExportFormat::kJsonArray;
      content_type = "application/json";
    } else if (ext == "jsonl" || ext == "ndjson") {
      format = ExportFormat::kJsonLines;
      content_type = "application/x-ndjson";
    } else {
      return WriteJsonError(w, 400, "extension is unsupported");
    }
    auto q = r.Query();
    std::int64_t start = 0, end = 0;
    // An absent start or end parses as 0. The error names whichever bound failed to parse.
    if (!ParseMillis(q.Get("start"), &start)) return WriteJsonError(w, 400, "invalid start timestamp");
    if (!ParseMillis(q.Get("end"), &end)) return WriteJsonError(w, 400, "invalid end timestamp");
    // This route is registered without the compression middleware. Gzip is decided here from
    // Accept-Encoding and produced by the backend stream, and Content-Encoding is set only in that
    // case.
    bool gzip = AcceptsGzip(r);
    auto stream = b().OpenRange(name, start, end, format, gzip);
    // Vary is added before the open result is checked, so a 404 carries it too.
    w.Header().Add("Vary", "Accept-Encoding");
    if (!stream) return WriteJsonError(w, 404, stream.error().Message());
    if (gzip) w.Header().Set("Content-Encoding", "gzip");
    w.Header().Set("Content-Type", content_type);
    // Only a closed range that ends before the store's open window can
    // never change.
    std::int64_t open = b().OpenWindowStartMs();
    // For example, end=1000 with a window start of 2000 is cached for a year. An open-ended range
    // (end=0) or an unknown window start (0) gets no-cache.
    bool immutable = end > 0 && open > 0 && end <= open;
    w.Header().Set("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
    w.WriteHeader(200);
    // The stream is copied in chunks of up to 64 KiB until Read returns 0.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = (*stream)->Read(buf);
      if (!n) {
        log::Error("error streaming segment data", {{"error", n.error()}, {"dataset", name}});
        w.Abort();  // a cut stream must not look complete
        return;
      }
      if (*n == 0) break;
      if (auto st = w.Write(std::string_view(buf.data(), *n)); !st) {
        log::Error("error streaming segment data", {{"error", st.error()}, {"dataset", name}});
        w.Abort();
        return;
      }
    }
  }

  void Catalog(httpx::ResponseWriter& w, httpx::Request&) {
    auto c = b().Catalog();
    if (!c) return WriteJsonError(w, 404, c.error().Message());
    httpx::WriteJson(w, 200, *c);
  }

  void TeleportConnect(httpx::ResponseWriter& w, httpx::Request& r) {
    std::string id = r.PathValue("vyn_id");
    if (auto st = b().TeleportConnect(r.ctx, id); !st) {
      // Only an authorization refusal answers 403; every other connect failure answers 500 with
      // the backend's full message.
      return WriteJsonError(w, Is(st.error(), ErrNotAuthorizedToTeleport()) ? 403 : 500, st.error().Message());
    }
    WriteOk(w);
  }

  void TeleportDisconnect(httpx::ResponseWriter& w, httpx::Request& r) {
    std::string id = r.PathValue("vyn_id");
    if (auto st = b().TeleportDisconnect(id); !st) {
      // A sensor with no teleport client answers 400, as TeleportStatus does; other failures
      // answer 500.
      return WriteJsonError(w, Is(st.error(), ErrTeleportClientNotFound()) ? 400 : 500, st.error().Message());
    }
    log::Info("Teleport disconnected", {{"vyn_id", id}});
    WriteOk(w);
  }

  void TeleportStatus(httpx::ResponseWriter& w, httpx::Request& r) {
    auto st = b().TeleportStatus(r.PathValue("vyn_id"));
    if (!st) {
      return WriteJsonError(w, Is(st.error(), ErrTeleportClientNotFound()) ? 400 : 500, st.error().Message());
    }
    httpx::WriteJson(w, 200, *st);
  }
};

httpx::Handler Server::Routes(const std::vector<httpx::Middleware>& middlewares) {
  // weak_from_this is empty unless the Server is owned by a std::shared_ptr; otherwise every route
  // would answer 503. All route closures share the one handlers object.
  std::weak_ptr<Server> weak = weak_from_this();
  auto handlers = std::make_shared<Handlers>(Handlers{*this});
  httpx::Router router;

  // Each route gets these auth options in order: WithVyn, then the JWT key, long-token issuer and
  // local request role copied at registration time, then the route's own options. Its middleware
  // list is the caller's list, then compression when asked, then the auth middleware last.
  auto handle = [&](std::string_view pattern, httpx::Handler h, std::vector<AuthOption> opts, bool gzip) {
    std::vector<AuthOption> all = {WithVyn(), [key = jwt_verify_key_, iss = options_.long_token_issuer,
                                               role = options_.local_request_role](AuthConfig& c) {
                                     c.jwt_verify_key = key;
                                     c.long_token_issuer = iss;
                                     c.local_request_role = role;
                                   }};
    all.insert(all.end(), opts.begin(), opts.end());
    std::vector<httpx::Middleware> chain = middlewares;
    if (gzip) chain.push_back(MiddlewareCompression());
    chain.push_back(MiddlewareAuth(std::move(all)));
    // Handlers keep the server alive while they run; the route table does
    // not (listeners the server owns hold it).
    httpx::Handler wrapped = [weak, h = std::move(h)](httpx::ResponseWriter& w, httpx::Request& r) {
      // The lock holds the Server for the whole call. Once it is gone, requests get a plain 503
      // instead of reaching the handlers.
      auto self = weak.lock();
      if (!self) return httpx::WritePlainError(w, 503, "server is shutting down");
      h(w, r);
    };
    auto st = router.Handle(pattern, httpx::Chain(std::move(wrapped), chain));
    // A failed registration is only logged; the table is still returned, without that route.
    if (!st) log::Error("route registration failed", {{"pattern", std::string(pattern)}, {"error", st.error()}});
  };
  // Adapts a Handlers member function to an httpx::Handler; each closure holds a shared_ptr to the
  // handlers object.
  auto H = [handlers](void (Handlers::*fn)(httpx::ResponseWriter&, httpx::Request&)) -> httpx::Handler {
    return [handlers, fn](httpx::ResponseWriter& w, httpx::Request& r) { ((*handlers).*fn)(w, r); };
  };
  using V = std::vector<AuthOption>;

  // Routes with an empty option list rely only on the shared auth options. Handlers such as
  // AcceptInvite check the role themselves.
  handle("GET /api/v1/device", H(&Handlers::Device), V{}, false);
  handle("POST /api/v1/device/link", H(&Handlers::LegacyDeviceLink), V{}, false);
  handle(
      "POST /api/v1/device/rename",
      [handlers](httpx::ResponseWriter& w, httpx::Request& r) { handlers->Rename(w, r, true); }, V{}, false);
  // Summary, v2 datasets and catalog are the only routes that get the compression middleware.
  handle("GET /api/v1/summary", H(&Handlers::Summary), V{}, true);
  handle("GET /api/v1/nearby", H(&Handlers::Nearby), V{LocalOnly()}, false);
  // The v1 aliases of member-only routes ask for the same role.
  handle("POST /api/v1/events/{key}/trigger", H(&Handlers::EventTrigger), V{RequireMember()}, false);
  handle("GET /api/v1/logs", H(&Handlers::GetLogs), V{RequireMember()}, false);
  // Posting logs, teleport control, invite details, the user sensor token and discrete writes are
  // limited to local requests.
  handle("POST /api/v1/logs", H(&Handlers::PostLogs), V{LocalOnly()}, false);
  handle("POST /api/v1/teleport/{vyn_id}/connect", H(&Handlers::TeleportConnect), V{LocalOnly()}, false);
  handle("POST /api/v1/teleport/{vyn_id}/disconnect", H(&Handlers::TeleportDisconnect), V{LocalOnly()}, false);
  handle("GET /api/v1/teleport/{vyn_id}/status", H(&Handlers::TeleportStatus), V{LocalOnly()}, false);
  handle("GET /api/v2/config", H(&Handlers::GetConfig), V{}, false);
  handle("POST /api/v2/config", H(&Handlers::PostConfig), V{RequireAdmin()}, false);
  handle("GET /api/v2/device/linktoken", H(&Handlers::DeviceLinkToken), V{}, false);
  handle("GET /api/v2/invites/{invite_code}", H(&Handlers::GetInviteDetails), V{LocalOnly()}, false);
  handle("POST /api/v2/invites/{invite_code}/accept", H(&Handlers::AcceptInvite), V{}, false);
  handle("DELETE /api/v2/device/links/{organization_id}", H(&Handlers::RemoveDeviceLink), V{}, false);
  handle("GET /api/v2/logs", H(&Handlers::GetLogs), V{RequireMember()}, false);
  handle(
      "POST /api/v2/device/rename",
      [handlers](httpx::ResponseWriter& w, httpx::Request& r) { handlers->Rename(w, r, false); }, V{RequireAdmin()},
      false);
  handle("POST /api/v2/device/deployment", H(&Handlers::DeploymentToken), V{}, false);
  handle("GET /api/v2/user/sensor-token", H(&Handlers::UserSensorToken), V{LocalOnly()}, false);
  handle("POST /api/v2/events/{key}/trigger", H(&Handlers::EventTrigger), V{RequireMember()}, false);
  handle("GET /api/v2/datasets/{dataset}", H(&Handlers::Datasets), V{}, true);
  // A backend without an assistant endpoint returns a null handler. The route then still exists
  // and answers 503 "mcp is not available".
  auto mcp = backend_->McpHandler();
  if (!mcp) mcp = [](httpx::ResponseWriter& w, httpx::Request&) { WriteJsonError(w, 503, "mcp is not available"); };
  handle("POST /mcp", mcp, V{}, false);

  // The measure routes take every method so that the handlers give their
  // own 405; GET also answers HEAD there.
  std::weak_ptr<Backend> wb = backend_;
  // The gate holds the backend weakly, so it does not keep it alive. It lets requests through only
  // while the backend exists and reports the measure server as enabled.
  auto gate = measureserver::MeasureGate([wb] {
    auto be = wb.lock();
    return be && be->MeasureServerEnabled();
  });
  // Both measure handlers share the server's clock and measure_limiter_.
  measureserver::HandlerOptions mopts;
  mopts.clock = clock();
  mopts.limiter = measure_limiter_;
  // SkipClientCertValidation lets measure traffic in without the client certificate check the
  // other routes apply.
  handle("/__down", httpx::Chain(measureserver::MeasureDownloadHandler(mopts), {gate}), V{SkipClientCertValidation()},
         false);
  handle("/__up", httpx::Chain(measureserver::MeasureUploadHandler(mopts), {gate}), V{SkipClientCertValidation()},
         false);

  handle(
      "GET /api/v2/diagnostics", [](httpx::ResponseWriter& w, httpx::Request&) { w.WriteHeader(200); }, V{}, false);
  handle("GET /api/v3/discrete", H(&Handlers::Discrete), V{}, false);
  handle("POST /api/v3/discrete/{key}", H(&Handlers::PostDiscrete), V{LocalOnly()}, false);
  // Registered without compression because DatasetsRange sets its own Content-Encoding from the
  // gzip stream.
  handle("GET /api/v3/datasets/{dataset}/range", H(&Handlers::DatasetsRange), V{}, false);
  handle("GET /api/v3/datasets/catalog", H(&Handlers::Catalog), V{}, true);
  return router.AsHandler();
}

}  // namespace vyn::sensorapi
