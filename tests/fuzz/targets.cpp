/*
 * Fuzz targets: each pairs a parser of outside input with a function that feeds it raw bytes and a
 * function that builds valid starting inputs. All of them are listed in one table that Targets()
 * returns. Most run functions only call the parsers and drop the results, so only crashes count.
 * Duration, catalog and configuration targets also check that their own encoding decodes again,
 * and call Broken to abort when it does not. Seeds come from the project's encoders (DNS query,
 * ICMP echo, speed-test PDUs, gzip, default configuration, embedded recipes) or from test data
 * under VYN_SOURCE_DIR.
 */
#include "tests/fuzz/targets.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sensor/collectors/response/dns_message.h"
#include "sensor/collectors/response/public_ip.h"
#include "sensor/pkg/anyping/dns.h"
#include "sensor/pkg/anyping/icmp_packet.h"
#include "sensor/pkg/anyping/url.h"
#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/file.h"
#include "sensor/pkg/httpx/url.h"
#include "sensor/pkg/udpst/pdu.h"
#include "sensor/vynstore/datasets/record.h"
#include "sensor/vynstore/datasets/test_records.h"
#include "sensor/vynstore/filestore/byte_source.h"
#include "sensor/vynstore/filestore/catalog.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "shared/config/config_data.h"
#include "shared/config/json_util.h"
#include "shared/config/recipe.h"
#include "shared/config/recipes.h"
#include "shared/config/url.h"
#include "shared/vyntime/time.h"

namespace vyn::fuzz {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Views the bytes as characters without copying, so the view is only valid while the input span
// is.
std::string_view Text(Bytes in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }

// Prints only the input size, never its contents, then aborts so the fuzzer records the input as a
// crash.
[[noreturn]] void Broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "broken promise: %s (input %zu bytes)\n", what, input.size());
  std::abort();
}

// A DNS answer from the network, checked against a question it may or may
// not answer; the ID is taken from the answer so that the parse goes deep.
void DNSAnswer(Bytes in) {
  // Takes the ID from the first two bytes, big-endian: 0x12 0x34 gives 0x1234, which matches the
  // seeds' query ID. Inputs shorter than two bytes use 0.
  const std::uint16_t id = in.size() >= 2 ? static_cast<std::uint16_t>(in[0] << 8 | in[1]) : 0;
  // The same answer is checked against one fixed name for each of the three record types.
  for (auto type : {collectors::dnsmsg::kTypeA, collectors::dnsmsg::kTypeAAAA, collectors::dnsmsg::kTypeTXT}) {
    (void)collectors::dnsmsg::FirstAnswer(in, id, {"example.net.", type, collectors::dnsmsg::kClassIN});
  }
  (void)anyping::dnsmsg::IsResponseTo(in, id);
}

// Whatever a raw ICMP socket delivers.
void ICMPPacket(Bytes in) {
  // Same nonce and ID as ICMPSeeds, so the seeded replies pass the comparisons in IsOurEchoReply.
  static const std::uint8_t kNonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (auto icmp = anyping::icmp::ICMPOfIPv4(in)) {
    // Any ICMP part the parser returns must lie wholly within the input bytes.
    if (icmp->data() < in.data() || icmp->data() + icmp->size() > in.data() + in.size()) {
      Broken("ICMP part outside the packet", Text(in));
    }
    (void)anyping::icmp::IsOurEchoReply(*icmp, 4, std::nullopt, 7, kNonce);
    (void)anyping::icmp::ParseQuotedEchoV4(*icmp);
  }
  (void)anyping::icmp::IsOurEchoReply(in, 6, 0x1234, 7, kNonce);
  (void)anyping::icmp::ParseQuotedEchoV4(in);
}

// Datagrams of the UDP speed test.
void UDPSpeedTestPDU(Bytes in) {
  (void)udpst::DecodeSetup(in);
  (void)udpst::DecodeActivation(in);
  (void)udpst::DecodeStatus(in);
  (void)udpst::DecodeLoad(in);
}

// URLs from the configuration (pingers, speed servers) and request targets
// from API clients.
void URLs(Bytes in) {
  // The same text goes through the configuration, anyping and httpx URL parsers.
  const auto text = Text(in);
  if (auto u = config::ParseUrl(text)) {
    (void)u->Hostname();
    (void)u->Port();
    (void)config::ParseQuery(u->rawQuery);
  }
  (void)anyping::ParseURL(text);
  (void)anyping::SplitHostPort(text);
  // ParseTarget receives the request method, so the text is tried once per method.
  for (auto method : {"GET", "OPTIONS", "CONNECT"}) {
    if (auto t = httpx::ParseTarget(text, method)) (void)httpx::ParseQuery(t->raw_query);
  }
}

// Durations and times of configuration values; a parsed duration must read
// back the same from its canonical form.
void DurationsAndTimes(Bytes in) {
  const auto text = Text(in);
  // For example, "1h2m3.5s" is parsed, formatted canonically and parsed again, and both values
  // must be equal.
  if (auto d = ParseDuration(text)) {
    auto again = ParseDuration(FormatDuration(*d));
    if (!again || *again != *d) Broken("duration does not round-trip", text);
  }
  (void)vyntime::ParseTime(text);
}

// A stored record line of any dataset type; a decoded record must encode.
void StoredRecord(Bytes in) {
  // The first byte selects the dataset type and the rest is the record line, so an empty input has
  // nothing to decode.
  if (in.empty()) return;
  const auto types = std::span(datasets::kAllDatasetTypes);
  // With five types, a first byte of 7 would pick types[2]. StoredRecordSeeds writes its prefix
  // bytes in this form.
  const auto type = types[in[0] % types.size()];
  if (auto r = datasets::DecodeRecord(type, Text(in.subspan(1)))) (void)(*r)->Encode();
}

// The store's catalog file; what decodes must survive its own encoding.
void Catalog(Bytes in) {
  // Only decodability of the re-encoding is checked, not equality with the first decode.
  auto c = vynstore::DecodeCatalog(Text(in));
  if (!c) return;
  auto again = vynstore::DecodeCatalog(vynstore::EncodeCatalog(*c));
  if (!again) Broken("catalog does not decode its own encoding", Text(in));
}

// A gzip file of the store, read up to 64 MiB (a tiny input may inflate
// far beyond what the fuzzer lets a run hold).
void Gzip(Bytes in) {
  // The input is copied into an owned string for the source, which GunzipSource then wraps.
  auto src = vynstore::GunzipSource(vynstore::StringSource(std::string(Text(in))));
  char buf[64 * 1024];
  // Stops at 64 MiB (67,108,864 bytes), on a failed read or on a zero-length read. The total can
  // pass the cap by at most one buffer.
  for (std::size_t total = 0; total < (64u << 20);) {
    auto n = src->Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
}

// The configuration file; what decodes must encode and decode again.
void ConfigFile(Bytes in) {
  // Three stages, each of which may reject: JSON parse, conversion to config data, then the round
  // trip.
  auto j = config::jsonutil::Parse(Text(in));
  if (!j) return;
  auto data = config::ConfigDataFromJson(*j);
  if (!data) return;
  auto again = config::ConfigDataToJson(*data);
  if (!again || !config::ConfigDataFromJson(*again)) Broken("configuration does not decode its own encoding", Text(in));
}

// A recipe text (local file or from the cloud).
void Recipe(Bytes in) { (void)config::ParseRecipe(Text(in)); }

// The body of the HTTPS public-IP lookup.
void TraceBody(Bytes in) { (void)collectors::ParseTraceBody(Text(in)); }

// --- seeds -------------------------------------------------------------

std::string Str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Writes v big-endian at at and at+1; both indexes must already exist in b.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Our query turned into an answer with one record of the given data.
std::string DNSAnswerSeed(std::uint16_t type, const std::vector<std::uint8_t>& rdata) {
  // If the query cannot be built, the seed is an empty string.
  auto q = anyping::dnsmsg::BuildQuery(0x1234, "example.net", type);
  if (!q) return {};
  auto b = *q;
  b[2] |= 0x80;    // QR: a response
  Put16(b, 6, 1);  // one answer
  // Record template: name pointer to offset 12 (the question name), type left as 0, class IN, TTL
  // 3600, data length left as 0.
  const std::uint8_t rr[] = {0xC0, 0x0C, 0, 0, 0, 1, 0, 0, 0x0E, 0x10, 0, 0};
  b.insert(b.end(), std::begin(rr), std::end(rr));
  // The type lies 10 bytes before the end of the 12-byte record and the data length in its last 2
  // bytes.
  Put16(b, b.size() - 10, type);
  Put16(b, b.size() - 2, static_cast<std::uint16_t>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
  return Str(b);
}

std::vector<std::string> DNSAnswerSeeds() {
  // TXT data is length-prefixed; 11 is the length of the string that follows.
  std::vector<std::uint8_t> txt = {11};
  for (char c : std::string_view("203.0.113.7")) txt.push_back(static_cast<std::uint8_t>(c));
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 1;
  return {DNSAnswerSeed(collectors::dnsmsg::kTypeA, {203, 0, 113, 7}),
          DNSAnswerSeed(collectors::dnsmsg::kTypeAAAA, v6), DNSAnswerSeed(collectors::dnsmsg::kTypeTXT, txt)};
}

std::vector<std::uint8_t> IPv4Header(std::size_t payload, std::uint8_t ttl) {
  std::vector<std::uint8_t> h = {0x45, 0, 0, 0, 0, 1, 0, 0, ttl, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  Put16(h, 2, static_cast<std::uint16_t>(20 + payload));
  // The checksum is computed while its own field is still zero.
  Put16(h, 10, anyping::icmp::Checksum(h));
  return h;
}

std::vector<std::string> ICMPSeeds() {
  static const std::uint8_t kNonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto echo = anyping::icmp::BuildEcho(4, 0x1234, 7, kNonce);
  auto reply = echo;
  reply[0] = 0;  // echo reply
  // The checksum covers its own field, so it is zeroed before being recomputed.
  Put16(reply, 2, 0);
  Put16(reply, 2, anyping::icmp::Checksum(reply));
  auto v4reply = IPv4Header(reply.size(), 64);
  v4reply.insert(v4reply.end(), reply.begin(), reply.end());
  // Time exceeded quoting our request's header and first 8 bytes.
  std::vector<std::uint8_t> exceeded = {11, 0, 0, 0, 0, 0, 0, 0};
  auto inner = IPv4Header(echo.size(), 1);
  exceeded.insert(exceeded.end(), inner.begin(), inner.end());
  // The first 8 bytes of the echo are its ICMP header, including ID and sequence.
  exceeded.insert(exceeded.end(), echo.begin(), echo.begin() + 8);
  // The checksum field is still zero from the initializer here.
  Put16(exceeded, 2, anyping::icmp::Checksum(exceeded));
  auto v4exceeded = IPv4Header(exceeded.size(), 64);
  v4exceeded.insert(v4exceeded.end(), exceeded.begin(), exceeded.end());
  auto v6reply = anyping::icmp::BuildEcho(6, 0x1234, 7, kNonce);
  // 129 is the ICMPv6 echo reply type.
  v6reply[0] = 129;
  return {Str(v4reply), Str(v4exceeded), Str(v6reply)};
}

std::vector<std::string> UDPSpeedTestSeeds() {
  auto load = udpst::Encode(udpst::LoadHdr{});
  // A load header followed by 64 payload bytes.
  std::string withPayload = Str(load) + std::string(64, 'x');
  return {Str(udpst::Encode(udpst::SetupPdu{})), Str(udpst::Encode(udpst::ActivationPdu{})),
          Str(udpst::Encode(udpst::StatusPdu{})), withPayload};
}

std::vector<std::string> URLSeeds() {
  // The seeds cover userinfo, port, percent escapes, a fragment, an IPv6 zone, origin form and the
  // asterisk target.
  return {"https://user:pw@example.net:8443/a/b%20c?x=1&y=%41+b#skipverify=1",
          "icmp://[fe80::1%25eth0]",
          "dns://127.0.0.1:53",
          "/v1/summary?json=1&a=%2B",
          "*",
          "h3://example.net#SkipVerify=true&x=1"};
}

std::vector<std::string> DurationSeeds() {
  return {"1h2m3.5s", "-1.5us", "0", "9223372036854775807ns", "300ms", "1767225600000"};
}

std::vector<std::string> StoredRecordSeeds() {
  std::vector<std::string> out;
  const auto types = std::span(datasets::kAllDatasetTypes);
  // Each line is prefixed with the index of the first type that decodes it; lines no type decodes
  // are dropped.
  for (const auto& line : datasets::testing_records::ReadLines(VYN_SOURCE_DIR "/sensor/vynstore/datasets/testdata/records.jsonl")) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (datasets::DecodeRecord(types[i], line)) {
        out.push_back(static_cast<char>(i) + line);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> CatalogSeeds() {
  // If the golden file cannot be read, the seed is an empty string.
  return {ReadFile(VYN_SOURCE_DIR "/sensor/vynstore/filestore/testdata/catalog_golden.json").value_or("")};
}

std::vector<std::string> GzipSeeds() {
  std::string lines;
  // Fifty JSON lines whose timestamps step by 1000.
  for (int i = 0; i < 50; ++i) lines += "{\"timestamp\":" + std::to_string(1767225600000 + i * 1000) + "}\n";
  auto member = [](std::string text) {
    auto z = vynstore::GzipSource(vynstore::StringSource(std::move(text)));
    auto all = vynstore::ReadAll(*z);
    return all ? *all : std::string();
  };
  // The second seed is two gzip members joined end to end.
  return {member(lines), member("a\n") + member("b\n")};
}

std::vector<std::string> ConfigFileSeeds() {
  std::vector<std::string> out;
  for (auto client : {"cli", "desktop"}) {
    // The serialized default configurations of two client kinds; any that fails to serialize is
    // skipped.
    if (auto j = config::ConfigDataToJson(config::DefaultConfigData(client))) out.push_back(j->dump());
  }
  return out;
}

std::vector<std::string> RecipeSeeds() {
  std::vector<std::string> out;
  for (const auto& f : config::EmbeddedRecipeFiles()) out.emplace_back(f.text);
  return out;
}

std::vector<std::string> TraceBodySeeds() {
  return {"fl=1\nh=example.net\nip=203.0.113.7\nts=1767225600.1\nvisit_scheme=https\n", "ip=2001:db8::1\n"};
}

// Each entry gives the name, the run function and the seed builder.
const Target kTargets[] = {
    {"dns_answer", DNSAnswer, DNSAnswerSeeds},
    {"icmp_packet", ICMPPacket, ICMPSeeds},
    {"udpst_pdu", UDPSpeedTestPDU, UDPSpeedTestSeeds},
    {"url", URLs, URLSeeds},
    {"duration_time", DurationsAndTimes, DurationSeeds},
    {"stored_record", StoredRecord, StoredRecordSeeds},
    {"catalog", Catalog, CatalogSeeds},
    {"gzip", Gzip, GzipSeeds},
    {"config_file", ConfigFile, ConfigFileSeeds},
    {"recipe", Recipe, RecipeSeeds},
    {"trace_body", TraceBody, TraceBodySeeds},
};

}  // namespace

std::span<const Target> Targets() { return kTargets; }

}  // namespace vyn::fuzz
