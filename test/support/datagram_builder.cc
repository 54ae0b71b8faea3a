#include "test/support/datagram_builder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace qel_test {

DatagramBuilder::DatagramBuilder(uint32_t msgId, uint8_t seg, uint32_t seq) {
  header_.msgId = msgId;
  header_.seg = seg;
  header_.seq = seq;
}

DatagramBuilder& DatagramBuilder::flags(uint16_t value) {
  header_.flags = value;
  return *this;
}
DatagramBuilder& DatagramBuilder::version(uint16_t value) {
  header_.version = value;
  return *this;
}
DatagramBuilder& DatagramBuilder::hdrLength(uint8_t value) {
  header_.hdrLength = value;
  return *this;
}
DatagramBuilder& DatagramBuilder::payloadLength(uint16_t value) {
  header_.payloadLength = value;
  claimLength_ = true;
  return *this;
}
DatagramBuilder& DatagramBuilder::reserved(uint16_t value) {
  header_.reserved = value;
  return *this;
}

DatagramBuilder& DatagramBuilder::msgHeader(uint8_t segCount, uint8_t type, uint32_t timeout,
                                            uint8_t hdrLength) {
  ferrind::MsgHeader h;
  h.hdrLength = hdrLength;
  h.segCount = segCount;
  h.type = type;
  h.timeout = timeout;
  std::string bytes(std::max<size_t>(hdrLength, ferrind::kMsgHeaderSize), '\0');
  h.write(reinterpret_cast<uint8_t*>(&bytes[0]));
  payload_ += bytes;
  return *this;
}

DatagramBuilder& DatagramBuilder::segmentHeader(uint32_t pktCount, uint8_t encoding,
                                                uint8_t compression, uint8_t hdrLength) {
  ferrind::SegmentHeader h;
  h.hdrLength = hdrLength;
  h.pktCount = pktCount;
  h.encoding = encoding;
  h.compression = compression;
  std::string bytes(std::max<size_t>(hdrLength, ferrind::kSegmentHeaderSize), '\0');
  h.write(reinterpret_cast<uint8_t*>(&bytes[0]));
  payload_ += bytes;
  return *this;
}

DatagramBuilder& DatagramBuilder::data(const std::string& bytes) {
  payload_ += bytes;
  return *this;
}

DatagramBuilder& DatagramBuilder::raw(const std::string& bytes) {
  payload_ += bytes;
  return *this;
}

std::string DatagramBuilder::build() const {
  return ferrind::encodeDatagram(header_, payload_, claimLength_);
}

std::vector<std::string> bytesOf(const std::vector<ferrind::EncodedDatagram>& datagrams) {
  std::vector<std::string> out;
  out.reserve(datagrams.size());
  for (const auto& d : datagrams) out.push_back(d.bytes);
  return out;
}

ferrind::PacketHeader headerOf(const std::string& datagram) {
  return ferrind::PacketHeader::read(reinterpret_cast<const uint8_t*>(datagram.data()),
                                     int(datagram.size()));
}

std::vector<std::string> commandMessage(uint32_t msgId, const std::vector<std::string>& segments,
                                        int datagramSize, uint32_t timeout, uint8_t encoding,
                                        uint8_t compression) {
  ferrind::MessageSpec spec;
  spec.msgId = msgId;
  spec.type = ferrind::DGTYPE_CMD;
  spec.timeout = timeout;
  spec.datagramSize = datagramSize;
  for (const std::string& text : segments) {
    ferrind::SegmentSpec segment;
    segment.encoding = encoding;
    segment.compression = compression;
    segment.data = text;
    spec.segments.push_back(segment);
  }
  return bytesOf(ferrind::encodeMessage(spec));
}

std::vector<std::string> fileMessage(uint32_t msgId, const std::string& fileName,
                                     const std::string& contents, int datagramSize,
                                     bool fecEncoded, const std::string& before,
                                     const std::string& after) {
  ferrind::MessageSpec spec;
  spec.msgId = msgId;
  spec.type = ferrind::DGTYPE_FILE;
  spec.datagramSize = datagramSize;
  spec.segments = ferrind::fileMessageSegments(before, before, fileName, contents, after,
                                               fecEncoded);
  return bytesOf(ferrind::encodeMessage(spec));
}

std::vector<std::string> shuffledWithin(std::vector<std::string> datagrams, size_t window,
                                        unsigned seed) {
  std::mt19937 random(seed);
  for (size_t start = 0; start < datagrams.size(); start += window) {
    const size_t end = std::min(datagrams.size(), start + window);
    std::shuffle(datagrams.begin() + long(start), datagrams.begin() + long(end), random);
  }
  return datagrams;
}

UdpSender::UdpSender() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

UdpSender::~UdpSender() {
  if (fd_ >= 0) close(fd_);
}

bool UdpSender::send(int port, const std::string& bytes, const char* address) {
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = inet_addr(address);
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                sizeof(to)) == ssize_t(bytes.size());
}

int boundPort(int fd) {
  struct sockaddr_in local;
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

int queuedDatagrams(int fd) {
  // With a peek offset set, each MSG_PEEK read moves past the datagram it
  // read, so successive peeks walk the queue; -1 turns the offset off again.
  int offset = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0) return -1;
  std::vector<char> buffer(65536);
  int count = 0;
  while (recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT) >= 0) ++count;
  offset = -1;
  setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
  return count;
}

}  // namespace qel_test
