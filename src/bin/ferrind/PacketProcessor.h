// One port listener: a UDP socket, the messages it is receiving, and nine
// counters published in the value table under the listener's description.
//
// receive() processes the next datagram (reading the socket a batch at a
// time) and processPacket() rebuilds messages from datagrams in seg:seq
// order: reordering through a per-message queue,
// skipping losses in FEC-encoded segments, draining aborted messages, and
// handing each segment's data to its SegmentProcessor. Message starts and
// ends are reported to the ExecutionThread with the socket descriptor as
// receiver id.
//
// Nothing a sender can put in a datagram makes this object read outside the
// bytes received or throw out of processPacket(); a bad datagram drops its
// message with an error line.
//
// Constructed on the main thread; everything else runs on the input thread.
// Not thread-safe. The counters are updated atomically so the value table
// may read them from any thread.
#ifndef FERRIND_PACKET_PROCESSOR_H_
#define FERRIND_PACKET_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "qel_util/ref_count.h"
#include "src/bin/ferrind/MsgData.h"

namespace ferrind {

class PacketProcessor : public qel_util::RefCountBase {
 public:
  // Opens the socket: bound to `port` on `group` when it is not empty (and
  // joined to that multicast group on `interfaceAddress`, or any interface),
  // else on `interfaceAddress`, else on any address. Throws
  // qel_util::InitException when the socket cannot be set up; the counters
  // are then withdrawn again.
  PacketProcessor(const std::string& description, const std::string& group, int port,
                  const std::string& interfaceAddress);
  // Withdraws the counters, closes the socket and drops the messages in
  // progress without reporting their ends (unfinished file transfers are
  // reported as stopped).
  ~PacketProcessor() override;

  // Processes the next datagram that arrived on the socket. Datagrams are
  // read from the socket without blocking, up to kReadBatch at a time,
  // into the listener's own buffer, and processed one per call in arrival
  // order. True when it processed one (more may wait); false when there was
  // none or the read failed.
  bool receive();
  // True when datagrams already read wait in the listener's buffer: the
  // socket may then look idle while the listener is not.
  bool hasBuffered() const { return batchNext_ < batchCount_; }

  // The most datagrams one fill of the buffer takes from the socket.
  static constexpr int kReadBatch = 16;
  void closeSocket();
  int getSocket() const { return socket_; }
  const std::string& getDescription() const { return description_; }

  // Handles one datagram of `n` bytes.
  void processPacket(const uint8_t* data, int n);

  // Requests from the execution side; ids not in the table are ignored.
  void abortMsg(uint32_t msgId);
  void setMsgDesc(uint32_t msgId, const std::string& description);
  // Drops the messages whose latest datagram is more than their time-out ago.
  void cullTimedOut();
  // Skips the missing datagrams of each FEC-encoded message whose final
  // datagram (the last of its final segment) waits in its queue and that
  // has heard nothing for more than a second: only then do they count as
  // lost, so a datagram that comes later than that is lost too. Every
  // missing datagram of its FEC-encoded segments goes, the last of a
  // segment completing it, so such a message ends then unless it waits in
  // a segment without the mark (a flush that would count more than a few
  // thousand losses drops the message instead). Once per quiet spell of a
  // message, that is again only after another datagram of it arrived. The
  // input thread calls it every turn.
  void flushFecLossesOfQuietMsgs();

  // The seg:seq that `msg` needs next (0:0 before it started).
  static void nextExpected(const MsgData& msg, uint8_t& seg, uint32_t& seq);

  struct Counters {
    long badPktHdrLength = 0;
    long badPktHdrProtocol = 0;
    long noneMsgHdrType = 0;
    long badMsgHdrType = 0;
    long msgTimeout = 0;
    long msgQueueExceeded = 0;
    long badExecMsgs = 0;
    long receivedMsgs = 0;
    long completedMsgs = 0;
  };
  const Counters& counters() const { return counters_; }
  const MsgDataTable& msgDataTable() const { return msgDataTable_; }

 private:
  struct LastExpected {
    uint32_t msgId = 0;
    int seg = 0;
    uint32_t seq = 0;
  };

  void initSocket(const std::string& description, const std::string& group, int port,
                  const std::string& interfaceAddress);
  void publishCounters_();
  void withdrawCounters_();

  int checkPacketHeader(int n, const PacketHeader& header);
  MsgDataTable::iterator newMsgEntry(const PacketHeader& header);
  void dispatchQueued(MsgData& msg);
  void dispatchOne_(MsgData& msg, const PacketHeader& header, const uint8_t* payload, int length,
                    uint8_t expectedSeg, uint32_t expectedSeq);
  void drainAborted_(MsgData& msg, const QueuedPacket& packet);
  void startMsg(const PacketHeader& header, MsgData& msg, const uint8_t*& payload, int& left);
  void startSegment(const PacketHeader& header, MsgData& msg, const uint8_t*& payload, int& left);
  void processPayload(const PacketHeader& header, MsgData& msg, const uint8_t* payload, int left);
  void handleQueueFull(MsgData& msg);
  void flushFecLosses(MsgData& msg);
  // Adds one to the front segment's nextSeq; when that reaches its count,
  // completes the segment (and the message after its last segment).
  void advanceFrontSegment_(MsgData& msg);
  // Records the datagram the front segment waits for as lost and moves on
  // past it as its payload would have, without handing anything on.
  void skipLost_(MsgData& msg);
  // True when the final datagram of `msg` waits in its queue.
  static bool finalDatagramQueued_(const MsgData& msg);
  // Removes the entry and reports the message's end.
  void dropMsg_(MsgDataTable::iterator it);

  // Fills the batch buffer from the socket; false when nothing was read.
  bool readBatch_();

  std::string description_;
  int socket_ = -1;
  // kReadBatch slots of kMaxDatagramSize + 1 bytes; slot i holds
  // batchLengths_[i] bytes. Slots batchNext_..batchCount_-1 are unprocessed.
  std::unique_ptr<uint8_t[]> batch_ =
      std::make_unique<uint8_t[]>(size_t(kReadBatch) * (kMaxDatagramSize + 1));
  int batchLengths_[kReadBatch] = {};
  int batchCount_ = 0;
  int batchNext_ = 0;
  MsgDataTable msgDataTable_;
  Counters counters_;
  LastExpected lastExpected_;
  // The clock second of the last look at quiet messages.
  int64_t lastQuietLook_ = INT64_MIN;
};

}  // namespace ferrind

#endif  // FERRIND_PACKET_PROCESSOR_H_
