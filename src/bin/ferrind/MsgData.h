// The reassembly state of the messages that one listener is receiving.
//
// Everything here lives on the input thread and takes no lock.
#ifndef FERRIND_MSG_DATA_H_
#define FERRIND_MSG_DATA_H_

#include <cstdint>
#include <deque>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "qel_util/exception.h"
#include "qel_util/ref_count.h"
#include "src/bin/ferrind/SegmentProcessor.h"
#include "src/bin/ferrind/protocol/Datagram.h"

namespace ferrind {

// Drops one received message. Raised by the packet handling and caught
// there: the text is logged, the message removed and its end reported.
class InvalidMsgException : public qel_util::Exception {
 public:
  InvalidMsgException(const std::string& file, unsigned line, const std::string& message)
      : qel_util::Exception(file, line, message, "InvalidMsgException") {}
  ~InvalidMsgException() override {}
};

// One segment of a message that is not yet complete.
struct SegmentState {
  bool started = false;  // its segment header has been read
  uint8_t seg = 0;
  uint32_t count = 0;    // packet count from its segment header
  uint32_t nextSeq = 0;  // the seq it needs next
  qel_util::AutoRefCount<SegmentProcessor> processor;
};

// A datagram waiting in a message's reorder queue.
struct QueuedPacket {
  PacketHeader header;
  std::string payload;  // everything after the datagram header
};

// Orders the reorder queue so that its top is the lowest seg:seq.
struct PacketGreater {
  bool operator()(const QueuedPacket& a, const QueuedPacket& b) const {
    if (a.header.seg != b.header.seg) return a.header.seg > b.header.seg;
    return a.header.seq > b.header.seq;
  }
};

// The reorder queue, which can also look a datagram up.
class PacketQueue : public std::priority_queue<QueuedPacket, std::vector<QueuedPacket>, PacketGreater> {
 public:
  // The waiting datagram seg:seq, or null; valid until the queue changes.
  const QueuedPacket* find(uint8_t seg, uint32_t seq) const {
    for (const QueuedPacket& p : c) {
      if (p.header.seg == seg && p.header.seq == seq) return &p;
    }
    return nullptr;
  }
  bool contains(uint8_t seg, uint32_t seq) const { return find(seg, seq) != nullptr; }
  // Calls `visit` with each waiting datagram, in no particular order.
  template <class Visit>
  void forEach(Visit visit) const {
    for (const QueuedPacket& p : c) visit(p);
  }
};

// One message in progress.
struct MsgData {
  uint32_t msgId = 0;
  std::string description;  // set by the execution side, shown in log lines
  uint8_t type = DGTYPE_NONE;
  bool abortRequested = false;
  bool done = false;
  uint32_t timeout = 70;       // seconds without a datagram before the sweep drops it
  int64_t lastPacketTime = 0;  // Clock seconds of the latest datagram
  uint8_t lastSeg = 0;
  uint32_t lastSeq = 0;
  uint8_t finalSegNum = 0;
  uint32_t finalSeq = 0;
  std::deque<SegmentState> segments;  // front: the segment being filled
  PacketQueue pktq;
  bool fecEncoded = false;
  std::vector<uint32_t> lostPackets;
  // The losses were flushed since the latest datagram arrived.
  bool lossesFlushed = false;
};

typedef std::map<uint32_t, MsgData> MsgDataTable;

}  // namespace ferrind

#endif  // FERRIND_MSG_DATA_H_
