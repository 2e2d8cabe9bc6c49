// Wire records of the UDP capacity test.
//
// Every PDU is a fixed binary record in network byte order, packed without
// padding. The codec below writes and reads each field at its own offset
// rather than overlaying structs, so alignment and host byte order never
// leak onto the wire. Decode* functions apply the acceptance rules that do
// not depend on the sender (length, ID, value ranges, checksum); the source
// address is checked by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vyn::udpst {

inline constexpr std::uint16_t kSetupPduId = 0xACE1;
inline constexpr std::uint16_t kActivationPduId = 0xACE2;
inline constexpr std::uint16_t kLoadPduId = 0xBEEF;
inline constexpr std::uint16_t kStatusPduId = 0xFEED;
inline constexpr std::uint16_t kProtocolVersion = 20;

inline constexpr std::size_t kSetupPduSize = 56;
inline constexpr std::size_t kActivationPduSize = 104;
inline constexpr std::size_t kLoadHdrSize = 32;
inline constexpr std::size_t kStatusPduSize = 204;
inline constexpr std::size_t kSubIntStatsSize = 56;
inline constexpr std::size_t kSendingRateSize = 28;
inline constexpr std::size_t kAuthDigestSize = 32;

// Setup modifier bits.
inline constexpr std::uint8_t kModJumbo = 0x01;
inline constexpr std::uint8_t kModTraditionalMtu = 0x02;

// Activation commands.
inline constexpr std::uint8_t kCmdUpstream = 1;
inline constexpr std::uint8_t kCmdDownstream = 2;

// Setup answer codes.
inline constexpr std::uint8_t kSetupOk = 1;
inline constexpr std::uint8_t kSetupBadVersion = 2;
inline constexpr std::uint8_t kSetupJumboMismatch = 3;
inline constexpr std::uint8_t kSetupAuthFirst = 4;
inline constexpr std::uint8_t kSetupAuthLast = 8;
inline constexpr std::uint8_t kSetupMaxBandwidthRequired = 9;
inline constexpr std::uint8_t kSetupCapacityExceeded = 10;
inline constexpr std::uint8_t kSetupTraditionalMtuMismatch = 11;
inline constexpr std::uint8_t kSetupBadMultiConnection = 12;
inline constexpr std::uint8_t kSetupAllocationFailure = 13;

inline constexpr std::uint8_t kActivationAccepted = 1;

// Largest stop code a load or status may carry.
inline constexpr std::uint8_t kMaxTestAction = 2;
// Top bit of a payload or add-on size: draw each datagram's size at random.
inline constexpr std::uint32_t kRandomSizeBit = 0x80000000u;

using AuthDigestBytes = std::array<std::uint8_t, kAuthDigestSize>;

// The server-dictated upstream rate: two streams of paced bursts.
struct SendingRate {
  std::uint32_t TxInterval1 = 0;  // µs between stream-1 bursts; 0 = off
  std::uint32_t UDPPayload1 = 0;
  std::uint32_t BurstSize1 = 0;
  std::uint32_t TxInterval2 = 0;
  std::uint32_t UDPPayload2 = 0;
  std::uint32_t BurstSize2 = 0;
  std::uint32_t UDPAddon2 = 0;

  bool operator==(const SendingRate&) const = default;
};

struct SetupPdu {
  std::uint16_t PDUID = kSetupPduId;
  std::uint16_t ProtocolVer = kProtocolVersion;
  std::uint8_t MCIndex = 0;
  std::uint8_t MCCount = 0;
  std::uint16_t MCIdent = 0;
  std::uint8_t CmdRequest = 1;
  std::uint8_t CmdResponse = 0;
  std::uint16_t MaxBandwidth = 0;
  std::uint16_t TestPort = 0;
  std::uint8_t ModifierBitmap = 0;
  std::uint8_t AuthMode = 0;
  std::uint32_t AuthUnixTime = 0;
  AuthDigestBytes AuthDigest{};
  std::uint8_t KeyID = 0;
  std::uint8_t ReservedAuth1 = 0;
  std::uint16_t CheckSum = 0;

  bool operator==(const SetupPdu&) const = default;
};

struct ActivationPdu {
  std::uint16_t PDUID = kActivationPduId;
  std::uint16_t ProtocolVer = kProtocolVersion;
  std::uint8_t CmdRequest = 0;
  std::uint8_t CmdResponse = 0;
  std::uint16_t LowThresh = 30;
  std::uint16_t UpperThresh = 90;
  std::uint16_t TrialInt = 50;
  std::uint16_t TestIntTime = 0;
  std::uint8_t Reserved1 = 0;
  std::uint8_t DSCPECN = 0;
  std::uint16_t SRIndexConf = 0xFFFF;
  std::uint8_t UseOwDelVar = 0;
  std::uint8_t HighSpeedDelta = 10;
  std::uint16_t SlowAdjThresh = 3;
  std::uint16_t SeqErrThresh = 10;
  std::uint8_t IgnoreOooDup = 1;
  std::uint8_t ModifierBitmap = 0;
  std::uint8_t RateAdjAlgo = 0;
  std::uint8_t Reserved2 = 0;
  SendingRate SR{};
  std::uint16_t SubIntPeriod = 1000;
  std::uint16_t Reserved3 = 0;
  std::uint16_t Reserved4 = 0;
  std::uint8_t Reserved5 = 0;
  std::uint8_t AuthMode = 0;
  std::uint32_t AuthUnixTime = 0;
  AuthDigestBytes AuthDigest{};
  std::uint8_t KeyID = 0;
  std::uint8_t ReservedAuth1 = 0;
  std::uint16_t CheckSum = 0;

  bool operator==(const ActivationPdu&) const = default;
};

// The first 32 bytes of every load datagram.
struct LoadHdr {
  std::uint16_t PDUID = kLoadPduId;
  std::uint8_t TestAction = 0;
  std::uint8_t RxStopped = 0;
  std::uint32_t SeqNo = 0;
  std::uint16_t PayloadSize = 0;
  std::uint16_t SpduSeqErr = 0;
  std::uint32_t SpduTimeSec = 0;
  std::uint32_t SpduTimeNsec = 0;
  std::uint32_t SendTimeSec = 0;
  std::uint32_t SendTimeNsec = 0;
  std::uint16_t StatusRespDelay = 0;
  std::uint16_t CheckSum = 0;

  bool operator==(const LoadHdr&) const = default;
};

// Statistics of one sub-interval, carried inside a status.
struct SubIntStats {
  std::uint32_t RxDatagrams = 0;
  std::uint64_t RxBytes = 0;
  std::uint32_t DeltaTime = 0;  // µs
  std::uint32_t SeqErrLoss = 0;
  std::uint32_t SeqErrOoo = 0;
  std::uint32_t SeqErrDup = 0;
  std::uint32_t DelayVarMin = 0xFFFFFFFFu;
  std::uint32_t DelayVarMax = 0;
  std::uint32_t DelayVarSum = 0;
  std::uint32_t DelayVarCnt = 0;
  std::uint32_t RttVarMinimum = 0xFFFFFFFFu;
  std::uint32_t RttVarMaximum = 0;
  std::uint32_t AccumTime = 0;  // ms over all sub-intervals so far

  bool operator==(const SubIntStats&) const = default;
};

struct StatusPdu {
  std::uint16_t PDUID = kStatusPduId;
  std::uint8_t TestAction = 0;
  std::uint8_t RxStopped = 0;
  std::uint32_t SpduSeqNo = 0;
  SendingRate SR{};
  std::uint32_t SubIntSeqNo = 0;
  SubIntStats SisSav{};
  std::uint32_t SeqErrLoss = 0;
  std::uint32_t SeqErrOoo = 0;
  std::uint32_t SeqErrDup = 0;
  std::uint32_t ClockDeltaMin = 0;
  std::uint32_t DelayVarMin = 0;
  std::uint32_t DelayVarMax = 0;
  std::uint32_t DelayVarSum = 0;
  std::uint32_t DelayVarCnt = 0;
  std::uint32_t RttMinimum = 0;
  std::uint32_t RttVarSample = 0;
  std::uint8_t DelayMinUpd = 0;
  std::uint8_t Reserved1 = 0;
  std::uint16_t Reserved2 = 0;
  std::uint32_t TiDeltaTime = 0;
  std::uint32_t TiRxDatagrams = 0;
  std::uint32_t TiRxBytes = 0;
  std::uint32_t SpduTimeSec = 0;
  std::uint32_t SpduTimeNsec = 0;
  std::uint16_t Reserved3 = 0;
  std::uint8_t Reserved4 = 0;
  std::uint8_t AuthMode = 0;
  std::uint32_t AuthUnixTime = 0;
  AuthDigestBytes AuthDigest{};
  std::uint8_t KeyID = 0;
  std::uint8_t ReservedAuth1 = 0;
  std::uint16_t CheckSum = 0;

  bool operator==(const StatusPdu&) const = default;
};

using SetupBytes = std::array<std::uint8_t, kSetupPduSize>;
using ActivationBytes = std::array<std::uint8_t, kActivationPduSize>;
using LoadHdrBytes = std::array<std::uint8_t, kLoadHdrSize>;
using StatusBytes = std::array<std::uint8_t, kStatusPduSize>;

// Encoders write the fields as they stand, CheckSum included.
void Encode(const SetupPdu& p, std::span<std::uint8_t, kSetupPduSize> out);
void Encode(const ActivationPdu& p, std::span<std::uint8_t, kActivationPduSize> out);
void Encode(const LoadHdr& p, std::span<std::uint8_t, kLoadHdrSize> out);
void Encode(const StatusPdu& p, std::span<std::uint8_t, kStatusPduSize> out);
void Encode(const SubIntStats& s, std::span<std::uint8_t, kSubIntStatsSize> out);
void Encode(const SendingRate& r, std::span<std::uint8_t, kSendingRateSize> out);
SetupBytes Encode(const SetupPdu& p);
ActivationBytes Encode(const ActivationPdu& p);
LoadHdrBytes Encode(const LoadHdr& p);
StatusBytes Encode(const StatusPdu& p);

// Plain field decoders (no acceptance rules), for fixed-size buffers.
SubIntStats DecodeSubIntStats(std::span<const std::uint8_t, kSubIntStatsSize> in);
SendingRate DecodeSendingRate(std::span<const std::uint8_t, kSendingRateSize> in);

// Decoders that apply the acceptance rules for a received datagram:
//   setup: exactly 56 bytes, ID 0xACE1, checksum;
//   activation: exactly 104 bytes, ID 0xACE2, checksum;
//   status: exactly 204 bytes, ID 0xFEED, TestAction <= 2, RxStopped <= 1, checksum;
//   load: at least 32 bytes, ID 0xBEEF, TestAction <= 2, RxStopped <= 1,
//         checksum over the header only.
// Anything else yields nullopt and is ignored by the caller.
std::optional<SetupPdu> DecodeSetup(std::span<const std::uint8_t> datagram);
std::optional<ActivationPdu> DecodeActivation(std::span<const std::uint8_t> datagram);
std::optional<StatusPdu> DecodeStatus(std::span<const std::uint8_t> datagram);
std::optional<LoadHdr> DecodeLoad(std::span<const std::uint8_t> datagram);

// 16-bit ones'-complement sum of big-endian words (a trailing odd byte is
// the high byte of a word), carries folded back in.
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> data);
// A PDU whose checksum field is zero is not checked; otherwise its words
// must sum to 0xFFFF.
bool ChecksumValid(std::span<const std::uint8_t> pdu, std::size_t checksum_offset);
// Fills the checksum field at checksum_offset so that ChecksumValid holds.
// The client sends 0; this is for the test server and interop runs.
void SetChecksum(std::span<std::uint8_t> pdu, std::size_t checksum_offset);

// Offsets of the checksum field in each PDU.
inline constexpr std::size_t kSetupChecksumOffset = 54;
inline constexpr std::size_t kActivationChecksumOffset = 102;
inline constexpr std::size_t kLoadChecksumOffset = 30;
inline constexpr std::size_t kStatusChecksumOffset = 202;

}  // namespace vyn::udpst
