/*
 * Serializes and parses the test's fixed wire records field by field in network byte order, using
 * the small writer and reader classes Out and In, which take an explicit byte offset at every
 * call. Each Encode overload writes every field as it stands, checksum included; the
 * array-returning overloads make a zeroed array and pass it to the span overloads. Each Decode
 * function checks length, ID, value ranges and checksum first, returning nullopt on any failure,
 * and only then reads fields. Nested SendingRate and SubIntStats blocks go through their own
 * codecs on sub-spans. SetChecksum and ChecksumValid both rest on OnesComplementSum.
 */
#include "sensor/pkg/udpst/pdu.h"

#include <algorithm>

namespace vyn::udpst {
namespace {

// Big-endian field writer/reader over a fixed buffer. Offsets are explicit
// at every call so each line can be checked against the layout tables.
class Out {
 public:
  // Holds a view of the caller's buffer, so that buffer must outlive the writer; offsets are not
  // checked here, so every off plus field width must lie within the span.
  explicit Out(std::span<std::uint8_t> b) : b_(b) {}
  void U8(std::size_t off, std::uint8_t v) { b_[off] = v; }
  // High byte first: 0x6019 at offset 12 puts 0x60 at 12 and 0x19 at 13.
  void U16(std::size_t off, std::uint16_t v) {
    b_[off] = static_cast<std::uint8_t>(v >> 8);
    b_[off + 1] = static_cast<std::uint8_t>(v);
  }
  // Built from two 16-bit writes, high half first, so 0x01020304 lands as 01 02 03 04.
  void U32(std::size_t off, std::uint32_t v) {
    U16(off, static_cast<std::uint16_t>(v >> 16));
    U16(off + 2, static_cast<std::uint16_t>(v));
  }
  // Same split one level up: 0x0000000B0000000C written at 44 puts 0000000B at 44 and 0000000C at
  // 48.
  void U64(std::size_t off, std::uint64_t v) {
    U32(off, static_cast<std::uint32_t>(v >> 32));
    U32(off + 4, static_cast<std::uint32_t>(v));
  }
  // Copies the whole of v starting at off; the caller must leave room for v.size() bytes, such as
  // the 32 digest bytes at 20, 68 or 168.
  void Bytes(std::size_t off, std::span<const std::uint8_t> v) { std::copy(v.begin(), v.end(), b_.begin() + off); }
  // Returns a view into the same buffer, so a nested encoder writing through it fills the parent
  // record directly.
  std::span<std::uint8_t> Sub(std::size_t off, std::size_t n) { return b_.subspan(off, n); }

 private:
  std::span<std::uint8_t> b_;
};

class In {
 public:
  explicit In(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint8_t U8(std::size_t off) const { return b_[off]; }
  // Reassembles high byte first; the result is cast back to 16 bits because the shift and OR are
  // done in int.
  std::uint16_t U16(std::size_t off) const {
    return static_cast<std::uint16_t>((std::uint16_t{b_[off]} << 8) | b_[off + 1]);
  }
  // Composed from two 16-bit reads in the same big-endian order the writer uses.
  std::uint32_t U32(std::size_t off) const { return (std::uint32_t{U16(off)} << 16) | U16(off + 2); }
  std::uint64_t U64(std::size_t off) const { return (std::uint64_t{U32(off)} << 32) | U32(off + 4); }
  // Copies exactly kAuthDigestSize bytes from off, so the digests at 20, 68 and 168 end at 52, 100
  // and 200, where KeyID starts in each record.
  AuthDigestBytes Digest(std::size_t off) const {
    AuthDigestBytes d;
    std::copy_n(b_.begin() + off, d.size(), d.begin());
    return d;
  }
  std::span<const std::uint8_t> Sub(std::size_t off, std::size_t n) const { return b_.subspan(off, n); }

 private:
  std::span<const std::uint8_t> b_;
};

// Reads only the first 32 bytes, whatever follows; DecodeLoad calls it only after the header has
// passed its checks.
LoadHdr ReadLoadHdr(const In& in) {
  LoadHdr h;
  h.PDUID = in.U16(0);
  h.TestAction = in.U8(2);
  h.RxStopped = in.U8(3);
  h.SeqNo = in.U32(4);
  h.PayloadSize = in.U16(8);
  h.SpduSeqErr = in.U16(10);
  h.SpduTimeSec = in.U32(12);
  h.SpduTimeNsec = in.U32(16);
  h.SendTimeSec = in.U32(20);
  h.SendTimeNsec = in.U32(24);
  h.StatusRespDelay = in.U16(28);
  h.CheckSum = in.U16(30);
  return h;
}

}  // namespace

// Seven 32-bit fields at 4-byte steps fill exactly kSendingRateSize (28) bytes; this block is
// nested at 28 in the activation record and at 8 in the status record.
void Encode(const SendingRate& r, std::span<std::uint8_t, kSendingRateSize> out) {
  Out o(out);
  o.U32(0, r.TxInterval1);
  o.U32(4, r.UDPPayload1);
  o.U32(8, r.BurstSize1);
  o.U32(12, r.TxInterval2);
  o.U32(16, r.UDPPayload2);
  o.U32(20, r.BurstSize2);
  o.U32(24, r.UDPAddon2);
}

// Mirrors the encoder offset for offset, so encode then decode returns an equal SendingRate.
SendingRate DecodeSendingRate(std::span<const std::uint8_t, kSendingRateSize> in) {
  In i(in);
  SendingRate r;
  r.TxInterval1 = i.U32(0);
  r.UDPPayload1 = i.U32(4);
  r.BurstSize1 = i.U32(8);
  r.TxInterval2 = i.U32(12);
  r.UDPPayload2 = i.U32(16);
  r.BurstSize2 = i.U32(20);
  r.UDPAddon2 = i.U32(24);
  return r;
}

// RxBytes is 64 bits wide at offset 4, so every later field sits 4 bytes further on: 12 words plus
// one 8-byte count make the 56 bytes of kSubIntStatsSize.
void Encode(const SubIntStats& s, std::span<std::uint8_t, kSubIntStatsSize> out) {
  Out o(out);
  o.U32(0, s.RxDatagrams);
  o.U64(4, s.RxBytes);
  o.U32(12, s.DeltaTime);
  o.U32(16, s.SeqErrLoss);
  o.U32(20, s.SeqErrOoo);
  o.U32(24, s.SeqErrDup);
  o.U32(28, s.DelayVarMin);
  o.U32(32, s.DelayVarMax);
  o.U32(36, s.DelayVarSum);
  o.U32(40, s.DelayVarCnt);
  o.U32(44, s.RttVarMinimum);
  o.U32(48, s.RttVarMaximum);
  o.U32(52, s.AccumTime);
}

SubIntStats DecodeSubIntStats(std::span<const std::uint8_t, kSubIntStatsSize> in) {
  In i(in);
  SubIntStats s;
  s.RxDatagrams = i.U32(0);
  s.RxBytes = i.U64(4);
  s.DeltaTime = i.U32(12);
  s.SeqErrLoss = i.U32(16);
  s.SeqErrOoo = i.U32(20);
  s.SeqErrDup = i.U32(24);
  s.DelayVarMin = i.U32(28);
  s.DelayVarMax = i.U32(32);
  s.DelayVarSum = i.U32(36);
  s.DelayVarCnt = i.U32(40);
  s.RttVarMinimum = i.U32(44);
  s.RttVarMaximum = i.U32(48);
  s.AccumTime = i.U32(52);
  return s;
}

// The digest fills 20 to 51 and the checksum ends the record at 54 and 55, matching
// kSetupChecksumOffset.
void Encode(const SetupPdu& p, std::span<std::uint8_t, kSetupPduSize> out) {
  Out o(out);
  o.U16(0, p.PDUID);
  o.U16(2, p.ProtocolVer);
  o.U8(4, p.MCIndex);
  o.U8(5, p.MCCount);
  o.U16(6, p.MCIdent);
  o.U8(8, p.CmdRequest);
  o.U8(9, p.CmdResponse);
  o.U16(10, p.MaxBandwidth);
  o.U16(12, p.TestPort);
  o.U8(14, p.ModifierBitmap);
  o.U8(15, p.AuthMode);
  o.U32(16, p.AuthUnixTime);
  o.Bytes(20, p.AuthDigest);
  o.U8(52, p.KeyID);
  o.U8(53, p.ReservedAuth1);
  o.U16(54, p.CheckSum);
}

void Encode(const ActivationPdu& p, std::span<std::uint8_t, kActivationPduSize> out) {
  Out o(out);
  o.U16(0, p.PDUID);
  o.U16(2, p.ProtocolVer);
  o.U8(4, p.CmdRequest);
  o.U8(5, p.CmdResponse);
  o.U16(6, p.LowThresh);
  o.U16(8, p.UpperThresh);
  o.U16(10, p.TrialInt);
  o.U16(12, p.TestIntTime);
  o.U8(14, p.Reserved1);
  o.U8(15, p.DSCPECN);
  o.U16(16, p.SRIndexConf);
  o.U8(18, p.UseOwDelVar);
  o.U8(19, p.HighSpeedDelta);
  o.U16(20, p.SlowAdjThresh);
  o.U16(22, p.SeqErrThresh);
  o.U8(24, p.IgnoreOooDup);
  o.U8(25, p.ModifierBitmap);
  o.U8(26, p.RateAdjAlgo);
  o.U8(27, p.Reserved2);
  // first<kSendingRateSize>() turns the dynamic sub-span into the fixed-extent span the nested
  // encoder takes; the block covers 28 to 55, so SubIntPeriod follows at 56.
  Encode(p.SR, o.Sub(28, kSendingRateSize).first<kSendingRateSize>());
  o.U16(56, p.SubIntPeriod);
  o.U16(58, p.Reserved3);
  o.U16(60, p.Reserved4);
  o.U8(62, p.Reserved5);
  o.U8(63, p.AuthMode);
  o.U32(64, p.AuthUnixTime);
  o.Bytes(68, p.AuthDigest);
  o.U8(100, p.KeyID);
  o.U8(101, p.ReservedAuth1);
  o.U16(102, p.CheckSum);
}

void Encode(const LoadHdr& p, std::span<std::uint8_t, kLoadHdrSize> out) {
  Out o(out);
  o.U16(0, p.PDUID);
  o.U8(2, p.TestAction);
  o.U8(3, p.RxStopped);
  o.U32(4, p.SeqNo);
  o.U16(8, p.PayloadSize);
  o.U16(10, p.SpduSeqErr);
  o.U32(12, p.SpduTimeSec);
  o.U32(16, p.SpduTimeNsec);
  o.U32(20, p.SendTimeSec);
  o.U32(24, p.SendTimeNsec);
  o.U16(28, p.StatusRespDelay);
  o.U16(30, p.CheckSum);
}

// The sub-interval block covers 40 to 95, which is why the running totals resume at 96.
void Encode(const StatusPdu& p, std::span<std::uint8_t, kStatusPduSize> out) {
  Out o(out);
  o.U16(0, p.PDUID);
  o.U8(2, p.TestAction);
  o.U8(3, p.RxStopped);
  o.U32(4, p.SpduSeqNo);
  // Same fixed-extent conversion as in the activation encoder, here at offset 8 so the block ends
  // at 35 just before SubIntSeqNo.
  Encode(p.SR, o.Sub(8, kSendingRateSize).first<kSendingRateSize>());
  o.U32(36, p.SubIntSeqNo);
  Encode(p.SisSav, o.Sub(40, kSubIntStatsSize).first<kSubIntStatsSize>());
  o.U32(96, p.SeqErrLoss);
  o.U32(100, p.SeqErrOoo);
  o.U32(104, p.SeqErrDup);
  o.U32(108, p.ClockDeltaMin);
  o.U32(112, p.DelayVarMin);
  o.U32(116, p.DelayVarMax);
  o.U32(120, p.DelayVarSum);
  o.U32(124, p.DelayVarCnt);
  o.U32(128, p.RttMinimum);
  o.U32(132, p.RttVarSample);
  o.U8(136, p.DelayMinUpd);
  o.U8(137, p.Reserved1);
  o.U16(138, p.Reserved2);
  o.U32(140, p.TiDeltaTime);
  o.U32(144, p.TiRxDatagrams);
  o.U32(148, p.TiRxBytes);
  o.U32(152, p.SpduTimeSec);
  o.U32(156, p.SpduTimeNsec);
  o.U16(160, p.Reserved3);
  o.U8(162, p.Reserved4);
  o.U8(163, p.AuthMode);
  o.U32(164, p.AuthUnixTime);
  o.Bytes(168, p.AuthDigest);
  o.U8(200, p.KeyID);
  o.U8(201, p.ReservedAuth1);
  o.U16(202, p.CheckSum);
}

// The static-extent span is built from the std::array, so a size mismatch between SetupBytes and
// kSetupPduSize would not compile.
SetupBytes Encode(const SetupPdu& p) {
  SetupBytes b{};
  Encode(p, std::span<std::uint8_t, kSetupPduSize>(b));
  return b;
}
ActivationBytes Encode(const ActivationPdu& p) {
  ActivationBytes b{};
  Encode(p, std::span<std::uint8_t, kActivationPduSize>(b));
  return b;
}
LoadHdrBytes Encode(const LoadHdr& p) {
  LoadHdrBytes b{};
  Encode(p, std::span<std::uint8_t, kLoadHdrSize>(b));
  return b;
}
StatusBytes Encode(const StatusPdu& p) {
  StatusBytes b{};
  Encode(p, std::span<std::uint8_t, kStatusPduSize>(b));
  return b;
}

// The exact-size check must come before any read, since In does no bounds checking; only then are
// the ID and the checksum over all 56 bytes tested.
std::optional<SetupPdu> DecodeSetup(std::span<const std::uint8_t> d) {
  if (d.size() != kSetupPduSize) return std::nullopt;
  In i(d);
  if (i.U16(0) != kSetupPduId || !ChecksumValid(d, kSetupChecksumOffset)) return std::nullopt;
  SetupPdu p;
  p.PDUID = i.U16(0);
  p.ProtocolVer = i.U16(2);
  p.MCIndex = i.U8(4);
  p.MCCount = i.U8(5);
  p.MCIdent = i.U16(6);
  p.CmdRequest = i.U8(8);
  p.CmdResponse = i.U8(9);
  p.MaxBandwidth = i.U16(10);
  p.TestPort = i.U16(12);
  p.ModifierBitmap = i.U8(14);
  p.AuthMode = i.U8(15);
  p.AuthUnixTime = i.U32(16);
  p.AuthDigest = i.Digest(20);
  p.KeyID = i.U8(52);
  p.ReservedAuth1 = i.U8(53);
  p.CheckSum = i.U16(54);
  return p;
}

// Same order as DecodeSetup: exact length 104, then ID, then checksum over the whole record.
std::optional<ActivationPdu> DecodeActivation(std::span<const std::uint8_t> d) {
  if (d.size() != kActivationPduSize) return std::nullopt;
  In i(d);
  if (i.U16(0) != kActivationPduId || !ChecksumValid(d, kActivationChecksumOffset)) return std::nullopt;
  ActivationPdu p;
  p.PDUID = i.U16(0);
  p.ProtocolVer = i.U16(2);
  p.CmdRequest = i.U8(4);
  p.CmdResponse = i.U8(5);
  p.LowThresh = i.U16(6);
  p.UpperThresh = i.U16(8);
  p.TrialInt = i.U16(10);
  p.TestIntTime = i.U16(12);
  p.Reserved1 = i.U8(14);
  p.DSCPECN = i.U8(15);
  p.SRIndexConf = i.U16(16);
  p.UseOwDelVar = i.U8(18);
  p.HighSpeedDelta = i.U8(19);
  p.SlowAdjThresh = i.U16(20);
  p.SeqErrThresh = i.U16(22);
  p.IgnoreOooDup = i.U8(24);
  p.ModifierBitmap = i.U8(25);
  p.RateAdjAlgo = i.U8(26);
  p.Reserved2 = i.U8(27);
  p.SR = DecodeSendingRate(i.Sub(28, kSendingRateSize).first<kSendingRateSize>());
  p.SubIntPeriod = i.U16(56);
  p.Reserved3 = i.U16(58);
  p.Reserved4 = i.U16(60);
  p.Reserved5 = i.U8(62);
  p.AuthMode = i.U8(63);
  p.AuthUnixTime = i.U32(64);
  p.AuthDigest = i.Digest(68);
  p.KeyID = i.U8(100);
  p.ReservedAuth1 = i.U8(101);
  p.CheckSum = i.U16(102);
  return p;
}

// Only a lower bound on size, because a load datagram is the header plus payload; a 1500-byte
// datagram is accepted on its first 32 bytes alone.
std::optional<LoadHdr> DecodeLoad(std::span<const std::uint8_t> d) {
  if (d.size() < kLoadHdrSize) return std::nullopt;
  In i(d);
  // Short-circuit order keeps the cheap ID and range tests ahead of the checksum; TestAction 3 or
  // RxStopped 2 rejects the datagram even with a valid sum.
  if (i.U16(0) != kLoadPduId || i.U8(2) > kMaxTestAction || i.U8(3) > 1) return std::nullopt;
  // The sum runs over the header only, so changes in the payload bytes never affect acceptance.
  if (!ChecksumValid(d.first(kLoadHdrSize), kLoadChecksumOffset)) return std::nullopt;
  return ReadLoadHdr(i);
}

// Exact length: a status padded to 212 bytes is rejected as readily as a short one.
std::optional<StatusPdu> DecodeStatus(std::span<const std::uint8_t> d) {
  if (d.size() != kStatusPduSize) return std::nullopt;
  In i(d);
  if (i.U16(0) != kStatusPduId || i.U8(2) > kMaxTestAction || i.U8(3) > 1) return std::nullopt;
  if (!ChecksumValid(d, kStatusChecksumOffset)) return std::nullopt;
  StatusPdu p;
  p.PDUID = i.U16(0);
  p.TestAction = i.U8(2);
  p.RxStopped = i.U8(3);
  p.SpduSeqNo = i.U32(4);
  p.SR = DecodeSendingRate(i.Sub(8, kSendingRateSize).first<kSendingRateSize>());
  p.SubIntSeqNo = i.U32(36);
  p.SisSav = DecodeSubIntStats(i.Sub(40, kSubIntStatsSize).first<kSubIntStatsSize>());
  p.SeqErrLoss = i.U32(96);
  p.SeqErrOoo = i.U32(100);
  p.SeqErrDup = i.U32(104);
  p.ClockDeltaMin = i.U32(108);
  p.DelayVarMin = i.U32(112);
  p.DelayVarMax = i.U32(116);
  p.DelayVarSum = i.U32(120);
  p.DelayVarCnt = i.U32(124);
  p.RttMinimum = i.U32(128);
  p.RttVarSample = i.U32(132);
  p.DelayMinUpd = i.U8(136);
  p.Reserved1 = i.U8(137);
  p.Reserved2 = i.U16(138);
  p.TiDeltaTime = i.U32(140);
  p.TiRxDatagrams = i.U32(144);
  p.TiRxBytes = i.U32(148);
  p.SpduTimeSec = i.U32(152);
  p.SpduTimeNsec = i.U32(156);
  p.Reserved3 = i.U16(160);
  p.Reserved4 = i.U8(162);
  p.AuthMode = i.U8(163);
  p.AuthUnixTime = i.U32(164);
  p.AuthDigest = i.Digest(168);
  p.KeyID = i.U8(200);
  p.ReservedAuth1 = i.U8(201);
  p.CheckSum = i.U16(202);
  return p;
}

// Adds big-endian 16-bit words into a 64-bit accumulator, pads an odd trailing byte as the high
// byte, then folds carries back in. Examples: 12 34 56 gives 0x1234 + 0x5600 = 0x6834; FF FF 00 01
// gives 0x10000, which folds to 0x0001; an empty span gives 0.
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> data) {
  std::uint64_t sum = 0;
  std::size_t n = data.size();
  for (std::size_t k = 0; k + 1 < n; k += 2) sum += (std::uint32_t{data[k]} << 8) | data[k + 1];
  if (n % 2 == 1) sum += std::uint32_t{data[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Every carry has been folded by now, so the value fits in 16 bits and the cast drops nothing.
  return static_cast<std::uint16_t>(sum);
}

// A zero checksum field marks an unchecked PDU and is accepted without summing; otherwise the sum
// over all bytes, stored checksum included, must be 0xFFFF. off and off+1 must be inside pdu.
bool ChecksumValid(std::span<const std::uint8_t> pdu, std::size_t off) {
  if (pdu[off] == 0 && pdu[off + 1] == 0) return true;
  return OnesComplementSum(pdu) == 0xFFFF;
}

// The field is zeroed first so its old contents stay out of the sum; storing the complement c of
// the sum S makes the new total S + c = 0xFFFF. If S is already 0xFFFF, c is 0, and ChecksumValid
// accepts that as an unchecked PDU.
void SetChecksum(std::span<std::uint8_t> pdu, std::size_t off) {
  pdu[off] = 0;
  pdu[off + 1] = 0;
  std::uint16_t c = static_cast<std::uint16_t>(~OnesComplementSum(pdu));
  pdu[off] = static_cast<std::uint8_t>(c >> 8);
  pdu[off + 1] = static_cast<std::uint8_t>(c);
}

}  // namespace vyn::udpst
