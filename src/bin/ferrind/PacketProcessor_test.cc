#include "src/bin/ferrind/PacketProcessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "qel_util/monotonic_clock.h"
#include "qel_util/value_table.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/testing/ExecutionRecorder.h"
#include "test/support/datagram_builder.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace ferrind {
namespace {

using qel_test::DatagramBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

ferrind_test::ExecutionRecorder& recorder() { return ferrind_test::ExecutionRecorder::get(); }

// A listener on an ephemeral loopback port, the execution side recorded, the
// clock under the test's control and the log captured.
class PacketProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfig();
    setRecvSize(41600);
    ExecutionThread::init();
    recorder().clear();
    qel_util::MonotonicClock::setForTesting(&clock_);
    processor_ = qel_util::AutoRefCount<PacketProcessor>(
        new PacketProcessor("lst", "", 0, "127.0.0.1"));
    log_.clear();
  }
  void TearDown() override {
    processor_.reset();
    ExecutionThread::uninit();
    qel_util::MonotonicClock::setForTesting(nullptr);
  }

  void feed(const std::string& datagram) {
    processor_->processPacket(reinterpret_cast<const uint8_t*>(datagram.data()),
                              int(datagram.size()));
  }
  void feed(const std::vector<std::string>& datagrams) {
    for (const std::string& d : datagrams) feed(d);
  }
  const PacketProcessor::Counters& counters() const { return processor_->counters(); }
  bool hasEntry(uint32_t msgId) const { return processor_->msgDataTable().count(msgId) == 1; }
  const MsgData& entry(uint32_t msgId) const { return processor_->msgDataTable().at(msgId); }

  // Datagram seq of a one-segment command message of `pktCount` datagrams
  // whose chunk is "<seq>;".
  static std::string packet(uint32_t msgId, uint32_t seq, uint32_t pktCount, uint8_t encoding = 0,
                            uint32_t timeout = 70) {
    DatagramBuilder b(msgId, 0, seq);
    if (seq == 0) b.msgHeader(1, DGTYPE_CMD, timeout).segmentHeader(pktCount, encoding);
    return b.data(std::to_string(seq) + ";").build();
  }
  static std::string chunks(std::initializer_list<uint32_t> seqs) {
    std::string out;
    for (uint32_t s : seqs) out += std::to_string(s) + ";";
    return out;
  }
  // `size` bytes of counted text: bytes out of place or missing show.
  static std::string numberedText(size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) out += std::to_string(i) + ",";
    out.resize(size);
    return out;
  }
  // The bytes recorded for file `name`, in order.
  static std::string storedFile(const std::string& name) {
    std::string out;
    const std::string prefix = "file-data " + name + " ";
    for (const std::string& line : recorder().lines()) {
      if (line.rfind(prefix, 0) == 0) out += line.substr(prefix.size());
    }
    return out;
  }
  // The file chunks of qel_test::fileMessage(id, "f", contents, 1400, true):
  // 2:0 holds 1400 - 18 - 7 - 8 - 1 bytes after the headers and the name,
  // later ones 1400 - 18.
  static constexpr size_t kFirstChunk = 1366, kChunk = 1382;
  // `contents` less the file chunks whose seqs are in `lost`.
  static std::string withoutChunks(const std::string& contents, const std::vector<uint32_t>& lost) {
    std::string out;
    for (size_t chunk = 0, at = 0; at < contents.size(); ++chunk) {
      const size_t size = chunk == 0 ? kFirstChunk : kChunk;
      if (std::find(lost.begin(), lost.end(), uint32_t(chunk)) == lost.end()) out += contents.substr(at, size);
      at += size;
    }
    return out;
  }
  typedef std::pair<int, uint32_t> SegSeq;
  static SegSeq segSeqOf(const std::string& datagram) {
    const PacketHeader h = qel_test::headerOf(datagram);
    return SegSeq(h.seg, h.seq);
  }
  // Forgets what was recorded and logged: each case of a table starts clean.
  void clearRecords() {
    recorder().clear();
    log_.clear();
  }
  // Lets the clock pass `seconds` and the listener look at its quiet messages.
  void passQuietly(int64_t seconds) {
    clock_.advanceSeconds(seconds);
    processor_->flushFecLossesOfQuietMsgs();
  }

  qel_util::ManualClock clock_;
  qel_test::LogCapture log_;
  qel_util::AutoRefCount<PacketProcessor> processor_;
};

TEST_F(PacketProcessorTest, WorkedExampleFromTheWireFormat) {
  const std::string first(
      "\x12\x00\x01\x00\x00\x00\x13\x00\x00\x01\x02\x00\x00\x00\x00\x00\x00\x00"
      "\x08\x01\x01\x00\x00\x00\x00\x46"
      "\x07\x00\x00\x00\x02\x00\x00"
      "x = ",
      37);
  const std::string second(
      "\x12\x00\x01\x00\x00\x00\x02\x00\x00\x01\x02\x00\x00\x00\x01\x00\x00\x00\x31\x0a", 20);
  EXPECT_EQ(first, DatagramBuilder(258).msgHeader(1, DGTYPE_CMD, 70).segmentHeader(2).data("x = ").build());
  EXPECT_EQ(second, DatagramBuilder(258, 0, 1).data("1\n").build());
  EXPECT_EQ(qel_test::commandMessage(258, {"x = 1\n"}, 37), (std::vector<std::string>{first, second}));

  feed(first);
  EXPECT_TRUE(hasEntry(258));
  EXPECT_EQ(entry(258).timeout, 70u);
  feed(second);

  EXPECT_THAT(recorder().lines(), ElementsAre("start 258", "cmd 258 0 0 x = 1\n", "end 258"));
  EXPECT_THAT(recorder().receiverIds(), ::testing::Each(processor_->getSocket()));
  EXPECT_FALSE(hasEntry(258));
  EXPECT_EQ(counters().receivedMsgs, 1);
  EXPECT_EQ(counters().completedMsgs, 1);
  EXPECT_THAT(log_.text(), IsEmpty());
}

TEST_F(PacketProcessorTest, ReorderedDatagramsAreReportedOnceAndHandedOnInOrder) {
  feed(packet(7, 0, 3));
  feed(packet(7, 2, 3));
  EXPECT_THAT(log_.text(),
              ElementsAre("info: msg 7 expects packet seg:seq 0:1 but got 0:2 (will reorder or fail)"));
  feed(packet(7, 1, 3));
  EXPECT_THAT(log_.text(),
              ElementsAre("info: msg 7 expects packet seg:seq 0:1 but got 0:2 (will reorder or fail)",
                          "warning: reordered pkt in msg 7  (arrived 2 pkts early)\n"));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 7", "cmd 7 0 0 " + chunks({0, 1, 2}), "end 7"));
}

TEST_F(PacketProcessorTest, ExpectsLineRepeatsOnlyAfterAnotherReportOfTheListener) {
  feed(packet(1, 0, 5));
  feed(packet(1, 2, 5));  // reported
  feed(packet(1, 3, 5));  // same wait: not reported again
  feed(packet(2, 0, 3));
  feed(packet(2, 2, 3));  // another message reports
  feed(packet(1, 4, 5));  // so the first one reports again
  EXPECT_THAT(log_.text(),
              ElementsAre("info: msg 1 expects packet seg:seq 0:1 but got 0:2 (will reorder or fail)",
                          "info: msg 2 expects packet seg:seq 0:1 but got 0:2 (will reorder or fail)",
                          "info: msg 1 expects packet seg:seq 0:1 but got 0:2 (will reorder or fail)"));
}

TEST_F(PacketProcessorTest, HeaderRefusals) {
  const std::string headers = DatagramBuilder(258).msgHeader(1, DGTYPE_CMD).segmentHeader(1).build().substr(18);
  struct Case {
    std::string datagram;
    std::string text;
    long PacketProcessor::Counters::*counter;
  };
  const Case cases[] = {
      {DatagramBuilder(258).raw(headers + "x ").payloadLength(19).build(),
       "abort msg 258 because packet has wrong size. (claimed 19 actual 17)",
       &PacketProcessor::Counters::badPktHdrLength},
      {DatagramBuilder(258).raw(headers).version(2).build(), "abort msg 258 because version 2 is not 1",
       &PacketProcessor::Counters::badPktHdrProtocol},
      {DatagramBuilder(258).raw(headers).version(0).payloadLength(3).build(),
       "abort msg 258 because packet has wrong size. (claimed 3 actual 15)",
       &PacketProcessor::Counters::badPktHdrLength},
      // Right in every other field: only the version check refuses it.
      {DatagramBuilder(258).raw(headers).version(0).build(), "abort msg 258 because version 0 is not 1",
       &PacketProcessor::Counters::badPktHdrProtocol},
      {DatagramBuilder(4294967295u).version(2).build(),
       "abort msg 4294967295 because version 2 is not 1",
       &PacketProcessor::Counters::badPktHdrProtocol},
      {DatagramBuilder(258).build().substr(0, 12), "",  // shorter than its header
       &PacketProcessor::Counters::badPktHdrLength},
      {DatagramBuilder(258).hdrLength(17).payloadLength(1).build().substr(0, 18),
       "abort msg 258 because packet header is too short. (hdrLength 17)",
       &PacketProcessor::Counters::badPktHdrLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    const PacketProcessor::Counters before = counters();
    feed(c.datagram);
    EXPECT_EQ(counters().*c.counter, before.*c.counter + 1);
    EXPECT_EQ(counters().receivedMsgs, before.receivedMsgs + 1);
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].first, qel_util::Severity::kError);
    if (!c.text.empty()) {
      EXPECT_EQ(log_.lines()[0].second, c.text);
    }
    EXPECT_TRUE(processor_->msgDataTable().empty());
  }
  EXPECT_THAT(recorder().lines(), IsEmpty());
}

TEST_F(PacketProcessorTest, BadHeaderEndsTheMessageItNamesOnly) {
  feed(packet(5, 0, 2));
  feed(DatagramBuilder(5, 0, 1).data("ab").payloadLength(1).build());
  EXPECT_FALSE(hasEntry(5));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 5", "end 5"));

  feed(packet(6, 1, 2));  // waits for 0:0
  feed(DatagramBuilder(7).version(9).build());
  EXPECT_TRUE(hasEntry(6));
  EXPECT_FALSE(hasEntry(7));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 5", "end 5"));
}

TEST_F(PacketProcessorTest, RefusedMessageTypes) {
  struct Case {
    uint8_t segCount;
    uint8_t type;
    std::string text;
    long PacketProcessor::Counters::*counter;
  };
  const Case cases[] = {
      {1, DGTYPE_NONE, "msg 5 has type NONE; ignoring it", &PacketProcessor::Counters::noneMsgHdrType},
      {1, 65, "msg 5 has unknown type(A); ignoring it", &PacketProcessor::Counters::badMsgHdrType},
      {1, 3, std::string("msg 5 has unknown type(\x03); ignoring it"), &PacketProcessor::Counters::badMsgHdrType},
      {0, DGTYPE_CMD, "msg 5 has no segments; ignoring it", &PacketProcessor::Counters::badMsgHdrType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clearRecords();
    const PacketProcessor::Counters before = counters();
    feed(DatagramBuilder(5).msgHeader(c.segCount, c.type).segmentHeader(1).data("x").build());
    EXPECT_THAT(log_.text(), ElementsAre("error: " + c.text));
    EXPECT_EQ(counters().*c.counter, before.*c.counter + 1);
    EXPECT_EQ(counters().receivedMsgs, before.receivedMsgs + 1);
    // Never started, yet its end is reported.
    EXPECT_THAT(recorder().lines(), ElementsAre("end 5"));
    EXPECT_FALSE(hasEntry(5));
  }
}

TEST_F(PacketProcessorTest, HeadersShorterThanTheyClaimAreRefused) {
  const std::string cases[] = {
      DatagramBuilder(9).raw("\x08\x01").build(),                              // message header cut
      DatagramBuilder(9).raw(std::string("\xc8\x01\x01\x00\x00\x00\x00\x46", 8)).segmentHeader(1).build(),  // M beyond the payload
      DatagramBuilder(9).msgHeader(1, DGTYPE_CMD, 70, 3).segmentHeader(1).build(),  // M below 8
      DatagramBuilder(9).msgHeader(1, DGTYPE_CMD).raw(std::string("\x07\x00\x00", 3)).build(),  // segment header cut
      DatagramBuilder(9).msgHeader(1, DGTYPE_CMD).raw(std::string("\x5a\x00\x00\x00\x01\x00\x00", 7)).build(),  // S beyond
  };
  for (const std::string& datagram : cases) {
    log_.clear();
    feed(datagram);
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_THAT(log_.lines()[0].second, ::testing::StartsWith("abort msg 9 because"));
    EXPECT_FALSE(hasEntry(9));
  }
  EXPECT_EQ(counters().badPktHdrLength, 5);
}

TEST_F(PacketProcessorTest, OnlyDatagramsNearTheStartMakeAnEntry) {
  struct Case {
    uint8_t seg;
    uint32_t seq;
    bool entry;
  };
  const Case cases[] = {{0, 29, true},  {29, 0, true},  {0, 30, false},
                        {1, 29, false}, {30, 0, false}, {5, 24, true},
                        {5, 25, false}, {1, 4294967295u, true}};
  uint32_t msgId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seg) + ":" + std::to_string(c.seq));
    const long before = counters().receivedMsgs;
    feed(DatagramBuilder(++msgId, c.seg, c.seq).data("z").build());
    EXPECT_EQ(hasEntry(msgId), c.entry);
    EXPECT_EQ(counters().receivedMsgs, before + (c.entry ? 1 : 0));
  }
  const MsgData& fresh = entry(101);
  EXPECT_EQ(fresh.description, "");
  EXPECT_EQ(fresh.timeout, 70u);
  EXPECT_EQ(fresh.finalSegNum, 0);
  EXPECT_TRUE(fresh.segments.empty());
  EXPECT_EQ(fresh.pktq.size(), 1u);
}

TEST_F(PacketProcessorTest, LongerHeadersAreSkippedAndEmptyChunksPassed) {
  feed(DatagramBuilder(3).hdrLength(20).msgHeader(2, DGTYPE_CMD, 9, 12).segmentHeader(2, 0, 1, 10).data("ab").build());
  EXPECT_EQ(entry(3).timeout, 9u);
  EXPECT_EQ(entry(3).finalSegNum, 1);
  feed(DatagramBuilder(3, 0, 1).reserved(0xffff).flags(0xfffe).build());  // empty chunk
  feed(DatagramBuilder(3, 1, 0).segmentHeader(1, 1, 2).data(std::string("\0c\0", 3)).build());
  EXPECT_THAT(recorder().lines(),
              ElementsAre("start 3", "cmd 3 0 1 ab", "cmd 3 1 2 " + std::string("\0c\0", 3), "end 3"));
}

TEST_F(PacketProcessorTest, FileMessageGoesThroughItsFourSegments) {
  feed(qel_test::fileMessage(4, "/tmp/out.txt", "contents", 1400, false, "pre", "post"));
  EXPECT_THAT(recorder().lines(),
              ElementsAre("start 4", "cmd 4 0 0 pre", "cmd 4 0 0 pre", "file-start 4 /tmp/out.txt 8",
                          "file-data /tmp/out.txt contents", "file-end /tmp/out.txt 0 0",
                          "cmd 4 0 0 post", "end 4"));
  EXPECT_THAT(log_.text(), ElementsAre("info: file transfer available: /tmp/out.txt"));

  // Three announced segments: a warning, still four processors.
  log_.clear();
  feed(DatagramBuilder(8).msgHeader(3, DGTYPE_FILE).segmentHeader(2).build());
  EXPECT_THAT(log_.text(), ElementsAre("warning: DGTYPE_FILE msgData.finalSegNum = 2"));
  EXPECT_EQ(entry(8).segments.size(), 4u);
  EXPECT_EQ(entry(8).finalSegNum, 2);
}

TEST_F(PacketProcessorTest, ReorderQueueOverflowsAtThirtyWithoutFec) {
  feed(packet(11, 0, 40));
  for (uint32_t seq = 2; seq <= 31; ++seq) feed(packet(11, seq, 40));  // 0:1 lost
  EXPECT_EQ(entry(11).pktq.size(), 30u);
  EXPECT_EQ(counters().msgQueueExceeded, 0);
  log_.clear();
  feed(packet(11, 32, 40));
  EXPECT_THAT(log_.text(), ElementsAre("error: abort msg 11 () pktq didn't get seg:seq 0:1 within next 30 "
                                       "pkts packet queue is 30 deep"));
  EXPECT_EQ(counters().msgQueueExceeded, 1);
  EXPECT_FALSE(hasEntry(11));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 11", "end 11"));
}

TEST_F(PacketProcessorTest, FecSkipsASingleLossWhenTheQueueIsFull) {
  feed(packet(12, 0, 40, kFecEncoding));
  for (uint32_t seq = 2; seq <= 31; ++seq) feed(packet(12, seq, 40));
  log_.clear();
  feed(packet(12, 32, 40));
  EXPECT_THAT(log_.text(),
              ElementsAre("info: FEC encoded msg 12 () pktq didn't get seg:seq 0:1 within next 30 pkts"));
  EXPECT_TRUE(entry(12).pktq.empty());
  EXPECT_THAT(entry(12).lostPackets, ElementsAre(1u));
  for (uint32_t seq = 33; seq < 40; ++seq) feed(packet(12, seq, 40));
  std::string expected = "0;";
  for (uint32_t seq = 2; seq < 40; ++seq) expected += std::to_string(seq) + ";";
  EXPECT_THAT(recorder().lines(), ElementsAre("start 12", "cmd 12 2 0 " + expected, "end 12"));
}

TEST_F(PacketProcessorTest, FecQueueSkipsUpTo157AndAbortsAt158) {
  feed(packet(13, 0, 1000, kFecEncoding));
  // 0:1 to 0:299 are lost: from 30 queued on, each arrival skips one.
  uint32_t seq = 300;
  while (entry(13).pktq.size() < 158) feed(packet(13, seq++, 1000));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kInfo,
                            "FEC encoded msg 13 () pktq didn't get seg:seq 0:128 within next 157 pkts"));
  EXPECT_EQ(entry(13).lostPackets.size(), 128u);
  feed(packet(13, seq, 1000));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kError,
                            "abort msg 13 () pktq didn't get seg:seq 0:129 within next 158 pkts "
                            "packet queue is 158 deep"));
  EXPECT_EQ(counters().msgQueueExceeded, 1);
  EXPECT_FALSE(hasEntry(13));
}

// The last datagram of an FEC-encoded segment is skipped like any other,
// and the skip completes the segment as the datagram would have: the next
// segment goes on and the message ends.
TEST_F(PacketProcessorTest, FecQueueSkipOfASegmentsLastDatagramCompletesTheSegment) {
  feed(DatagramBuilder(19).msgHeader(2, DGTYPE_CMD).segmentHeader(3, kFecEncoding).data("a").build());
  feed(DatagramBuilder(19, 0, 1).data("b").build());  // 0:2 lost
  feed(DatagramBuilder(19, 1, 0).segmentHeader(40).build());
  for (uint32_t seq = 1; seq <= 30; ++seq) feed(DatagramBuilder(19, 1, seq).data("c").build());
  EXPECT_TRUE(log_.contains(qel_util::Severity::kInfo,
                            "FEC encoded msg 19 () pktq didn't get seg:seq 0:2 within next 30 pkts"));
  EXPECT_THAT(entry(19).lostPackets, ElementsAre(2u));
  EXPECT_TRUE(entry(19).pktq.empty());
  for (uint32_t seq = 31; seq < 40; ++seq) feed(DatagramBuilder(19, 1, seq).data("c").build());
  EXPECT_THAT(recorder().lines(),
              ElementsAre("start 19", "cmd 19 2 0 ab", "cmd 19 0 0 " + std::string(39, 'c'), "end 19"));
  EXPECT_EQ(counters().msgQueueExceeded, 0);
}

TEST_F(PacketProcessorTest, FecFlushAfterTheFinalSeqSkipsTheLossesAndSumsThemUp) {
  feed(packet(14, 0, 6, kFecEncoding));
  feed(packet(14, 1, 6));
  feed(packet(14, 4, 6));  // 0:2 and 0:3 lost
  feed(packet(14, 5, 6));
  // The missing ones may still come: they count as lost only once the
  // message has heard nothing for more than a second.
  passQuietly(1);
  EXPECT_THAT(log_.text(), ElementsAre("info: msg 14 expects packet seg:seq 0:2 but got 0:4 (FEC)"));
  passQuietly(1);
  EXPECT_THAT(log_.text(), ElementsAre("info: msg 14 expects packet seg:seq 0:2 but got 0:4 (FEC)",
                                       "info: msg 14 continuing, lost packet  2",
                                       "info: msg 14 expects packet seg:seq 0:3 but got 0:4 (FEC)",
                                       "info: msg 14 continuing, lost packet  3",
                                       "info: msg 14: FEC seg lost 2 pkts: 2, 3"));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 14", "cmd 14 2 0 " + chunks({0, 1, 4, 5}), "end 14"));
}

// Datagrams of an FEC-encoded file message that arrive out of order, none
// lost: the whole file is stored, whether the sender's shuffle puts the
// final datagram (3:0) ahead of file datagrams, the file segment's header
// comes after later datagrams of its segment, or the segment's last
// datagram comes after the next segment's header.
TEST_F(PacketProcessorTest, ReorderingAloneNeverCountsAsLoss) {
  const std::string contents = numberedText(300000);
  typedef std::vector<std::string> Datagrams;
  // Datagrams 0:0, 1:0, 2:0 ... 2:k, 3:0; `at` is where 2:0 lies.
  const size_t at = 2;
  // The datagrams from `first` on, taken in the order of `picks` (offsets
  // from `first`).
  auto picked = [](const Datagrams& d, size_t first, std::vector<size_t> picks) {
    Datagrams out = d;
    for (size_t i = 0; i < picks.size(); ++i) out[first + i] = d[first + picks[i]];
    return out;
  };
  const struct {
    const char* what;
    std::function<Datagrams(const Datagrams&)> order;
  } cases[] = {
      {"seed 1", [](const Datagrams& d) { return qel_test::shuffledWithin(d, 8, 1); }},
      {"seed 3", [](const Datagrams& d) { return qel_test::shuffledWithin(d, 8, 3); }},
      {"seed 15", [](const Datagrams& d) { return qel_test::shuffledWithin(d, 8, 15); }},
      {"late seq 0: 2:1 2:3 2:0 2:2", [&](const Datagrams& d) { return picked(d, at, {1, 3, 0, 2}); }},
      {"late tail: 3:0 before 2:k", [&](const Datagrams& d) { return picked(d, d.size() - 2, {1, 0}); }},
  };
  uint32_t id = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    clearRecords();
    feed(c.order(qel_test::fileMessage(id, "f", contents, 1400, true)));
    ASSERT_FALSE(recorder().lines().empty());
    EXPECT_TRUE(recorder().lines().back() == "end " + std::to_string(id));
    EXPECT_TRUE(storedFile("f") == contents) << storedFile("f").size();
    EXPECT_FALSE(log_.mentions("lost")) << ::testing::PrintToString(log_.text());
  }
}

// File datagrams of an FEC-encoded segment that never come count as lost
// once the final datagram has arrived and the message has then heard
// nothing for more than a second: each is skipped once, never in a segment
// without the mark, the last of the segment completing it, and the file
// goes on without it. Without the final datagram nothing counts as lost:
// the time-out ends the message.
TEST_F(PacketProcessorTest, FecLossesAreSkippedOnceTheMessageFellQuietAfterItsFinalDatagram) {
  // File chunks 2:0 to 2:14.
  const std::string contents = numberedText(20000);
  const struct {
    const char* what;
    std::string after;  // the final segment's command text
    std::vector<SegSeq> lost;
    bool finalSegmentReversed;
    std::string stored;
    const char* summary;  // null: nothing counts as lost
    bool ends;
  } cases[] = {
      {"a file datagram", "", {{2, 5}}, false, withoutChunks(contents, {5}), "msg 81: FEC seg lost 1 pkts: 5", true},
      {"the segment's last, with 3:1 before 3:0", std::string(2000, '#'), {{2, 14}}, true,
       contents.substr(0, kFirstChunk + 13 * kChunk), "msg 82: FEC seg lost 1 pkts: 14", true},
      {"a file datagram and the final datagram", "", {{2, 5}, {3, 0}}, false,
       contents.substr(0, kFirstChunk + 4 * kChunk), nullptr, false},
      // The final segment is not marked: its loss is never skipped.
      {"a file datagram and one of the final segment", std::string(3000, '#'), {{2, 5}, {3, 1}},
       false, withoutChunks(contents, {5}), "msg 84: FEC seg lost 1 pkts: 5", false},
  };
  uint32_t id = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    clearRecords();
    std::vector<std::string> datagrams = qel_test::fileMessage(id, "f", contents, 1400, true, "", c.after);
    if (c.finalSegmentReversed) std::swap(datagrams[datagrams.size() - 2], datagrams.back());
    for (const std::string& d : datagrams) {
      if (std::find(c.lost.begin(), c.lost.end(), segSeqOf(d)) == c.lost.end()) feed(d);
    }
    passQuietly(1);
    EXPECT_FALSE(log_.mentions("lost")) << ::testing::PrintToString(log_.text());
    passQuietly(1);
    if (c.summary != nullptr) {
      EXPECT_TRUE(log_.contains(qel_util::Severity::kInfo, c.summary)) << ::testing::PrintToString(log_.text());
    } else {
      EXPECT_FALSE(log_.mentions("lost")) << ::testing::PrintToString(log_.text());
    }
    // Once a quiet spell: a later look skips nothing more.
    const size_t lines = log_.text().size();
    passQuietly(5);
    EXPECT_EQ(log_.text().size(), lines);
    EXPECT_TRUE(storedFile("f") == c.stored) << storedFile("f").size();
    EXPECT_EQ(recorder().lines().back() == "end " + std::to_string(id), c.ends);
    EXPECT_EQ(hasEntry(id), !c.ends);
  }
}

// Datagrams missing at the end of an FEC-encoded file segment, however
// many, count as lost once the final datagram has come and the message
// has then been quiet for more than a second: the segment completes
// without them, the transfer ends with their number, and the message ends.
// A lost datagram that turns up after that changes nothing.
TEST_F(PacketProcessorTest, FecLossesAtTheEndOfASegmentEndTheMessageAfterTheQuietSecond) {
  auto range = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t seq = from; seq <= to; ++seq) out.push_back(seq);
    return out;
  };
  const struct {
    const char* what;
    size_t size;  // 50000 bytes: 2:0 to 2:36; 299000 bytes: 2:0 to 2:216
    std::vector<uint32_t> lost;
    bool comesLate;  // sent after the losses were counted
  } cases[] = {
      {"the last", 50000, {36}, false},
      {"the last, late", 50000, {36}, true},
      {"the last three", 50000, {34, 35, 36}, false},
      {"a burst of 140 of 217", 299000, range(50, 189), false},
  };
  uint32_t id = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    clearRecords();
    const std::string contents = numberedText(c.size);
    std::vector<std::string> late;
    for (const std::string& d : qel_test::fileMessage(id, "f", contents, 1400, true)) {
      const SegSeq at = segSeqOf(d);
      const bool lost = at.first == 2 && std::find(c.lost.begin(), c.lost.end(), at.second) != c.lost.end();
      if (!lost) feed(d);
      if (lost && c.comesLate) late.push_back(d);
    }
    passQuietly(1);
    EXPECT_TRUE(hasEntry(id));
    passQuietly(1);
    std::ostringstream summary;
    summary << "msg " << id << ": FEC seg lost " << c.lost.size() << " pkts: ";
    for (size_t i = 0; i < c.lost.size(); ++i) summary << (i > 0 ? ", " : "") << c.lost[i];
    EXPECT_TRUE(log_.contains(qel_util::Severity::kInfo, summary.str())) << ::testing::PrintToString(log_.text());
    EXPECT_FALSE(hasEntry(id));
    const std::string stored = storedFile("f");
    EXPECT_TRUE(stored == withoutChunks(contents, c.lost)) << stored.size();
    ASSERT_GE(recorder().lines().size(), 3u);
    const std::vector<std::string> lines = recorder().lines();
    EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
                ElementsAre("file-end f 0 " + std::to_string(c.lost.size()), "cmd " + std::to_string(id) + " 0 0 ",
                            "end " + std::to_string(id)));
    feed(late);
    EXPECT_EQ(recorder().lines(), lines);
    EXPECT_FALSE(hasEntry(id));
  }
}

// The quiet flush waits for the final datagram itself: a known packet
// count of the final segment is not enough. A sender that pauses for more
// than a second loses nothing.
TEST_F(PacketProcessorTest, FecLossesWaitForTheFinalDatagramItself) {
  feed(packet(23, 0, 4, kFecEncoding));
  feed(packet(23, 2, 4));
  passQuietly(2);
  feed(packet(23, 1, 4));
  feed(packet(23, 3, 4));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 23", "cmd 23 2 0 " + chunks({0, 1, 2, 3}), "end 23"));
  EXPECT_FALSE(log_.mentions("lost")) << ::testing::PrintToString(log_.text());
}

// A flush that stops in a segment without the mark has done its part; a
// datagram that arrives after it opens a new quiet spell, and the next one
// skips the losses of a later FEC-encoded segment.
TEST_F(PacketProcessorTest, FecFlushRunsAgainAfterNewDatagrams) {
  feed(DatagramBuilder(24).msgHeader(3, DGTYPE_CMD).segmentHeader(3, kFecEncoding).data("a").build());
  feed(DatagramBuilder(24, 0, 2).data("c").build());  // 0:1 lost
  feed(DatagramBuilder(24, 1, 0).segmentHeader(3).data("d").build());
  feed(DatagramBuilder(24, 1, 2).data("f").build());  // 1:1 late
  feed(DatagramBuilder(24, 2, 0).segmentHeader(3, kFecEncoding).data("g").build());
  feed(DatagramBuilder(24, 2, 2).data("i").build());  // 2:1 lost
  passQuietly(2);
  EXPECT_THAT(entry(24).lostPackets, ElementsAre(1u));
  feed(DatagramBuilder(24, 1, 1).data("e").build());
  EXPECT_TRUE(hasEntry(24));
  passQuietly(2);
  EXPECT_THAT(recorder().lines(),
              ElementsAre("start 24", "cmd 24 2 0 ac", "cmd 24 0 0 def", "cmd 24 2 0 gi", "end 24"));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kInfo, "msg 24: FEC seg lost 2 pkts: 1, 1"));
}

// However the packet counts are set, a flush counts at most 4096
// datagrams as lost, across all the message's FEC-encoded segments: a
// message that would lose more is dropped, with no line for each of them
// once the flush knows.
TEST_F(PacketProcessorTest, FecFlushDropsAMessageThatLostTooMuch) {
  const struct {
    uint8_t segments;   // each FEC-encoded, with `pktCount` datagrams
    uint32_t pktCount;  // of each segment, its first and last arrive
    bool ends;
  } cases[] = {{1, 4098, true}, {1, 4099, false}, {1, 4294967295u, false}, {2, 2050, true}, {2, 2102, false}};
  uint32_t id = 25;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.segments) + " x " + std::to_string(c.pktCount));
    ++id;
    clearRecords();
    const std::string lastChunk = std::to_string(c.pktCount - 1) + ";";
    for (uint8_t seg = 0; seg < c.segments; ++seg) {
      DatagramBuilder first(id, seg, 0);
      if (seg == 0) first.msgHeader(c.segments, DGTYPE_CMD);
      feed(first.segmentHeader(c.pktCount, kFecEncoding).data("0;").build());
      feed(DatagramBuilder(id, seg, c.pktCount - 1).data(lastChunk).build());
    }
    passQuietly(2);
    EXPECT_FALSE(hasEntry(id));
    const std::string idText = std::to_string(id);
    size_t skipped = 0;
    for (const std::string& line : log_.text()) skipped += line.find("continuing, lost packet") != std::string::npos;
    std::vector<std::string> expected = {"start " + idText};
    if (c.ends) {
      expected.insert(expected.end(), c.segments, "cmd " + idText + " 2 0 0;" + lastChunk);
      EXPECT_EQ(skipped, c.segments * (c.pktCount - 2));
    } else {
      // The segments before the one that tips the count over are handed on.
      expected.insert(expected.end(), c.segments - 1, "cmd " + idText + " 2 0 0;" + lastChunk);
      EXPECT_TRUE(log_.contains(qel_util::Severity::kError, "abort msg " + idText + " () lost more than 4096 pkts"))
          << ::testing::PrintToString(log_.text().size());
      EXPECT_EQ(skipped, (c.segments - 1) * (c.pktCount - 2));
    }
    expected.push_back("end " + idText);
    EXPECT_EQ(recorder().lines(), expected);
  }
}

TEST_F(PacketProcessorTest, LostSegmentHeaderOfAnFecMessageDropsIt) {
  feed(DatagramBuilder(15).msgHeader(2, DGTYPE_CMD).segmentHeader(1, kFecEncoding).build());
  // Segment 1's first datagram, with its header, never comes.
  for (uint32_t seq = 1; seq <= 31; ++seq) feed(DatagramBuilder(15, 1, seq).data("d").build());
  EXPECT_TRUE(log_.contains(qel_util::Severity::kError,
                            "abort msg 15 () pktq didn't get seg:seq 1:0 within next 30 pkts packet "
                            "queue is 30 deep"));
  EXPECT_FALSE(hasEntry(15));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 15", "cmd 15 2 0 ", "end 15"));
}

TEST_F(PacketProcessorTest, AbortFlagDropsTheMessageWhenReachedInOrder) {
  feed(packet(16, 0, 3));
  processor_->setMsgDesc(16, "job");
  feed(DatagramBuilder(16, 0, 2).flags(kAbortFlag).build());  // not yet reached
  EXPECT_TRUE(hasEntry(16));
  log_.clear();
  feed(packet(16, 1, 3));
  EXPECT_THAT(log_.text(), ElementsAre("error: msg 16 (job) aborted because abort flag is set"));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 16", "end 16"));

  // On 0:0 the message starts, then is dropped.
  recorder().clear();
  feed(DatagramBuilder(17).flags(kAbortFlag).msgHeader(1, DGTYPE_CMD).segmentHeader(1).build());
  EXPECT_THAT(recorder().lines(), ElementsAre("start 17", "end 17"));
}

TEST_F(PacketProcessorTest, AbortRequestDrainsTheMessageToItsFinalDatagram) {
  feed(DatagramBuilder(18).msgHeader(3, DGTYPE_CMD).segmentHeader(2).data("a").build());
  processor_->abortMsg(18);
  processor_->abortMsg(18);
  processor_->abortMsg(99);  // unknown: nothing
  EXPECT_EQ(counters().badExecMsgs, 2);
  feed(DatagramBuilder(18, 0, 1).data("b").build());
  feed(DatagramBuilder(18, 1, 0).segmentHeader(2).build());
  feed(DatagramBuilder(18, 2, 1).data("c").build());  // before the final header: drained
  feed(DatagramBuilder(18, 2, 0).segmentHeader(4).build());
  EXPECT_EQ(entry(18).finalSeq, 3u);
  feed(DatagramBuilder(18, 2, 2).data("c").build());
  EXPECT_TRUE(hasEntry(18));
  feed(DatagramBuilder(18, 2, 3).data("d").build());
  EXPECT_FALSE(hasEntry(18));
  EXPECT_EQ(counters().completedMsgs, 1);
  EXPECT_THAT(recorder().lines(), ElementsAre("start 18", "end 18"));
}

TEST_F(PacketProcessorTest, TimeOutSweep) {
  feed(packet(20, 0, 2, 0, 5));
  feed(packet(21, 0, 2, 0, 0));
  feed(packet(22, 0, 2, 0, 4294967295u));
  processor_->cullTimedOut();  // same second: all stay
  EXPECT_EQ(processor_->msgDataTable().size(), 3u);
  EXPECT_TRUE(log_.contains(qel_util::Severity::kDebug, "Waiting to complete msg 20 timeout=5  (3 incompletes)"));

  clock_.advanceSeconds(1);
  processor_->cullTimedOut();
  EXPECT_FALSE(hasEntry(21));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kError, "msg 21 () abort; packet timeout 0s after seg:seq 0:0"));

  clock_.advanceSeconds(4);  // exactly the time-out of msg 20
  processor_->cullTimedOut();
  EXPECT_TRUE(hasEntry(20));
  clock_.advanceSeconds(1);
  processor_->setMsgDesc(20, "late");
  processor_->cullTimedOut();
  EXPECT_FALSE(hasEntry(20));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kError, "msg 20 (late) abort; packet timeout 5s after seg:seq 0:0"));

  clock_.advanceSeconds(1000000000);  // some 31 years
  processor_->cullTimedOut();
  EXPECT_TRUE(hasEntry(22));
  EXPECT_EQ(counters().msgTimeout, 2);
  EXPECT_THAT(recorder().lines(), ElementsAre("start 20", "start 21", "start 22", "end 21", "end 20"));
}

TEST_F(PacketProcessorTest, DuplicatesAndLateDatagramsDoNotStallTheMessage) {
  feed({packet(30, 0, 3), packet(30, 0, 3), packet(30, 2, 3), packet(30, 2, 3), packet(30, 1, 3)});
  EXPECT_THAT(recorder().lines(), ElementsAre("start 30", "cmd 30 0 0 " + chunks({0, 1, 2}), "end 30"));
  EXPECT_FALSE(hasEntry(30));
}

// Before 0:0 arrives, copies of waiting datagrams must not fill the queue:
// 29 datagrams wait, two of them twice, and the message still completes.
TEST_F(PacketProcessorTest, DuplicatesBeforeTheStartDoNotCountTowardTheQueue) {
  for (uint32_t seq = 1; seq < 30; ++seq) {
    feed(packet(31, seq, 30));
    if (seq == 3 || seq == 7) feed(packet(31, seq, 30));
  }
  ASSERT_TRUE(hasEntry(31));
  EXPECT_EQ(entry(31).pktq.size(), 29u);
  feed(packet(31, 0, 30));
  std::string expected;
  for (uint32_t seq = 0; seq < 30; ++seq) expected += std::to_string(seq) + ";";
  EXPECT_THAT(recorder().lines(), ElementsAre("start 31", "cmd 31 0 0 " + expected, "end 31"));
  EXPECT_EQ(counters().msgQueueExceeded, 0);
  EXPECT_EQ(counters().completedMsgs, 1);
  EXPECT_FALSE(log_.mentions("pktq didn't get"));
}

TEST_F(PacketProcessorTest, ShuffledAndDuplicatedMessageArrivesByteForByte) {
  std::mt19937 random(7);
  std::vector<std::string> texts(3);
  for (size_t i = 0; i < texts.size(); ++i) {
    texts[i].resize(20000 + 3000 * i);
    for (char& c : texts[i]) c = char(random());
  }
  std::vector<std::string> datagrams = qel_test::shuffledWithin(qel_test::commandMessage(4000000000u, texts), 12, 3);
  std::vector<std::string> sent;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    sent.push_back(datagrams[i]);
    if (i % 5 == 0) sent.push_back(datagrams[i]);
  }
  feed(sent);
  EXPECT_THAT(recorder().lines(), ElementsAre("start 4000000000", "cmd 4000000000 0 0 " + texts[0],
                                              "cmd 4000000000 0 0 " + texts[1],
                                              "cmd 4000000000 0 0 " + texts[2], "end 4000000000"));
  EXPECT_EQ(counters().completedMsgs, 1);
}

TEST_F(PacketProcessorTest, DroppingAMessageStopsItsFileTransfer) {
  std::vector<std::string> datagrams = qel_test::fileMessage(40, "f", std::string(3000, 'x'), 1000);
  // Up to the first file datagram, then the sender gives up.
  for (const std::string& d : datagrams) {
    feed(d);
    if (recorder().lines().size() >= 5) break;
  }
  feed(DatagramBuilder(40, 2, 9).version(3).build());
  EXPECT_THAT(recorder().lines(),
              ElementsAre("start 40", "cmd 40 0 0 ", "cmd 40 0 0 ", "file-start 40 f 3000",
                          "file-data f " + std::string(1000 - 18 - 7 - 9, 'x'), "file-stop 40 f",
                          "end 40"));
}

TEST_F(PacketProcessorTest, CountersArePublishedUnderTheDescriptionAndWithdrawn) {
  feed(packet(50, 0, 1));
  const char* suffixes[] = {"_BadPktHdrLength", "_BadPktHdrProtocol", "_NoneMsgHdrType",
                            "_BadMsgHdrType",   "_MsgTimeout",        "_MsgQueueExceeded",
                            "_BadExecMsgs",     "_CompletedMsgs",     "_ReceivedMsgs"};
  QEL_Corba::ValueTable* table = QEL_Corba::ValueTable::instance();
  for (const char* suffix : suffixes) {
    std::string value;
    ASSERT_TRUE(table->getValue(std::string("lst") + suffix, value)) << suffix;
    const bool counted = std::string(suffix) == "_CompletedMsgs" || std::string(suffix) == "_ReceivedMsgs";
    EXPECT_EQ(value, counted ? "1" : "0") << suffix;
  }

  // A listener whose port is taken fails and leaves no counters behind.
  const int port = qel_test::boundPort(processor_->getSocket());
  try {
    PacketProcessor second("dup", "", port, "127.0.0.1");
    FAIL() << "bind should fail";
  } catch (const qel_util::InitException& e) {
    EXPECT_EQ(std::string(e.what()), "couldn't bind UDP receiver dup to port " + std::to_string(port));
    EXPECT_THAT(e.where(), ::testing::StartsWith("PacketProcessor:"));
  }
  std::string value;
  EXPECT_FALSE(table->getValue("dup_ReceivedMsgs", value));

  processor_.reset();
  for (const char* suffix : suffixes) EXPECT_FALSE(table->getValue(std::string("lst") + suffix, value));
}

TEST_F(PacketProcessorTest, AShortReceiveBufferIsLogged) {
  long rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  // Linux grants at most rmem_max (and reports twice that).
  if (rmemMax == 0 || rmemMax >= 4194304) GTEST_SKIP() << "the kernel grants 4 MiB here";
  setRecvSize(4194304);
  qel_util::AutoRefCount<PacketProcessor> big(new PacketProcessor("big", "", 0, "127.0.0.1"));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kWarning,
                            "socket buffer rcv size of big UDP socket is " + std::to_string(rmemMax) +
                                " bytes, not 4194304"));
}

// Real datagrams on loopback.
TEST_F(PacketProcessorTest, ReceiveReadsOneDatagramFromTheSocket) {
  const int port = qel_test::boundPort(processor_->getSocket());
  qel_test::UdpSender sender;
  auto readable = [&] {
    struct pollfd p = {processor_->getSocket(), POLLIN, 0};
    return poll(&p, 1, qel_test::kPatientMs) == 1;
  };
  // An empty datagram changes nothing.
  ASSERT_TRUE(sender.send(port, ""));
  ASSERT_TRUE(readable());
  processor_->receive();
  EXPECT_EQ(counters().receivedMsgs, 0);
  EXPECT_THAT(log_.text(), IsEmpty());

  // Longer than 1423 bytes: cut, then refused by the length check.
  ASSERT_TRUE(sender.send(port, DatagramBuilder(60, 0, 1).data(std::string(1500, 'q')).build()));
  ASSERT_TRUE(readable());
  processor_->receive();
  EXPECT_THAT(log_.text(), ElementsAre("error: abort msg 60 because packet has wrong size. (claimed 1500 actual 1405)"));

  ASSERT_TRUE(sender.send(port, packet(61, 0, 1)));
  ASSERT_TRUE(readable());
  processor_->receive();
  EXPECT_THAT(recorder().lines(), ElementsAre("start 61", "cmd 61 0 0 0;", "end 61"));
  // Nothing left: receive returns without blocking.
  EXPECT_FALSE(processor_->receive());
}

TEST_F(PacketProcessorTest, ReceiveReadsABatchAndProcessesOneDatagramPerCall) {
  const int port = qel_test::boundPort(processor_->getSocket());
  qel_test::UdpSender sender;
  const int count = PacketProcessor::kReadBatch + 2;
  // An empty and an over-long datagram among them take their turn too.
  ASSERT_TRUE(sender.send(port, packet(1, 0, 1)));
  ASSERT_TRUE(sender.send(port, ""));
  ASSERT_TRUE(sender.send(port, DatagramBuilder(2, 0, 1).data(std::string(1500, 'q')).build()));
  for (int id = 3; id < count; ++id) ASSERT_TRUE(sender.send(port, packet(uint32_t(id), 0, 1)));
  ASSERT_TRUE(qel_test::waitFor([&] { return qel_test::queuedDatagrams(processor_->getSocket()) == count; }));

  EXPECT_TRUE(processor_->receive());
  EXPECT_THAT(recorder().lines(), ElementsAre("start 1", "cmd 1 0 0 0;", "end 1"));
  // The rest of the batch waits in the listener, not in the socket.
  EXPECT_TRUE(processor_->hasBuffered());
  for (int i = 1; i < PacketProcessor::kReadBatch; ++i) EXPECT_TRUE(processor_->receive());
  EXPECT_FALSE(processor_->hasBuffered());
  EXPECT_EQ(recorder().lines().size(), size_t(3 * (PacketProcessor::kReadBatch - 2)));
  EXPECT_EQ(recorder().lines().back(), "end " + std::to_string(PacketProcessor::kReadBatch - 1));
  EXPECT_THAT(log_.text(), ElementsAre("error: abort msg 2 because packet has wrong size. (claimed 1500 actual 1405)"));
  // The next call reads the next batch from the socket.
  EXPECT_TRUE(processor_->receive());
  EXPECT_TRUE(processor_->receive());
  EXPECT_FALSE(processor_->receive());
  EXPECT_EQ(recorder().lines().back(), "end " + std::to_string(count - 1));
  EXPECT_EQ(counters().completedMsgs, count - 2);
}

}  // namespace
}  // namespace ferrind
