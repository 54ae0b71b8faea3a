#include "src/bin/ferrind/PacketProcessor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "qel_util/log.h"
#include "qel_util/monotonic_clock.h"
#include "qel_util/value_table.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"

namespace ferrind {

namespace {

// A message that is not FEC-encoded is dropped when a datagram arrives while
// this many wait in its reorder queue.
constexpr size_t kQueueThreshold = 30;
// An FEC-encoded one skips a lost datagram per arrival up to this depth.
constexpr size_t kFecQueueLimit = 157;
// Only a datagram this close to the start of its message makes a new entry.
constexpr uint32_t kMaxNewEntryPosition = 29;
constexpr uint32_t kDefaultMsgTimeout = 70;
// How long an FEC-encoded message whose final datagram has arrived waits,
// in whole seconds, for more datagrams before its missing ones count as
// lost: it must hear nothing for more than this.
constexpr int64_t kFecLossWaitSeconds = 1;
// A flush that would count more datagrams than this as lost drops the
// message instead: so large a hole leaves little worth keeping, and each
// loss is a log line.
constexpr uint32_t kFecFlushLimit = 4096;

void bump(long& counter) { __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED); }

// Log lines print ids and seq numbers as signed 32-bit numbers.
int asInt(uint32_t value) { return int(int32_t(value)); }

bool isBefore(uint8_t seg, uint32_t seq, uint8_t otherSeg, uint32_t otherSeq) {
  return seg < otherSeg || (seg == otherSeg && seq < otherSeq);
}

// How many datagrams from `segment`'s nextSeq to its end neither were
// handed on nor wait in `pktq`.
uint32_t missingDatagrams(const PacketQueue& pktq, const SegmentState& segment) {
  if (segment.nextSeq >= segment.count) return 0;
  uint32_t missing = segment.count - segment.nextSeq;
  pktq.forEach([&](const QueuedPacket& p) {
    if (p.header.seg == segment.seg && p.header.seq >= segment.nextSeq &&
        p.header.seq < segment.count && missing > 0) {
      --missing;
    }
  });
  return missing;
}

qel_util::Log& log() { return qel_util::Log::primary(); }

// Runs `body`, a step of message `msgId`. A failure that should drop the
// message is logged and false returned; the caller drops the message.
template <class Body>
bool stepSucceeds(uint32_t msgId, Body body) {
  try {
    body();
    return true;
  } catch (const InvalidMsgException& e) {
    log().error("%s", e.what());
  } catch (const qel_util::Bug& e) {
    // A state the sender should not be able to reach: drop the message and
    // keep serving.
    log().error("dropping msg %d: %s: %s", asInt(msgId), e.where(), e.what());
  }
  return false;
}

// The source name that this unit's exceptions carry.
constexpr char kSourceFile[] = "PacketProcessor";

}  // namespace

#define INVALID_MSG(stream_expr)                                   \
  do {                                                             \
    std::ostringstream text_;                                      \
    text_ << stream_expr;                                          \
    throw InvalidMsgException(kSourceFile, __LINE__, text_.str()); \
  } while (0)

PacketProcessor::PacketProcessor(const std::string& description, const std::string& group,
                                 int port, const std::string& interfaceAddress)
    : description_(description) {
  publishCounters_();
  try {
    initSocket(description, group, port, interfaceAddress);
  } catch (...) {
    closeSocket();
    // The value table must not keep the addresses of an object that is gone.
    withdrawCounters_();
    throw;
  }
}

PacketProcessor::~PacketProcessor() {
  withdrawCounters_();
  closeSocket();
}

void PacketProcessor::publishCounters_() {
  QEL_Corba::ValueTable* table = QEL_Corba::ValueTable::instance();
  table->addValue(description_ + "_BadPktHdrLength", &counters_.badPktHdrLength);
  table->addValue(description_ + "_BadPktHdrProtocol", &counters_.badPktHdrProtocol);
  table->addValue(description_ + "_NoneMsgHdrType", &counters_.noneMsgHdrType);
  table->addValue(description_ + "_BadMsgHdrType", &counters_.badMsgHdrType);
  table->addValue(description_ + "_MsgTimeout", &counters_.msgTimeout);
  table->addValue(description_ + "_MsgQueueExceeded", &counters_.msgQueueExceeded);
  table->addValue(description_ + "_BadExecMsgs", &counters_.badExecMsgs);
  table->addValue(description_ + "_CompletedMsgs", &counters_.completedMsgs);
  table->addValue(description_ + "_ReceivedMsgs", &counters_.receivedMsgs);
}

void PacketProcessor::withdrawCounters_() {
  static const char* const kSuffixes[] = {
      "_BadPktHdrLength", "_BadPktHdrProtocol", "_NoneMsgHdrType",
      "_BadMsgHdrType",   "_MsgTimeout",        "_MsgQueueExceeded",
      "_BadExecMsgs",     "_CompletedMsgs",     "_ReceivedMsgs"};
  QEL_Corba::ValueTable* table = QEL_Corba::ValueTable::instance();
  for (const char* suffix : kSuffixes) table->removeValue(description_ + suffix);
}

void PacketProcessor::initSocket(const std::string& description, const std::string& group,
                                 int port, const std::string& interfaceAddress) {
  const bool multicast = !group.empty();
  const int recvSize = getRecvSize();

  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ == -1) throw qel_util::InitException(kSourceFile, __LINE__, "couldn't create socket");

  if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &recvSize, sizeof(recvSize)) < 0) {
    throw qel_util::InitException(
        kSourceFile, __LINE__, std::string("can't set socket buffer rcv size: ") + strerror(errno));
  }
  // The kernel caps the size silently: say so when it granted less. It
  // reports twice the size it granted (the rest is its bookkeeping).
  int reported = 0;
  socklen_t reportedLength = sizeof(reported);
  if (getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &reported, &reportedLength) == 0 &&
      reported / 2 < recvSize) {
    log().warning("socket buffer rcv size of %s UDP socket is %d bytes, not %d",
                  description.c_str(), reported / 2, recvSize);
  }

  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  if (multicast) {
    address.sin_addr.s_addr = inet_addr(group.c_str());
  } else if (!interfaceAddress.empty()) {
    address.sin_addr.s_addr = inet_addr(interfaceAddress.c_str());
  } else {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (bind(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == -1) {
    std::ostringstream text;
    text << "couldn't bind UDP receiver " << description << " to port " << uint32_t(port);
    throw qel_util::InitException(kSourceFile, __LINE__, text.str());
  }

  if (multicast) {
    struct ip_mreq request;
    memset(&request, 0, sizeof(request));
    request.imr_multiaddr.s_addr = address.sin_addr.s_addr;
    request.imr_interface.s_addr = interfaceAddress.empty()
                                       ? htonl(INADDR_ANY)
                                       : inet_addr(interfaceAddress.c_str());
    if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == -1) {
      std::ostringstream text;
      text << "couldn't set multicast sock option for receiver " << description << " to port "
           << uint32_t(port);
      throw qel_util::InitException(kSourceFile, __LINE__, text.str());
    }
  }
}

void PacketProcessor::closeSocket() {
  if (socket_ != -1) ::close(socket_);
}

namespace {

// A slot of the batch buffer: one byte more than is read, so an over-long
// datagram arrives cut and fails the length check.
constexpr size_t kSlotSize = kMaxDatagramSize + 1;

}  // namespace

bool PacketProcessor::readBatch_() {
  batchNext_ = 0;
  batchCount_ = 0;
  // One recv a datagram: on Linux that costs less per datagram than
  // recvmmsg, which copies a message header in and three fields out for
  // each. Never block: a socket reported readable may have nothing to read.
  while (batchCount_ < kReadBatch) {
    const ssize_t n = ::recv(socket_, batch_.get() + size_t(batchCount_) * kSlotSize,
                             kMaxDatagramSize, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log().error("socket error on %s UDP socket; aborting", description_.c_str());
      }
      break;
    }
    batchLengths_[batchCount_++] = int(n);
  }
  return batchCount_ > 0;
}

bool PacketProcessor::receive() {
  if (!hasBuffered() && !readBatch_()) return false;
  const int slot = batchNext_++;
  const int n = batchLengths_[slot];
  // An empty datagram is ignored.
  if (n > 0) processPacket(batch_.get() + size_t(slot) * kSlotSize, n);
  return true;
}

int PacketProcessor::checkPacketHeader(int n, const PacketHeader& header) {
  const int64_t actual = int64_t(n) - header.hdrLength;
  if (actual != header.payloadLength) {
    bump(counters_.badPktHdrLength);
    bump(counters_.receivedMsgs);
    INVALID_MSG("abort msg " << header.msgId << " because packet has wrong size. "
                             << "(claimed " << header.payloadLength << " actual "
                             << uint32_t(actual) << ")");
  }
  // A header length below the fixed fields would put the payload inside
  // the header.
  if (header.hdrLength < kPacketHeaderSize) {
    bump(counters_.badPktHdrLength);
    bump(counters_.receivedMsgs);
    INVALID_MSG("abort msg " << header.msgId << " because packet header is too short. "
                             << "(hdrLength " << unsigned(header.hdrLength) << ")");
  }
  if (header.version != kProtocolVersion) {
    bump(counters_.badPktHdrProtocol);
    bump(counters_.receivedMsgs);
    INVALID_MSG("abort msg " << header.msgId << " because version " << header.version
                             << " is not " << kProtocolVersion);
  }
  return int(actual);
}

MsgDataTable::iterator PacketProcessor::newMsgEntry(const PacketHeader& header) {
  if (uint32_t(header.seg + header.seq) > kMaxNewEntryPosition) return msgDataTable_.end();
  MsgData msg;
  msg.msgId = header.msgId;
  msg.timeout = kDefaultMsgTimeout;
  auto inserted = msgDataTable_.emplace(header.msgId, std::move(msg));
  if (!inserted.second) {
    throw qel_util::Bug(kSourceFile, __LINE__, "can't insert new entry in msg-data-table!");
  }
  bump(counters_.receivedMsgs);
  return inserted.first;
}

void PacketProcessor::nextExpected(const MsgData& msg, uint8_t& seg, uint32_t& seq) {
  if (msg.segments.empty()) {
    seg = 0;
    seq = 0;
    return;
  }
  seg = msg.segments.front().seg;
  seq = msg.segments.front().nextSeq;
}

void PacketProcessor::processPacket(const uint8_t* data, int n) {
  if (n <= 0) return;
  const PacketHeader header = PacketHeader::read(data, n);
  // A datagram too short to hold a message id names no message.
  auto it = n >= kPacketHeaderSize ? msgDataTable_.find(header.msgId) : msgDataTable_.end();
  const bool handled = stepSucceeds(header.msgId, [&] {
    const int payloadLength = checkPacketHeader(n, header);
    if (it == msgDataTable_.end()) {
      it = newMsgEntry(header);
      if (it == msgDataTable_.end()) return;
    }
    MsgData& msg = it->second;
    msg.lastPacketTime = qel_util::MonotonicClock::current().nowSeconds();
    msg.lastSeg = header.seg;
    msg.lastSeq = header.seq;
    msg.lossesFlushed = false;

    if (msg.abortRequested) {
      if (header.seg < msg.finalSegNum) return;
      if (header.seq != 0 && header.seq < msg.finalSeq) return;
    } else if (!msg.segments.empty()) {
      // A duplicate or late datagram of a part already passed on: it must
      // not stall the message.
      uint8_t seg;
      uint32_t seq;
      nextExpected(msg, seg, seq);
      if (isBefore(header.seg, header.seq, seg, seq)) return;
    }
    // A copy of a datagram already waiting is a duplicate, also before the
    // message has started: queued, it would count toward the queue's limit.
    if (msg.pktq.contains(header.seg, header.seq)) return;

    const uint8_t* payload = data + header.hdrLength;
    uint8_t expectedSeg;
    uint32_t expectedSeq;
    nextExpected(msg, expectedSeg, expectedSeq);
    if (msg.pktq.empty() && !msg.abortRequested && header.seg == expectedSeg &&
        header.seq == expectedSeq) {
      // The datagram the message waits for, with nothing queued: hand it on
      // without the copy into the queue.
      dispatchOne_(msg, header, payload, payloadLength, expectedSeg, expectedSeq);
    } else {
      if (msg.pktq.size() >= kQueueThreshold) handleQueueFull(msg);
      QueuedPacket packet;
      packet.header = header;
      packet.payload.assign(reinterpret_cast<const char*>(payload), size_t(payloadLength));
      msg.pktq.push(std::move(packet));
      dispatchQueued(msg);
    }
    if (msg.done) dropMsg_(it);
  });
  if (!handled && it != msgDataTable_.end()) dropMsg_(it);
}

void PacketProcessor::dropMsg_(MsgDataTable::iterator it) {
  const uint32_t msgId = it->first;
  const bool complete = it->second.done;
  msgDataTable_.erase(it);
  ExecutionThread::instance()->msgEnded(socket_, msgId, complete);
}

void PacketProcessor::dispatchQueued(MsgData& msg) {
  unsigned examined = 0;
  while (!msg.pktq.empty() && !msg.done) {
    uint8_t seg;
    uint32_t seq;
    nextExpected(msg, seg, seq);
    const QueuedPacket& top = msg.pktq.top();
    ++examined;
    if (msg.abortRequested) {
      drainAborted_(msg, top);
      msg.pktq.pop();
      continue;
    }
    const PacketHeader& header = top.header;
    if (header.seg != seg || header.seq != seq) {
      if (isBefore(header.seg, header.seq, seg, seq)) {
        // Passed by a loss skip: nothing waits for it any more.
        msg.pktq.pop();
        --examined;
        continue;
      }
      if (!(lastExpected_.msgId == msg.msgId && lastExpected_.seg == seg &&
            lastExpected_.seq == seq)) {
        log().info("msg %d expects packet seg:seq %d:%d but got %d:%d%s", asInt(header.msgId),
                   int(seg), asInt(seq), int(header.seg), asInt(header.seq),
                   msg.fecEncoded ? " (FEC)" : " (will reorder or fail)");
        lastExpected_.msgId = msg.msgId;
        lastExpected_.seg = seg;
        lastExpected_.seq = seq;
      }
      break;
    }
    dispatchOne_(msg, header, reinterpret_cast<const uint8_t*>(top.payload.data()),
                 int(top.payload.size()), seg, seq);
    msg.pktq.pop();
  }
  if (examined > 1 && !msg.fecEncoded) {
    log().warning("reordered pkt in msg %d  (arrived %d pkts early)\n", asInt(msg.msgId),
                  int(examined));
  }
}

void PacketProcessor::dispatchOne_(MsgData& msg, const PacketHeader& header,
                                   const uint8_t* payload, int length, uint8_t expectedSeg,
                                   uint32_t expectedSeq) {
  if (expectedSeg == 0 && expectedSeq == 0) {
    startMsg(header, msg, payload, length);
    ExecutionThread::instance()->msgStarted(socket_, header.msgId);
  }
  if (header.seq == 0) startSegment(header, msg, payload, length);
  processPayload(header, msg, payload, length);
}

void PacketProcessor::drainAborted_(MsgData& msg, const QueuedPacket& packet) {
  const PacketHeader& header = packet.header;
  if (header.seg != msg.finalSegNum) return;
  if (header.seq == 0) {
    // The final segment's header gives its packet count. In 0:0 it follows
    // the message header.
    const std::string& payload = packet.payload;
    size_t offset = 0;
    if (header.seg == 0) {
      if (payload.empty()) INVALID_MSG("abort msg " << msg.msgId << " because message header is too short");
      offset = uint8_t(payload[0]);
    }
    if (payload.size() < offset + kSegmentHeaderSize) {
      INVALID_MSG("abort msg " << msg.msgId << " because segment header is too short");
    }
    const uint32_t pktCount = readBE32(reinterpret_cast<const uint8_t*>(payload.data()) + offset + 1);
    msg.finalSeq = pktCount - 1;
  }
  if (header.seq == msg.finalSeq) {
    msg.done = true;
    bump(counters_.completedMsgs);
  }
}

void PacketProcessor::startMsg(const PacketHeader& header, MsgData& msg, const uint8_t*& payload,
                               int& left) {
  if (left < kMsgHeaderSize || payload[0] < kMsgHeaderSize || payload[0] > left) {
    bump(counters_.badPktHdrLength);
    INVALID_MSG("abort msg " << header.msgId << " because message header is too short");
  }
  const MsgHeader msgHeader = MsgHeader::read(payload);
  payload += msgHeader.hdrLength;
  left -= msgHeader.hdrLength;
  msg.timeout = msgHeader.timeout;
  msg.type = msgHeader.type;
  msg.finalSegNum = uint8_t(msgHeader.segCount - 1);

  const int receiverId = socket_;
  switch (msgHeader.type) {
    case DGTYPE_CMD:
      // Without a segment there is nothing to run and nothing to end it.
      if (msgHeader.segCount == 0) {
        bump(counters_.badMsgHdrType);
        INVALID_MSG("msg " << header.msgId << " has no segments; ignoring it");
      }
      for (unsigned s = 0; s < msgHeader.segCount; ++s) {
        SegmentState state;
        state.seg = uint8_t(s);
        state.processor = qel_util::AutoRefCount<SegmentProcessor>(
            new CmdSegmentProcessor(receiverId, header.msgId));
        msg.segments.push_back(std::move(state));
      }
      break;
    case DGTYPE_FILE:
      if (msg.finalSegNum != 3) log().warning("DGTYPE_FILE msgData.finalSegNum = %d", int(msg.finalSegNum));
      for (unsigned s = 0; s < 4; ++s) {
        SegmentState state;
        state.seg = uint8_t(s);
        if (s == 2) {
          state.processor = qel_util::AutoRefCount<SegmentProcessor>(
              new FileSegmentProcessor(receiverId, header.msgId));
        } else {
          state.processor = qel_util::AutoRefCount<SegmentProcessor>(
              new CmdSegmentProcessor(receiverId, header.msgId));
        }
        msg.segments.push_back(std::move(state));
      }
      break;
    case DGTYPE_NONE:
      bump(counters_.noneMsgHdrType);
      INVALID_MSG("msg " << header.msgId << " has type NONE; ignoring it");
    default:
      bump(counters_.badMsgHdrType);
      INVALID_MSG("msg " << header.msgId << " has unknown type(" << char(msgHeader.type)
                         << "); ignoring it");
  }
}

void PacketProcessor::startSegment(const PacketHeader& header, MsgData& msg,
                                   const uint8_t*& payload, int& left) {
  SegmentState& segment = msg.segments.front();
  if (segment.started) throw qel_util::Bug(kSourceFile, __LINE__, "segment started more than once");
  if (left < kSegmentHeaderSize || payload[0] < kSegmentHeaderSize || payload[0] > left) {
    bump(counters_.badPktHdrLength);
    INVALID_MSG("abort msg " << header.msgId << " because segment header is too short");
  }
  const SegmentHeader segmentHeader = SegmentHeader::read(payload);
  payload += segmentHeader.hdrLength;
  left -= segmentHeader.hdrLength;
  segment.started = true;
  segment.count = segmentHeader.pktCount;
  segment.processor->encoding = segmentHeader.encoding;
  segment.processor->compression = segmentHeader.compression;
  msg.fecEncoded = segmentHeader.encoding == kFecEncoding;
  if (header.seg == msg.finalSegNum) msg.finalSeq = segmentHeader.pktCount - 1;
}

void PacketProcessor::processPayload(const PacketHeader& header, MsgData& msg,
                                     const uint8_t* payload, int left) {
  if (msg.segments.empty()) throw qel_util::Bug(kSourceFile, __LINE__, "no segment left for payload");
  SegmentState& segment = msg.segments.front();
  if (header.flags & kAbortFlag) {
    INVALID_MSG("msg " << header.msgId << " (" << msg.description
                       << ") aborted because abort flag is set");
  }
  if (!segment.started) {
    throw qel_util::Bug(kSourceFile, __LINE__, "segment header not processed before payload");
  }
  if (header.seq != segment.nextSeq) {
    throw qel_util::Bug(kSourceFile, __LINE__, "processing wrong packet - sequencer failed");
  }
  segment.processor->addData(std::string_view(reinterpret_cast<const char*>(payload), size_t(left)));
  advanceFrontSegment_(msg);
}

void PacketProcessor::advanceFrontSegment_(MsgData& msg) {
  SegmentState& segment = msg.segments.front();
  if (++segment.nextSeq != segment.count) return;
  segment.processor->complete();
  msg.segments.pop_front();
  if (msg.segments.empty()) {
    msg.done = true;
    bump(counters_.completedMsgs);
  }
}

void PacketProcessor::skipLost_(MsgData& msg) {
  SegmentState& segment = msg.segments.front();
  msg.lostPackets.push_back(segment.nextSeq);
  ++segment.processor->lostDatagrams;
  advanceFrontSegment_(msg);
}

void PacketProcessor::handleQueueFull(MsgData& msg) {
  uint8_t seg;
  uint32_t seq;
  nextExpected(msg, seg, seq);
  const size_t n = msg.pktq.size();
  std::ostringstream text;
  text << msg.msgId << " (" << msg.description << ") pktq didn't get seg:seq " << int(seg) << ":"
       << seq << " within next " << n << " pkts";
  // A lost segment header cannot be skipped: the segment's packet count and
  // processor settings would be unknown. A segment that announced no
  // datagrams has none to skip.
  if (msg.fecEncoded && n <= kFecQueueLimit && !msg.segments.empty() &&
      msg.segments.front().started &&
      msg.segments.front().nextSeq < msg.segments.front().count) {
    log().info("FEC encoded msg %s", text.str().c_str());
    skipLost_(msg);
    return;
  }
  bump(counters_.msgQueueExceeded);
  INVALID_MSG("abort msg " << text.str() << " packet queue is " << n << " deep");
}

void PacketProcessor::flushFecLosses(MsgData& msg) {
  // Every datagram still missing in the FEC-encoded segments before the
  // final datagram (which waits in the queue) is lost: skip them, the last
  // of a segment completing it, until the message is done or waits in a
  // segment without the mark.
  uint32_t budget = kFecFlushLimit;
  int countedSeg = -1;  // the segment whose losses the budget has been charged
  while (!msg.pktq.empty() && !msg.done && !msg.segments.empty() && msg.fecEncoded) {
    SegmentState& segment = msg.segments.front();
    if (!segment.started) {
      INVALID_MSG("abort msg " << msg.msgId << " (" << msg.description
                               << ") lost the first packet of seg " << int(segment.seg));
    }
    if (segment.nextSeq >= segment.count) break;
    if (segment.seg != countedSeg) {
      countedSeg = segment.seg;
      const uint32_t missing = missingDatagrams(msg.pktq, segment);
      if (missing > budget) {
        INVALID_MSG("abort msg " << msg.msgId << " (" << msg.description << ") lost more than "
                                 << kFecFlushLimit << " pkts");
      }
      budget -= missing;
    }
    log().info("msg %d continuing, lost packet  %d", asInt(msg.msgId), asInt(segment.nextSeq));
    skipLost_(msg);
    dispatchQueued(msg);
  }
  if (msg.lostPackets.empty()) return;
  std::ostringstream list;
  for (size_t i = 0; i < msg.lostPackets.size(); ++i) {
    if (i > 0) list << ", ";
    list << msg.lostPackets[i];
  }
  log().info("msg %d: FEC seg lost %d pkts: %s", asInt(msg.msgId), int(msg.lostPackets.size()),
             list.str().c_str());
}

bool PacketProcessor::finalDatagramQueued_(const MsgData& msg) {
  // The final segment's packet count: from its header when the segment has
  // started, else from its first datagram while that waits in the queue.
  // Only the front segment (the one being filled) can have started.
  uint32_t count = 0;
  if (!msg.segments.empty() && msg.segments.front().seg == msg.finalSegNum &&
      msg.segments.front().started) {
    count = msg.segments.front().count;
  } else {
    const QueuedPacket* first = msg.pktq.find(msg.finalSegNum, 0);
    // Message start has read 0:0 already: the final segment's first
    // datagram waits only when the message has more than one segment.
    if (first == nullptr || msg.finalSegNum == 0) return false;
    const std::string& payload = first->payload;
    if (payload.size() < size_t(kSegmentHeaderSize) || uint8_t(payload[0]) < kSegmentHeaderSize) {
      return false;
    }
    count = SegmentHeader::read(reinterpret_cast<const uint8_t*>(payload.data())).pktCount;
  }
  return count > 0 && msg.pktq.contains(msg.finalSegNum, count - 1);
}

void PacketProcessor::flushFecLossesOfQuietMsgs() {
  if (msgDataTable_.empty()) return;
  const int64_t now = qel_util::MonotonicClock::current().nowSeconds();
  // The wait is counted in whole seconds: one look a second is enough, and
  // a table of many messages is not walked every turn.
  if (now == lastQuietLook_) return;
  lastQuietLook_ = now;
  for (auto it = msgDataTable_.begin(); it != msgDataTable_.end();) {
    const auto current = it++;
    MsgData& msg = current->second;
    if (!msg.fecEncoded || msg.abortRequested || msg.lossesFlushed || msg.pktq.empty()) continue;
    if (now - msg.lastPacketTime <= kFecLossWaitSeconds || !finalDatagramQueued_(msg)) continue;
    // Once per quiet spell: what the flush could not skip waits for more
    // datagrams or the time-out.
    msg.lossesFlushed = true;
    if (!stepSucceeds(msg.msgId, [&] { flushFecLosses(msg); }) || msg.done) dropMsg_(current);
  }
}

void PacketProcessor::abortMsg(uint32_t msgId) {
  auto it = msgDataTable_.find(msgId);
  if (it == msgDataTable_.end()) return;
  it->second.abortRequested = true;
  bump(counters_.badExecMsgs);
}

void PacketProcessor::setMsgDesc(uint32_t msgId, const std::string& description) {
  auto it = msgDataTable_.find(msgId);
  if (it != msgDataTable_.end()) it->second.description = description;
}

void PacketProcessor::cullTimedOut() {
  const int64_t now = qel_util::MonotonicClock::current().nowSeconds();
  for (auto it = msgDataTable_.begin(); it != msgDataTable_.end();) {
    const MsgData& msg = it->second;
    if (now - msg.lastPacketTime > int64_t(msg.timeout)) {
      log().error("msg %d (%s) abort; packet timeout %ds after seg:seq %d:%d", asInt(msg.msgId),
                  msg.description.c_str(), asInt(msg.timeout), int(msg.lastSeg),
                  asInt(msg.lastSeq));
      const uint32_t msgId = it->first;
      it = msgDataTable_.erase(it);
      ExecutionThread::instance()->msgEnded(socket_, msgId, false);
      bump(counters_.msgTimeout);
    } else {
      log().debug("Waiting to complete msg %d timeout=%d  (%d incompletes)", asInt(msg.msgId),
                  asInt(msg.timeout), int(msgDataTable_.size()));
      ++it;
    }
  }
}

}  // namespace ferrind
