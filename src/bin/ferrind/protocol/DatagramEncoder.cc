#include "src/bin/ferrind/protocol/DatagramEncoder.h"

#include <algorithm>
#include <stdexcept>

namespace ferrind {

namespace {

constexpr int kMinDatagramSize = kPacketHeaderSize + kMsgHeaderSize + kSegmentHeaderSize + 1;

std::string segmentHeaderBytes(uint32_t pktCount, const SegmentSpec& spec) {
  SegmentHeader h;
  h.pktCount = pktCount;
  h.encoding = spec.encoding;
  h.compression = spec.compression;
  std::string out(kSegmentHeaderSize, '\0');
  h.write(reinterpret_cast<uint8_t*>(&out[0]));
  return out;
}

}  // namespace

std::string encodeDatagram(const PacketHeader& header, const std::string& payload,
                           bool keepPayloadLength) {
  PacketHeader h = header;
  if (!keepPayloadLength) h.payloadLength = uint16_t(payload.size());
  std::string out(kPacketHeaderSize, '\0');
  h.write(reinterpret_cast<uint8_t*>(&out[0]));
  // A longer hdrLength is padded so the payload starts where it says.
  if (h.hdrLength > kPacketHeaderSize) out.resize(h.hdrLength, '\0');
  out += payload;
  return out;
}

std::vector<EncodedDatagram> encodeMessage(const MessageSpec& message) {
  if (message.datagramSize < kMinDatagramSize || message.datagramSize > kMaxDatagramSize) {
    throw std::invalid_argument("datagram size must be within 34 to 1423");
  }
  if (message.segments.size() > 255) throw std::invalid_argument("at most 255 segments");
  const size_t room = size_t(message.datagramSize - kPacketHeaderSize);
  std::vector<EncodedDatagram> out;
  for (size_t s = 0; s < message.segments.size(); ++s) {
    const SegmentSpec& spec = message.segments[s];
    std::string prefix;
    if (s == 0) {
      MsgHeader mh;
      mh.segCount = uint8_t(message.segments.size());
      mh.type = message.type;
      mh.timeout = message.timeout;
      prefix.assign(kMsgHeaderSize, '\0');
      mh.write(reinterpret_cast<uint8_t*>(&prefix[0]));
    }
    const size_t firstRoom = room - prefix.size() - kSegmentHeaderSize;
    uint32_t pktCount = 1;
    if (spec.data.size() > firstRoom) {
      pktCount += uint32_t((spec.data.size() - firstRoom + room - 1) / room);
    }
    size_t pos = 0;
    for (uint32_t seq = 0; seq < pktCount; ++seq) {
      std::string payload;
      size_t take = room;
      if (seq == 0) {
        payload = prefix + segmentHeaderBytes(pktCount, spec);
        take = firstRoom;
      }
      payload.append(spec.data, pos, take);
      pos = std::min(pos + take, spec.data.size());
      PacketHeader ph;
      ph.msgId = message.msgId;
      ph.seg = uint8_t(s);
      ph.seq = seq;
      out.push_back(EncodedDatagram{uint8_t(s), seq, encodeDatagram(ph, payload)});
    }
  }
  return out;
}

std::string encodeFileHeader(uint32_t fileSize, const std::string& name) {
  std::string out(kFileHeaderSize, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&out[0]);
  writeBE32(p + 1, fileSize);
  writeBE16(p + 5, uint16_t(name.size()));
  return out + name;
}

std::vector<SegmentSpec> fileMessageSegments(const std::string& before1, const std::string& before2,
                                             const std::string& fileName,
                                             const std::string& contents,
                                             const std::string& after, bool fecEncoded) {
  std::vector<SegmentSpec> segments(4);
  segments[0].data = before1;
  segments[1].data = before2;
  segments[2].data = encodeFileHeader(uint32_t(contents.size()), fileName) + contents;
  segments[2].encoding = fecEncoded ? kFecEncoding : 0;
  segments[3].data = after;
  return segments;
}

}  // namespace ferrind
