/*
 * Checks the wire codec against hand-built golden byte layouts: each layout test gives every field
 * a distinct value, compares the encoding with a buffer of hex chunks placed at their offsets,
 * then decodes that buffer and expects the original struct back. Further tests trace
 * OnesComplementSum on small inputs, run a checksum through set, verify and corruption, show that
 * a load checksum covers only its header, and walk a table of one-defect records through the
 * acceptance rules. Golden bytes are written with checksum 0000, so the decoders skip summing
 * them.
 */
#include "sensor/pkg/udpst/pdu.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

namespace vyn::udpst {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A buffer of `size` zero bytes with hex chunks placed at their offsets, so
// each golden layout reads like the wire table it comes from.
Bytes Golden(std::size_t size, std::initializer_list<std::pair<std::size_t, std::string_view>> chunks) {
  // Bytes not named by any chunk stay zero; writes go through at(), so a chunk running past size
  // throws instead of writing out of range.
  Bytes b(size, 0);
  for (auto [off, hex] : chunks) {
    // Takes two hex digits per byte; the i + 1 bound means a trailing single digit would be
    // ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      b.at(off + i / 2) = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
  }
  return b;
}

// Consecutive values from first, wrapping modulo 256; Digest(0x20) is 0x20 to 0x3F.
AuthDigestBytes Digest(std::uint8_t first) {
  AuthDigestBytes d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(first + i);
  return d;
}

// The matching hex text, two uppercase digits per byte, 64 characters for the 32 bytes.
std::string DigestHex(std::uint8_t first) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += fmt::format("{:02X}", first + i);
  return s;
}

template <std::size_t N>
Bytes ToVec(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Every field holds a distinct value, so a field written at the wrong offset
// or with the wrong width shows up as a byte mismatch.
TEST(PduTest, SetupLayout) {
  // PDUID and ProtocolVer keep their defaults, which the golden bytes expect as ACE1 and 0014
  // (20); CheckSum stays 0, so the encoding ends in 0000.
  SetupPdu p;
  p.MCIndex = 5;
  p.MCCount = 6;
  p.MCIdent = 0xBEEF;
  p.CmdRequest = 1;
  // 11 encodes as 0B at offset 9.
  p.CmdResponse = 11;
  p.MaxBandwidth = 0x1234;
  p.TestPort = 0x6019;
  p.ModifierBitmap = 3;
  p.AuthMode = 2;
  p.AuthUnixTime = 0x01020304;
  p.AuthDigest = Digest(0x20);
  p.KeyID = 7;
  p.ReservedAuth1 = 8;
  std::string digest = DigestHex(0x20);
  Bytes golden = Golden(56, {{0, "ACE1"},
                             {2, "0014"},
                             {4, "05"},
                             {5, "06"},
                             {6, "BEEF"},
                             {8, "01"},
                             {9, "0B"},
                             {10, "1234"},
                             {12, "6019"},
                             {14, "03"},
                             {15, "02"},
                             {16, "01020304"},
                             {20, digest},
                             {52, "07"},
                             {53, "08"},
                             {54, "0000"}});
  EXPECT_EQ(ToVec(Encode(p)), golden);
  // Accepted because the golden checksum is zero and length and ID match.
  auto back = DecodeSetup(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(PduTest, ActivationLayout) {
  // Fields left unset keep their defaults: LowThresh 30 as 001E, UpperThresh 90 as 005A,
  // SRIndexConf FFFF, HighSpeedDelta 10 as 0A, SlowAdjThresh 0003, SeqErrThresh 000A, IgnoreOooDup
  // 01.
  ActivationPdu p;
  p.CmdRequest = 2;
  p.CmdResponse = 1;
  p.TrialInt = 50;
  p.TestIntTime = 10;
  p.Reserved1 = 0x11;
  p.DSCPECN = 0x12;
  p.UseOwDelVar = 1;
  p.ModifierBitmap = 0x13;
  p.RateAdjAlgo = 0x14;
  p.Reserved2 = 0x15;
  // Aggregate order follows the struct; 0x800005C0 and 0x800000C8 carry kRandomSizeBit, which the
  // codec passes through as ordinary 32-bit values.
  p.SR = {1000, 0x800005C0, 10, 100, 0x200, 2, 0x800000C8};
  p.SubIntPeriod = 1000;
  p.Reserved3 = 0x1617;
  p.Reserved4 = 0x1819;
  p.Reserved5 = 0x1A;
  p.AuthMode = 0x1B;
  p.AuthUnixTime = 0x1C1D1E1F;
  p.AuthDigest = Digest(0x40);
  p.KeyID = 0x21;
  p.ReservedAuth1 = 0x22;
  std::string digest = DigestHex(0x40);
  Bytes golden = Golden(
      104, {{0, "ACE2"},      {2, "0014"},      {4, "02"},        {5, "01"},        {6, "001E"},      {8, "005A"},
            {10, "0032"},     {12, "000A"},     {14, "11"},       {15, "12"},       {16, "FFFF"},     {18, "01"},
            {19, "0A"},       {20, "0003"},     {22, "000A"},     {24, "01"},       {25, "13"},       {26, "14"},
            {27, "15"},       {28, "000003E8"}, {32, "800005C0"}, {36, "0000000A"}, {40, "00000064"}, {44, "00000200"},
            {48, "00000002"}, {52, "800000C8"}, {56, "03E8"},     {58, "1617"},     {60, "1819"},     {62, "1A"},
            {63, "1B"},       {64, "1C1D1E1F"}, {68, digest},     {100, "21"},      {101, "22"},      {102, "0000"}});
  EXPECT_EQ(ToVec(Encode(p)), golden);
  auto back = DecodeActivation(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(PduTest, LoadHeaderLayout) {
  // PayloadSize 1500 shows as 05DC at offset 8; SpduSeqErr 0xFFFF checks that a full 16-bit value
  // is kept whole.
  LoadHdr p;
  p.TestAction = 2;
  p.RxStopped = 1;
  p.SeqNo = 0x01020304;
  p.PayloadSize = 1500;
  p.SpduSeqErr = 0xFFFF;
  p.SpduTimeSec = 0x11121314;
  p.SpduTimeNsec = 0x15161718;
  p.SendTimeSec = 0x21222324;
  p.SendTimeNsec = 0x25262728;
  p.StatusRespDelay = 0x0102;
  Bytes golden = Golden(32, {{0, "BEEF"},
                             {2, "02"},
                             {3, "01"},
                             {4, "01020304"},
                             {8, "05DC"},
                             {10, "FFFF"},
                             {12, "11121314"},
                             {16, "15161718"},
                             {20, "21222324"},
                             {24, "25262728"},
                             {28, "0102"},
                             {30, "0000"}});
  EXPECT_EQ(ToVec(Encode(p)), golden);
  // A load datagram is the header plus filler; only the header is read.
  Bytes datagram = golden;
  // Filler of 0xAB after the 32 header bytes must not disturb decoding, since only the header is
  // read and its checksum is zero.
  datagram.resize(1500, 0xAB);
  auto back = DecodeLoad(datagram);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(PduTest, StatusLayout) {
  StatusPdu p;
  p.TestAction = 1;
  p.RxStopped = 1;
  p.SpduSeqNo = 7;
  p.SR = {1, 2, 3, 4, 5, 6, 7};
  p.SubIntSeqNo = 9;
  // RxBytes is 0x0000000B0000000C so each 32-bit half carries its own value and a swapped or
  // misplaced half would show.
  p.SisSav = {0x0A, 0x0000000B0000000Cull, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  p.SeqErrLoss = 0x21;
  p.SeqErrOoo = 0x22;
  p.SeqErrDup = 0x23;
  // Converting -100 to unsigned wraps to 0xFFFFFF9C, the bytes expected at 108.
  p.ClockDeltaMin = static_cast<std::uint32_t>(-100);
  p.DelayVarMin = 0x25;
  p.DelayVarMax = 0x26;
  p.DelayVarSum = 0x27;
  p.DelayVarCnt = 0x28;
  p.RttMinimum = 0x29;
  p.RttVarSample = 0x2A;
  p.DelayMinUpd = 1;
  p.Reserved1 = 2;
  p.Reserved2 = 0x0304;
  p.TiDeltaTime = 0x2B;
  p.TiRxDatagrams = 0x2C;
  p.TiRxBytes = 0x2D;
  p.SpduTimeSec = 0x2E;
  p.SpduTimeNsec = 0x2F;
  p.Reserved3 = 0x0506;
  p.Reserved4 = 7;
  p.AuthMode = 8;
  p.AuthUnixTime = 0x090A0B0C;
  p.AuthDigest = Digest(0x60);
  p.KeyID = 0x0D;
  p.ReservedAuth1 = 0x0E;
  std::string digest = DigestHex(0x60);
  Bytes golden = Golden(204, {{0, "FEED"},
                              {2, "01"},
                              {3, "01"},
                              {4, "00000007"},
                              {8, "00000001"},
                              {12, "00000002"},
                              {16, "00000003"},
                              {20, "00000004"},
                              {24, "00000005"},
                              {28, "00000006"},
                              {32, "00000007"},
                              {36, "00000009"},
                              // subIntStats, packed: the 64-bit byte count sits at 44, unaligned.
                              {40, "0000000A"},
                              {44, "0000000B0000000C"},
                              {52, "0000000D"},
                              {56, "0000000E"},
                              {60, "0000000F"},
                              {64, "00000010"},
                              {68, "00000011"},
                              {72, "00000012"},
                              {76, "00000013"},
                              {80, "00000014"},
                              {84, "00000015"},
                              {88, "00000016"},
                              {92, "00000017"},
                              {96, "00000021"},
                              {100, "00000022"},
                              {104, "00000023"},
                              {108, "FFFFFF9C"},
                              {112, "00000025"},
                              {116, "00000026"},
                              {120, "00000027"},
                              {124, "00000028"},
                              {128, "00000029"},
                              {132, "0000002A"},
                              {136, "01"},
                              {137, "02"},
                              {138, "0304"},
                              {140, "0000002B"},
                              {144, "0000002C"},
                              {148, "0000002D"},
                              {152, "0000002E"},
                              {156, "0000002F"},
                              {160, "0506"},
                              {162, "07"},
                              {163, "08"},
                              {164, "090A0B0C"},
                              {168, digest},
                              {200, "0D"},
                              {201, "0E"},
                              {202, "0000"}});
  EXPECT_EQ(ToVec(Encode(p)), golden);
  auto back = DecodeStatus(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(PduTest, FreshSubIntervalStatsStartAtTheirSentinels) {
  // A freshly built record must hold 0xFFFFFFFF in both minimum fields.
  SubIntStats s;
  EXPECT_EQ(s.DelayVarMin, 0xFFFFFFFFu);
  EXPECT_EQ(s.RttVarMinimum, 0xFFFFFFFFu);
  // The five fields are unsigned and zero by default, so a nonzero default in any of them makes
  // the sum nonzero.
  EXPECT_EQ(s.RxDatagrams + s.RxBytes + s.DelayVarMax + s.RttVarMaximum + s.AccumTime, 0u);
}

// First case traced: 0x0001 + 0xF203 + 0xF4F5 + 0xF6F7 = 0x2DDF0, and folding gives 0xDDF0 + 0x2 =
// 0xDDF2.
TEST(PduTest, OnesComplementSum) {
  // The classic worked example, an odd trailing byte, and a carry that
  // has to be folded back in.
  EXPECT_EQ(OnesComplementSum(Bytes{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), 0xDDF2);
  // The odd byte 0x56 counts as 0x5600.
  EXPECT_EQ(OnesComplementSum(Bytes{0x12, 0x34, 0x56}), 0x1234 + 0x5600);
  // 0xFFFF + 0x0001 = 0x10000, which folds to 0x0001.
  EXPECT_EQ(OnesComplementSum(Bytes{0xFF, 0xFF, 0x00, 0x01}), 0x0001);
  EXPECT_EQ(OnesComplementSum(Bytes{}), 0);
}

TEST(PduTest, ChecksumRoundTrip) {
  SetupPdu p;
  p.MCIdent = 0x4242;
  p.CmdResponse = 1;
  auto b = Encode(p);
  SetChecksum(b, kSetupChecksumOffset);
  // A nonzero field means the checksum is active, so the later corruption cannot pass as
  // unchecked.
  EXPECT_NE(b[54] | b[55], 0);
  EXPECT_EQ(OnesComplementSum(b), 0xFFFF);
  EXPECT_TRUE(DecodeSetup(b));
  // Flips one bit of MCIdent, moving the sum away from 0xFFFF.
  b[7] ^= 0x01;
  EXPECT_FALSE(DecodeSetup(b)) << "a corrupted PDU with a checksum must be dropped";
  // The same corruption passes when the sender did not checksum.
  b[54] = b[55] = 0;
  EXPECT_TRUE(DecodeSetup(b));
}

TEST(PduTest, LoadChecksumCoversOnlyTheHeader) {
  LoadHdr h;
  h.SeqNo = 99;
  h.PayloadSize = 200;
  auto hdr = Encode(h);
  SetChecksum(hdr, kLoadChecksumOffset);
  Bytes datagram(hdr.begin(), hdr.end());
  datagram.resize(200, 0x5A);
  EXPECT_TRUE(DecodeLoad(datagram));
  // Byte 100 lies in the filler, beyond the 32 summed bytes.
  datagram[100] ^= 0xFF;  // filler is not summed
  EXPECT_TRUE(DecodeLoad(datagram));
  // Byte 5 lies inside SeqNo, so the header sum breaks and the datagram is dropped.
  datagram[5] ^= 0xFF;
  EXPECT_FALSE(DecodeLoad(datagram));
}

// Acceptance rules: each case is a valid PDU with one defect.
TEST(PduTest, MalformedPdusAreRejected) {
  // Default records encode with checksum 0, so each starts out valid, as the ASSERT below confirms
  // before any defect is tested.
  auto setup = ToVec(Encode(SetupPdu{}));
  auto act = ToVec(Encode(ActivationPdu{}));
  auto status = ToVec(Encode(StatusPdu{}));
  auto load = ToVec(Encode(LoadHdr{}));
  // Takes the bytes by value and returns the changed copy, leaving each baseline intact for the
  // following cases.
  auto with = [](Bytes b, std::size_t off, std::uint8_t v) {
    b.at(off) = v;
    return b;
  };
  auto sized = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Writes a nonzero checksum, which turns the check on; the test expects 0x1234 not to match any
  // of these default records.
  auto bad_sum = [](Bytes b, std::size_t off) {
    b.at(off) = 0x12;
    b.at(off + 1) = 0x34;
    return b;
  };
  ASSERT_TRUE(DecodeSetup(setup) && DecodeActivation(act) && DecodeStatus(status) && DecodeLoad(load));

  struct Case {
    const char* name;
    Bytes bytes;
    // A plain function pointer; the captureless lambdas below convert to it implicitly.
    bool (*accepts)(const Bytes&);
  };
  auto is_setup = [](const Bytes& b) { return DecodeSetup(b).has_value(); };
  auto is_act = [](const Bytes& b) { return DecodeActivation(b).has_value(); };
  auto is_status = [](const Bytes& b) { return DecodeStatus(b).has_value(); };
  auto is_load = [](const Bytes& b) { return DecodeLoad(b).has_value(); };
  // The ID cases change one byte: setup to ACE2, activation to ACE1, status to BEED, load to BEEE.
  std::vector<Case> cases = {
      {"setup short", sized(setup, 55), is_setup},
      {"setup long", sized(setup, 57), is_setup},
      {"setup id", with(setup, 1, 0xE2), is_setup},
      {"setup checksum", bad_sum(setup, 54), is_setup},
      {"activation short", sized(act, 103), is_act},
      {"activation long", sized(act, 105), is_act},
      {"activation id", with(act, 1, 0xE1), is_act},
      {"activation checksum", bad_sum(act, 102), is_act},
      {"status short", sized(status, 203), is_status},
      {"status padded to 212", sized(status, 212), is_status},
      {"status id", with(status, 0, 0xBE), is_status},
      {"status test action 3", with(status, 2, 3), is_status},
      {"status rx stopped 2", with(status, 3, 2), is_status},
      {"status checksum", bad_sum(status, 202), is_status},
      {"load short", sized(load, 31), is_load},
      {"load id", with(load, 1, 0xEE), is_load},
      {"load test action 3", with(load, 2, 3), is_load},
      {"load rx stopped 2", with(load, 3, 2), is_load},
      {"load checksum", bad_sum(load, 30), is_load},
  };
  // Every case must be rejected; its name is printed when one is accepted.
  for (const auto& c : cases) EXPECT_FALSE(c.accepts(c.bytes)) << c.name;

  // The limits themselves are accepted.
  EXPECT_TRUE(DecodeStatus(with(with(status, 2, 2), 3, 1)));
  EXPECT_TRUE(DecodeLoad(with(with(load, 2, 2), 3, 1)));
}

}  // namespace
}  // namespace vyn::udpst
