// Cuts a message into datagrams of the receiver's wire format.
//
// Used by the sender tool, the test support and the benchmarks. Pure
// functions; thread-safe.
#ifndef FERRIND_PROTOCOL_DATAGRAM_ENCODER_H_
#define FERRIND_PROTOCOL_DATAGRAM_ENCODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "src/bin/ferrind/protocol/Datagram.h"

namespace ferrind {

struct SegmentSpec {
  uint8_t encoding = 0;
  uint8_t compression = 0;
  std::string data;
};

struct MessageSpec {
  uint32_t msgId = 0;
  uint8_t type = DGTYPE_CMD;
  uint32_t timeout = 70;
  // Segments in order. The message header announces segments.size().
  std::vector<SegmentSpec> segments;
  // Largest datagram to produce, headers included; 34 to kMaxDatagramSize.
  int datagramSize = 1400;
};

struct EncodedDatagram {
  uint8_t seg = 0;
  uint32_t seq = 0;
  std::string bytes;
};

// The datagrams of `message` in seg:seq order. Every segment gets at least
// one datagram (its header). Throws std::invalid_argument for a datagram
// size out of range or more than 255 segments.
std::vector<EncodedDatagram> encodeMessage(const MessageSpec& message);

// One datagram: `header` (its payloadLength replaced by payload.size()
// unless `keepPayloadLength`) followed by `payload`.
std::string encodeDatagram(const PacketHeader& header, const std::string& payload,
                           bool keepPayloadLength = false);

// The file transfer header followed by the name: what a file segment's data
// start with.
std::string encodeFileHeader(uint32_t fileSize, const std::string& name);

// The four segments of a file message: command, command, file data
// (`fileName` header + `contents`), command.
std::vector<SegmentSpec> fileMessageSegments(const std::string& before1, const std::string& before2,
                                             const std::string& fileName,
                                             const std::string& contents,
                                             const std::string& after, bool fecEncoded);

}  // namespace ferrind

#endif  // FERRIND_PROTOCOL_DATAGRAM_ENCODER_H_
