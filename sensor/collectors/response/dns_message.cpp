/*
 * Checks DNS replies against the query that was sent and sends queries to a server given as
 * "ip:port". FirstAnswer requires the reply's ID, response flag, rcode 0 and echoed question to
 * match before returning the first A, AAAA or TXT record as text. Exchange checks the server text,
 * builds a socket address with no name lookup, and passes the wire exchange to ExchangeWith.
 * Reader walks the message with bounds checks: each read fails instead of going past the end.
 */
#include "sensor/collectors/response/dns_message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "sensor/collectors/response/dns_transport.h"
#include "sensor/pkg/anyping/url.h"

namespace vyn::collectors::dnsmsg {
namespace {

Error Malformed() { return Error::New("malformed dns message"); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> m) : m_(m) {}
  // Big-endian, as DNS fields are on the wire.
  bool U16(std::uint16_t* v) {
    if (pos_ + 2 > m_.size()) return false;
    *v = static_cast<std::uint16_t>((m_[pos_] << 8) | m_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool Skip(std::size_t n) {
    if (pos_ + n > m_.size()) return false;
    pos_ += n;
    return true;
  }
  // Reads a possibly compressed name as lower-case dotted text.
  bool Name(std::string* out) {
    out->clear();
    std::size_t p = pos_;
    bool jumped = false;
    int hops = 0;
    while (true) {
      if (p >= m_.size()) return false;
      const std::uint8_t len = m_[p];
      // A pointer uses the top two bits as 11 and the next 14 bits as an offset. pos_ moves only
      // past the first pointer, because the rest of the name lies elsewhere. More than 16 hops
      // fails, which ends pointer loops.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= m_.size() || ++hops > 16) return false;
        const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | m_[p + 1]);
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      // The label types 01 and 10 are rejected.
      if ((len & 0xC0) != 0) return false;
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        if (out->empty()) out->push_back('.');  // the root name
        return true;
      }
      // Names are held to 255 characters. The output keeps a trailing dot: "Example.COM" reads as
      // "example.com.".
      if (p + 1 + len > m_.size() || out->size() + len + 1 > 255) return false;
      for (std::size_t i = 0; i < len; ++i) {
        out->push_back(static_cast<char>(std::tolower(m_[p + 1 + i])));
      }
      out->push_back('.');
      p += 1 + len;
    }
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> m_;
  std::size_t pos_ = 0;
};

// Gives the same lower-case, dot-terminated form that Reader::Name produces, so the two compare:
// "Example.com" becomes "example.com.", and empty becomes ".".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

}  // namespace

Result<std::string> FirstAnswer(std::span<const std::uint8_t> msg, std::uint16_t id, const Question& q) {
  Reader r(msg);
  std::uint16_t gotID = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(&gotID) || !r.U16(&flags) || !r.U16(&qd) || !r.U16(&an) || !r.U16(&ns) || !r.U16(&ar)) {
    return Fail(Malformed());
  }
  // The ID must be the one sent, and the QR bit must mark a response.
  if (gotID != id || (flags & 0x8000) == 0) return Failf("dns answer does not match the query");
  // Any nonzero rcode fails, for example 3 for NXDOMAIN.
  if (const int rcode = flags & 0x000F; rcode != 0) return Failf("dns server answered rcode {}", rcode);
  // The question must be ours: an answer to another question proves nothing.
  if (qd != 1) return Failf("dns answer does not match the query");
  std::string name;
  std::uint16_t type = 0, qclass = 0;
  if (!r.Name(&name) || !r.U16(&type) || !r.U16(&qclass)) return Fail(Malformed());
  if (name != Lower(q.name) || type != q.type || qclass != q.qclass) {
    return Failf("dns answer does not match the query");
  }
  // Records are checked in order. Other types, such as CNAME, are stepped over by their data
  // length, owner names are not compared, and the TTL halves are read only to advance.
  for (int i = 0; i < an; ++i) {
    std::uint16_t rtype = 0, rclass = 0, rdlen = 0, ttlHi = 0, ttlLo = 0;
    if (!r.Name(&name) || !r.U16(&rtype) || !r.U16(&rclass) || !r.U16(&ttlHi) || !r.U16(&ttlLo) || !r.U16(&rdlen)) {
      return Fail(Malformed());
    }
    const std::size_t start = r.pos();
    if (!r.Skip(rdlen)) return Fail(Malformed());
    const std::uint8_t* rd = msg.data() + start;
    char buf[INET6_ADDRSTRLEN] = {};
    if (rtype == kTypeA && rdlen == 4) {
      inet_ntop(AF_INET, rd, buf, sizeof buf);
      return std::string(buf);
    }
    if (rtype == kTypeAAAA && rdlen == 16) {
      inet_ntop(AF_INET6, rd, buf, sizeof buf);
      return std::string(buf);
    }
    if (rtype == kTypeTXT) {
      // Only the first character-string is returned: a length byte followed by that many bytes,
      // which must fit inside the record data.
      if (rdlen < 1 || static_cast<std::size_t>(rd[0]) + 1 > rdlen) return Fail(Malformed());
      return std::string(reinterpret_cast<const char*>(rd + 1), rd[0]);
    }
  }
  return Failf("no answer found");
}

Result<std::vector<std::uint8_t>> Exchange(const Context& ctx, std::string_view server,
                                           std::span<const std::uint8_t> query, std::uint16_t id) {
  auto hp = anyping::SplitHostPort(server);
  if (!hp) return Fail(Error::Wrap("invalid dns server", hp.error()));
  // atoi turns non-numeric text into 0, which the range check rejects along with ports above
  // 65535.
  const int port = std::atoi(hp->port.c_str());
  if (port <= 0 || port > 65535) return Failf("invalid dns server port: {}", hp->port);
  // Servers are addresses, never names: a lookup here would leak traffic.
  auto addr = MakeServerAddress(hp->host, port);
  if (!addr) return Failf("dns server is not an IP address: {}", hp->host);
  auto answer = ExchangeWith(ctx, *addr, query, id);
  if (!answer) return Fail(Error::Wrap("dns exchange", answer.error()));
  return answer;
}

}  // namespace vyn::collectors::dnsmsg
