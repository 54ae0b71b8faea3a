// Hostile datagrams against one listener.
//
// Valid messages from the shared encoder are mutated at random with fixed
// seeds (bits and bytes, header fields, lengths, truncation, extension,
// duplicates, drops, reordering, several messages interleaved) and fed to
// processPacket in buffers of exactly the received size, so a read past the
// received bytes shows under AddressSanitizer. Between datagrams the
// execution side aborts, describes and culls messages. After every step the
// listener's bookkeeping must balance; after every round a valid message
// must still arrive byte for byte; at the end a cull past every time-out
// must end every message that started. A last round sends hostile datagrams
// through the real socket, over-long and empty ones included.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "qel_util/monotonic_clock.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/PacketProcessor.h"
#include "src/bin/ferrind/testing/ExecutionRecorder.h"
#include "test/support/datagram_builder.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace ferrind {
namespace {

constexpr unsigned kRounds = 2000;
constexpr uint32_t kFreshIdBase = 0x7f000000;

ferrind_test::ExecutionRecorder& recorder() { return ferrind_test::ExecutionRecorder::get(); }

std::string hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof(two), "%02x", c);
    out += two;
  }
  return out;
}

// Would the datagram header check refuse these bytes? A length that
// disagrees with the header, a header shorter than its fixed fields or
// another protocol version.
bool refusedByHeaderCheck(const std::string& d) {
  if (d.empty()) return false;
  const PacketHeader h = PacketHeader::read(reinterpret_cast<const uint8_t*>(d.data()), int(d.size()));
  return int64_t(d.size()) - h.hdrLength != h.payloadLength || h.hdrLength < kPacketHeaderSize ||
         h.version != kProtocolVersion;
}

// Makes and mutates datagrams; everything it does follows from its seed.
class Mutator {
 public:
  explicit Mutator(unsigned seed) : random_(seed) {}

  uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(random_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  T pick(std::initializer_list<T> values) {
    return *(values.begin() + below(uint32_t(values.size())));
  }

  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = char(random_());
    return out;
  }

  // A valid message of a random kind and shape.
  std::vector<std::string> message(uint32_t msgId) {
    const int size = pick<int>({34, 35, 41, 64, 200, 1423});
    if (chance(40)) {
      return qel_test::fileMessage(msgId, bytes(below(12)), bytes(below(500)), size, chance(50),
                                   bytes(below(20)), bytes(below(20)));
    }
    std::vector<std::string> segments(1 + below(4));
    for (std::string& s : segments) s = bytes(below(300));
    return qel_test::commandMessage(msgId, segments, size, pick<uint32_t>({0, 5, 70, 4294967295u}),
                                    uint8_t(pick<int>({0, 1, 2})), uint8_t(below(3)));
  }

  // One to three changes to `d`; mostly the payload length is then made to
  // match again, so that the change reaches past the header check.
  void mutate(std::string& d, const std::vector<uint32_t>& ids) {
    const unsigned changes = 1 + below(3);
    for (unsigned i = 0; i < changes; ++i) change(d, ids);
    if (d.size() >= size_t(kPacketHeaderSize) && chance(75)) {
      const int64_t length = int64_t(d.size()) - uint8_t(d[0]);
      if (length >= 0 && length <= 0xffff) writeBE16(at(d, 5), uint16_t(length));
    }
  }

  // Stream-level changes: duplicates, drops and moves.
  void shuffle(std::vector<std::string>& stream) {
    if (stream.empty()) return;
    const unsigned changes = below(4);
    for (unsigned i = 0; i < changes; ++i) {
      const size_t from = below(uint32_t(stream.size()));
      switch (below(4)) {
        case 0: {  // duplicated, possibly much later
          const std::string copy = stream[from];
          stream.insert(stream.begin() + long(from + 1 + below(uint32_t(stream.size() - from))), copy);
          break;
        }
        case 1:  // lost
          if (stream.size() > 1) stream.erase(stream.begin() + long(from));
          break;
        default: {  // moved a little
          const size_t to = std::min(stream.size() - 1, size_t(from + below(40)));
          std::swap(stream[from], stream[to]);
        }
      }
    }
  }

  // The streams merged at random, each one's order kept.
  std::vector<std::string> interleave(std::vector<std::vector<std::string>> streams) {
    std::vector<std::string> out;
    std::vector<size_t> pos(streams.size(), 0);
    for (;;) {
      std::vector<size_t> open;
      for (size_t i = 0; i < streams.size(); ++i) {
        if (pos[i] < streams[i].size()) open.push_back(i);
      }
      if (open.empty()) return out;
      const size_t s = open[below(uint32_t(open.size()))];
      out.push_back(streams[s][pos[s]++]);
    }
  }

 private:
  static uint8_t* at(std::string& d, size_t offset) { return reinterpret_cast<uint8_t*>(&d[offset]); }

  void change(std::string& d, const std::vector<uint32_t>& ids) {
    // Where the encoder put the headers: message header in 0:0, segment
    // header in every seq 0, file header right after it in segment 2.
    const bool first = d.size() >= 18 && d[15] == 0 && readBE32(at(d, 11)) == 0;
    const bool segStart = d.size() >= 18 && readBE32(at(d, 11)) == 0;
    const size_t segHeader = first ? 26 : 18;
    switch (below(12)) {
      case 0:  // a bit anywhere in the headers
        if (!d.empty()) {
          const size_t i = below(uint32_t(std::min<size_t>(d.size(), 48)));
          d[i] = char(d[i] ^ (1 << below(8)));
        }
        break;
      case 1:  // a byte anywhere
        if (!d.empty()) d[below(uint32_t(d.size()))] = char(pick<int>({0, 1, 2, 7, 8, 0x7f, 0x80, 0xff}));
        break;
      case 2:  // cut short
        d.resize(below(uint32_t(d.size()) + 1));
        break;
      case 3:  // extended
        d += bytes(1 + below(40));
        break;
      case 4:  // another message, segment or datagram
        if (d.size() >= 18) {
          writeBE32(at(d, 7), ids[below(uint32_t(ids.size()))]);
          if (chance(50)) d[15] = char(pick<int>({0, 1, 2, 3, 4, 29, 254, 255}));
          if (chance(50)) writeBE32(at(d, 11), pick<uint32_t>({0, 1, 2, 3, 28, 29, 30, 157, 0xffffffff, below(100)}));
        }
        break;
      case 5:  // packet header length, version, flags
        if (d.size() >= 18) {
          d[0] = char(pick<int>({0, 1, 17, 18, 19, 26, 33, 255, int(d.size() & 0xff)}));
          if (chance(30)) writeBE16(at(d, 1), pick<uint16_t>({0, 1, 2, 0xffff}));
          if (chance(30)) writeBE16(at(d, 3), pick<uint16_t>({0, kAbortFlag, 0xfffe, 0xffff}));
        }
        break;
      case 6:  // payload length
        if (d.size() >= 7) writeBE16(at(d, 5), pick<uint16_t>({0, 1, uint16_t(d.size()), 0xffff}));
        break;
      case 7:  // a message header field
        if (first && d.size() >= 26) {
          switch (below(4)) {
            case 0: d[18] = char(pick<int>({0, 1, 7, 8, 9, 16, 255})); break;
            case 1: d[19] = char(pick<int>({0, 1, 2, 3, 4, 5, 255})); break;
            case 2: d[20] = char(pick<int>({0, 1, 2, 3, 255})); break;
            default: writeBE32(at(d, 22), pick<uint32_t>({0, 1, 70, 0x7fffffff, 0xffffffff}));
          }
        }
        break;
      case 8:  // a segment header field
        if (segStart && d.size() >= segHeader + 7) {
          switch (below(4)) {
            case 0: d[segHeader] = char(pick<int>({0, 1, 6, 7, 8, 40, 255})); break;
            case 1:
              writeBE32(at(d, segHeader + 1), pick<uint32_t>({0, 1, 2, 3, 30, 158, 0x7fffffff, 0xffffffff}));
              break;
            case 2: d[segHeader + 5] = char(pick<int>({0, 1, 2, 3, 255})); break;
            default: d[segHeader + 6] = char(below(256));
          }
        }
        break;
      case 9:  // the file header's size or name length
        if (segStart && d.size() >= segHeader + 7 + 8) {
          if (chance(50)) {
            writeBE32(at(d, segHeader + 8), pick<uint32_t>({0, 1, 0xffffffff}));
          } else {
            writeBE16(at(d, segHeader + 12), pick<uint16_t>({0, 1, 8, 1400, 0xffff}));
          }
        }
        break;
      case 10:  // a longer packet header than the fixed fields
        if (d.size() >= 18) {
          const size_t extra = 1 + below(20);
          d.insert(18, extra, '\0');
          d[0] = char(std::min<size_t>(255, uint8_t(d[0]) + extra));
        }
        break;
      default:  // random bytes in place of the datagram's tail
        if (d.size() > 18) d.replace(18, d.size() - 18, bytes(below(uint32_t(d.size()))));
    }
  }

  std::mt19937 random_;
};

class PacketProcessorFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfig();
    setRecvSize(41600);
    ExecutionThread::init();
    recorder().clear();
    qel_util::MonotonicClock::setForTesting(&clock_);
    processor_ = qel_util::AutoRefCount<PacketProcessor>(new PacketProcessor("fz", "", 0, "127.0.0.1"));
  }
  void TearDown() override {
    processor_.reset();
    ExecutionThread::uninit();
    qel_util::MonotonicClock::setForTesting(nullptr);
  }

  const MsgDataTable& table() const { return processor_->msgDataTable(); }
  const PacketProcessor::Counters& counters() const { return processor_->counters(); }

  // Feeds one datagram as it came off the wire and checks what it did.
  void feed(const std::string& d) {
    const bool named = d.size() >= size_t(kPacketHeaderSize);
    const uint32_t msgId = named ? readBE32(reinterpret_cast<const uint8_t*>(d.data()) + 7) : 0;
    const bool known = named && table().count(msgId) == 1;
    const PacketProcessor::Counters before = counters();

    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    std::copy(d.begin(), d.end(), exact.get());
    processor_->processPacket(exact.get(), int(d.size()));

    unsigned ends = 0;
    absorb(named ? &msgId : nullptr, &ends);
    const bool created = !known && (ends > 0 || (named && table().count(msgId) == 1));
    if (created) ++created_;
    expectCountersGrew(before, true);
    EXPECT_EQ(counters().receivedMsgs - before.receivedMsgs,
              long(created) + long(refusedByHeaderCheck(d)));
    if (counters().completedMsgs != before.completedMsgs) {
      EXPECT_EQ(ends, 1u) << "a completed message must end at once";
    }
    expectBalanced();
    if (HasFailure()) ADD_FAILURE() << "after datagram " << hex(d);
  }

  void cull(int64_t seconds) {
    const PacketProcessor::Counters before = counters();
    clock_.advanceSeconds(seconds);
    processor_->cullTimedOut();
    unsigned ends = 0;
    absorb(nullptr, &ends);
    expectCountersGrew(before, false);
    EXPECT_EQ(counters().msgTimeout - before.msgTimeout, long(ends));
    const int64_t now = clock_.nowSeconds();
    for (const auto& entry : table()) {
      EXPECT_LE(now - entry.second.lastPacketTime, int64_t(entry.second.timeout));
    }
    expectBalanced();
  }

  void abort(uint32_t msgId) {
    const PacketProcessor::Counters before = counters();
    const bool known = table().count(msgId) == 1;
    processor_->abortMsg(msgId);
    EXPECT_EQ(counters().badExecMsgs - before.badExecMsgs, long(known));
    absorb(nullptr, nullptr);
  }

  // Takes the recorded lines: each must fit the life of its message.
  // `onlyId`: the message every line with an id must name. `ends`: counts
  // the message ends.
  void absorb(const uint32_t* onlyId, unsigned* ends) {
    const std::vector<std::string> lines = recorder().lines();
    recorder().clear();
    unsigned starts = 0;
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string kind;
      uint32_t id = 0;
      in >> kind;
      if (kind == "file-data" || kind == "file-end") {
        ASSERT_TRUE(fileOf_(onlyId, line.substr(kind.size() + 1))) << "no transfer open for: " << hex(line);
        if (kind == "file-end") openFiles_.erase(fileOwner_);
        continue;
      }
      in >> id;
      ASSERT_FALSE(in.fail()) << hex(line);
      if (onlyId != nullptr) {
        ASSERT_EQ(id, *onlyId) << "a datagram touched another message: " << line;
      }
      if (kind == "start") {
        ASSERT_EQ(started_.count(id), 0u) << "started twice: " << id;
        ASSERT_EQ(++starts, 1u);
        started_.insert(id);
      } else if (kind == "end") {
        ASSERT_EQ(openFiles_.count(id), 0u) << "ended with its file transfer open: " << id;
        started_.erase(id);
        ++ends_;
        if (ends != nullptr) ++*ends;
      } else if (kind == "cmd") {
        ASSERT_EQ(started_.count(id), 1u) << "command of a message not started: " << id;
      } else if (kind == "file-start") {
        ASSERT_EQ(started_.count(id), 1u) << "file of a message not started: " << id;
        ASSERT_EQ(openFiles_.count(id), 0u);
        std::string rest = line.substr(std::string("file-start ").size() + std::to_string(id).size() + 1);
        openFiles_[id] = rest.substr(0, rest.rfind(' '));
      } else if (kind == "file-stop") {
        ASSERT_EQ(openFiles_.count(id), 1u) << "stop of a transfer not open: " << id;
        openFiles_.erase(id);
      } else {
        FAIL() << "unknown line " << hex(line);
      }
    }
    if (ends != nullptr && onlyId != nullptr) {
      ASSERT_LE(*ends, 1u);
    }
  }

  // Finds the open transfer (of message `onlyId` when given) whose name
  // starts `rest` (name, space, more).
  bool fileOf_(const uint32_t* onlyId, const std::string& rest) {
    for (const auto& open : openFiles_) {
      if (onlyId != nullptr && open.first != *onlyId) continue;
      if (rest.compare(0, open.second.size() + 1, open.second + " ") == 0) {
        fileOwner_ = open.first;
        return true;
      }
    }
    return false;
  }

  // No counter went down; one datagram moves each by one at most.
  void expectCountersGrew(const PacketProcessor::Counters& before, bool oneDatagram) {
    const PacketProcessor::Counters& now = counters();
    const long PacketProcessor::Counters::*all[] = {
        &PacketProcessor::Counters::badPktHdrLength, &PacketProcessor::Counters::badPktHdrProtocol,
        &PacketProcessor::Counters::noneMsgHdrType,  &PacketProcessor::Counters::badMsgHdrType,
        &PacketProcessor::Counters::msgTimeout,      &PacketProcessor::Counters::msgQueueExceeded,
        &PacketProcessor::Counters::badExecMsgs,     &PacketProcessor::Counters::receivedMsgs,
        &PacketProcessor::Counters::completedMsgs};
    for (auto counter : all) {
      EXPECT_GE(now.*counter, before.*counter);
      if (oneDatagram) {
        EXPECT_LE(now.*counter, before.*counter + 1);
      }
    }
  }

  // Every entry made was either ended or is still in the table, and every
  // message started and not ended has its entry.
  void expectBalanced() {
    EXPECT_EQ(created_ - ends_, long(table().size()));
    EXPECT_LE(counters().completedMsgs, ends_);
    for (uint32_t id : started_) EXPECT_EQ(table().count(id), 1u) << id;
  }

  // A valid message under an id no entry has arrives whole and in order.
  void expectValidMessageArrives(Mutator& m, unsigned round) {
    uint32_t msgId = kFreshIdBase + round;
    while (table().count(msgId) == 1) msgId += 1000;
    const std::string a = m.bytes(m.below(3000)), b = m.bytes(m.below(50));
    for (const std::string& d : qel_test::commandMessage(msgId, {a, b}, m.pick<int>({34, 300, 1423}))) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
      std::copy(d.begin(), d.end(), exact.get());
      processor_->processPacket(exact.get(), int(d.size()));
    }
    const std::string id = std::to_string(msgId);
    const std::vector<std::string> expected{"start " + id, "cmd " + id + " 0 0 " + a,
                                            "cmd " + id + " 0 0 " + b, "end " + id};
    EXPECT_EQ(recorder().lines(), expected) << "round " << round;
    recorder().clear();
    EXPECT_EQ(table().count(msgId), 0u);
    ++created_;
    ++ends_;
  }

  // One round: a few messages, some under the same ids as earlier rounds,
  // mutated, interleaved and fed with execution side requests in between.
  void round(unsigned seed) {
    Mutator m(seed);
    std::vector<uint32_t> ids{1, 2, seed * 8, seed * 8 + 1, 0xffffffff, 0};
    std::vector<std::vector<std::string>> streams(1 + m.below(3));
    for (auto& stream : streams) {
      stream = m.message(ids[m.below(uint32_t(ids.size()))]);
      for (std::string& d : stream) {
        // Headers sit in the first datagram of each segment: change those more often.
        if (m.chance(d.size() >= 18 && readBE32(reinterpret_cast<const uint8_t*>(d.data()) + 11) == 0 ? 40 : 15)) {
          m.mutate(d, ids);
        }
      }
      m.shuffle(stream);
    }
    if (m.chance(20)) streams.push_back(streams[0]);  // a whole message again
    for (const std::string& d : m.interleave(streams)) {
      feed(d);
      if (m.chance(3)) {
        abort(table().empty() ? ids[0] : std::next(table().begin(), long(m.below(uint32_t(table().size()))))->first);
      }
      if (m.chance(3)) processor_->setMsgDesc(ids[m.below(uint32_t(ids.size()))], "%s%n%d " + m.bytes(4));
      if (m.chance(3)) cull(m.pick<int64_t>({0, 1, 6, 71}));
      if (HasFailure()) return;
    }
    // Every drop had a reason a sender can cause, none an internal error.
    EXPECT_FALSE(log_.mentions("dropping msg")) << ::testing::PrintToString(log_.text());
    expectValidMessageArrives(m, seed);
  }

  qel_util::ManualClock clock_;
  qel_test::LogCapture log_;
  qel_util::AutoRefCount<PacketProcessor> processor_;
  std::set<uint32_t> started_;
  std::map<uint32_t, std::string> openFiles_;  // message id -> file name
  uint32_t fileOwner_ = 0;
  long created_ = 0;
  long ends_ = 0;
};

TEST_F(PacketProcessorFuzzTest, HostileDatagramsNeverBreakTheListener) {
  for (unsigned seed = 1; seed <= kRounds; ++seed) {
    round(seed);
    ASSERT_FALSE(HasFailure()) << "seed " << seed;
    log_.clear();
  }
  // Past every time-out a message can claim: everything that started ends.
  cull(int64_t(1) << 33);
  EXPECT_TRUE(table().empty());
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(openFiles_.empty());
  EXPECT_GT(counters().completedMsgs, long(kRounds));  // the fuzz reached the end of messages too
  EXPECT_GT(counters().msgTimeout, 0);
  EXPECT_GT(counters().msgQueueExceeded, 0);
}

TEST_F(PacketProcessorFuzzTest, HostileDatagramsThroughTheSocket) {
  Mutator m(4242);
  qel_test::UdpSender sender;
  const int port = qel_test::boundPort(processor_->getSocket());
  ASSERT_GT(port, 0);
  const std::vector<uint32_t> ids{5, 6};
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> message = m.message(ids[m.below(2)]);
    std::string d = message[m.below(uint32_t(message.size()))];
    m.mutate(d, ids);
    if (i % 4 == 0) d.resize(kMaxDatagramSize + 1 + m.below(400), 'o');  // arrives cut
    if (i % 10 == 0) d.clear();
    sent.push_back(d);
  }
  for (const std::string& d : qel_test::commandMessage(7, {std::string(1400, 'v')}, 1423)) sent.push_back(d);

  struct pollfd entry = {processor_->getSocket(), POLLIN, 0};
  for (const std::string& d : sent) {
    ASSERT_TRUE(sender.send(port, d));
    ASSERT_EQ(poll(&entry, 1, qel_test::kPatientMs), 1);
    processor_->receive();
  }
  clock_.advanceSeconds(int64_t(1) << 33);
  processor_->cullTimedOut();
  EXPECT_TRUE(table().empty());
  // The valid message came whole, and everything that started ended.
  const std::vector<std::string> lines = recorder().lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cmd 7 0 0 " + std::string(1400, 'v')), lines.end());
  std::map<std::string, int> open;
  for (const std::string& line : lines) {
    if (line.compare(0, 6, "start ") == 0) ++open[line.substr(6)];
    if (line.compare(0, 4, "end ") == 0) --open[line.substr(4)];
  }
  for (const auto& id : open) EXPECT_LE(id.second, 0) << "never ended: " << id.first;
}

}  // namespace
}  // namespace ferrind
