// Wire format of the datagrams that ferrind receives.
//
// A message is cut into segments 0..segCount-1, each segment into datagrams
// seq 0..pktCount-1. Every datagram starts with a PacketHeader; the first
// datagram of a message (0:0) carries a MsgHeader at the start of its
// payload; the first datagram of every segment (seq 0) carries a
// SegmentHeader (in 0:0 right after the MsgHeader). Multi-byte fields are
// big-endian. Each header starts with its own length, which may exceed the
// fixed fields: the bytes in between are skipped.
//
// Header-only; shared by the receiver, the sender tool and the tests.
#ifndef FERRIND_PROTOCOL_DATAGRAM_H_
#define FERRIND_PROTOCOL_DATAGRAM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ferrind {

// The receiver reads at most this many bytes of a datagram.
constexpr int kMaxDatagramSize = 1423;
constexpr int kPacketHeaderSize = 18;
constexpr int kMsgHeaderSize = 8;
constexpr int kSegmentHeaderSize = 7;
constexpr uint16_t kProtocolVersion = 1;

// PacketHeader flags bit 0: abort the message.
constexpr uint16_t kAbortFlag = 0x0001;
// SegmentHeader encoding value that marks a loss-tolerant segment.
constexpr uint8_t kFecEncoding = 2;

enum DatagramType : uint8_t { DGTYPE_NONE = 0, DGTYPE_CMD = 1, DGTYPE_FILE = 2 };

inline uint16_t readBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t readBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void writeBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void writeBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The datagram header, in host order.
struct PacketHeader {
  uint8_t hdrLength = kPacketHeaderSize;
  uint16_t version = kProtocolVersion;
  uint16_t flags = 0;
  uint16_t payloadLength = 0;
  uint32_t msgId = 0;
  uint32_t seq = 0;
  uint8_t seg = 0;
  uint16_t reserved = 0;

  // Reads the 18 header bytes of `data` (n bytes). Bytes missing from a
  // datagram shorter than the header read as zero.
  static PacketHeader read(const uint8_t* data, int n) {
    uint8_t raw[kPacketHeaderSize] = {};
    if (n > 0) std::memcpy(raw, data, n < kPacketHeaderSize ? size_t(n) : size_t(kPacketHeaderSize));
    PacketHeader h;
    h.hdrLength = raw[0];
    h.version = readBE16(raw + 1);
    h.flags = readBE16(raw + 3);
    h.payloadLength = readBE16(raw + 5);
    h.msgId = readBE32(raw + 7);
    h.seq = readBE32(raw + 11);
    h.seg = raw[15];
    h.reserved = readBE16(raw + 16);
    return h;
  }

  // Writes the 18 fixed bytes to `out`.
  void write(uint8_t* out) const {
    out[0] = hdrLength;
    writeBE16(out + 1, version);
    writeBE16(out + 3, flags);
    writeBE16(out + 5, payloadLength);
    writeBE32(out + 7, msgId);
    writeBE32(out + 11, seq);
    out[15] = seg;
    writeBE16(out + 16, reserved);
  }
};

// The message header (start of the payload of 0:0), in host order.
struct MsgHeader {
  uint8_t hdrLength = kMsgHeaderSize;
  uint8_t segCount = 1;
  uint8_t type = DGTYPE_CMD;
  uint8_t reserved = 0;
  uint32_t timeout = 70;

  // REQUIRES: at least kMsgHeaderSize bytes at `p`.
  static MsgHeader read(const uint8_t* p) {
    MsgHeader h;
    h.hdrLength = p[0];
    h.segCount = p[1];
    h.type = p[2];
    h.reserved = p[3];
    h.timeout = readBE32(p + 4);
    return h;
  }
  void write(uint8_t* out) const {
    out[0] = hdrLength;
    out[1] = segCount;
    out[2] = type;
    out[3] = reserved;
    writeBE32(out + 4, timeout);
  }
};

// The segment header (start of the payload of every seq 0), in host order.
struct SegmentHeader {
  uint8_t hdrLength = kSegmentHeaderSize;
  uint32_t pktCount = 1;
  uint8_t encoding = 0;
  uint8_t compression = 0;

  // REQUIRES: at least kSegmentHeaderSize bytes at `p`.
  static SegmentHeader read(const uint8_t* p) {
    SegmentHeader h;
    h.hdrLength = p[0];
    h.pktCount = readBE32(p + 1);
    h.encoding = p[5];
    h.compression = p[6];
    return h;
  }
  void write(uint8_t* out) const {
    out[0] = hdrLength;
    writeBE32(out + 1, pktCount);
    out[5] = encoding;
    out[6] = compression;
  }
};

// The file transfer header at the start of a file segment's data:
// byte 0 unused, size (4, big-endian), name length (2, big-endian), byte 7
// unused, then the name.
constexpr int kFileHeaderSize = 8;

}  // namespace ferrind

#endif  // FERRIND_PROTOCOL_DATAGRAM_H_
