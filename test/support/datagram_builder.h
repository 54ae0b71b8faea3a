// Datagrams of the receiver's wire format, for tests.
//
// DatagramBuilder makes one datagram field by field, wrong ones included:
//
//   std::string d = qel_test::DatagramBuilder(258)           // msgId, seg 0, seq 0
//                       .msgHeader(1, ferrind::DGTYPE_CMD, 70)
//                       .segmentHeader(2)
//                       .data("x = ")
//                       .build();
//
// commandMessage()/fileMessage() cut whole messages (through the shared
// encoder the sender tool uses); UdpSender sends to 127.0.0.1.
#ifndef QEL_TEST_SUPPORT_DATAGRAM_BUILDER_H_
#define QEL_TEST_SUPPORT_DATAGRAM_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "src/bin/ferrind/protocol/DatagramEncoder.h"

namespace qel_test {

class DatagramBuilder {
 public:
  explicit DatagramBuilder(uint32_t msgId, uint8_t seg = 0, uint32_t seq = 0);

  DatagramBuilder& flags(uint16_t value);
  DatagramBuilder& version(uint16_t value);
  DatagramBuilder& hdrLength(uint8_t value);  // padded with zeros past 18
  // Claims this payload length instead of the real one.
  DatagramBuilder& payloadLength(uint16_t value);
  DatagramBuilder& reserved(uint16_t value);
  // The fixed fields, then zeros up to hdrLength when it is longer.
  DatagramBuilder& msgHeader(uint8_t segCount, uint8_t type, uint32_t timeout = 70,
                             uint8_t hdrLength = ferrind::kMsgHeaderSize);
  DatagramBuilder& segmentHeader(uint32_t pktCount, uint8_t encoding = 0, uint8_t compression = 0,
                                 uint8_t hdrLength = ferrind::kSegmentHeaderSize);
  // Appended after the headers.
  DatagramBuilder& data(const std::string& bytes);
  // Raw payload bytes appended as they are.
  DatagramBuilder& raw(const std::string& bytes);

  std::string build() const;

 private:
  ferrind::PacketHeader header_;
  bool claimLength_ = false;
  std::string payload_;
};

// The datagrams of a command message of one segment per text, in order.
std::vector<std::string> commandMessage(uint32_t msgId, const std::vector<std::string>& segments,
                                        int datagramSize = 1400, uint32_t timeout = 70,
                                        uint8_t encoding = 0, uint8_t compression = 0);
// The datagrams of a file message (commands, commands, file, commands).
std::vector<std::string> fileMessage(uint32_t msgId, const std::string& fileName,
                                     const std::string& contents, int datagramSize = 1400,
                                     bool fecEncoded = false, const std::string& before = "",
                                     const std::string& after = "");
// The bytes of every datagram, in order.
std::vector<std::string> bytesOf(const std::vector<ferrind::EncodedDatagram>& datagrams);
// The packet header of `datagram`, read as the receiver reads it.
ferrind::PacketHeader headerOf(const std::string& datagram);

// `datagrams` reordered within windows of `window` (deterministic by seed).
std::vector<std::string> shuffledWithin(std::vector<std::string> datagrams, size_t window,
                                        unsigned seed);

// A UDP socket that sends to 127.0.0.1 (or `address`).
class UdpSender {
 public:
  UdpSender();
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  bool send(int port, const std::string& bytes, const char* address = "127.0.0.1");

 private:
  int fd_;
};

// The local port a socket is bound to, or -1.
int boundPort(int fd);

// How many datagrams wait in UDP socket `fd`, counted without taking them
// (each is peeked at in turn); -1 when they can't be counted. Loopback
// delivery may lag behind send() on a busy machine: a test that needs its
// datagrams in the socket waits for this count. Not while another thread
// reads the socket.
int queuedDatagrams(int fd);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_DATAGRAM_BUILDER_H_
