// ferrind input benchmarks.
//
// 1. Reassembly in process: 1400-byte datagrams of 100-datagram command
//    messages through PacketProcessor::processPacket into an execution side
//    that does nothing, in order and reordered within windows of 8. The
//    baseline is copying the same datagrams into strings. Log lines are
//    discarded. Goal: 2 million
//    datagrams/s in order.
// 2. Loopback receive: the paced sender of bench/support (one thread, in
//    order, segmented sends of 40 datagrams) offers 1400-byte datagrams
//    at a ladder of rates to the input thread
//    with one listener, and to a bare recvfrom loop on an identically
//    set-up socket, with ferrind's default receive buffer and with its
//    4 MiB maximum: command messages of 100 datagrams, and with 4 MiB also
//    one-datagram messages. For each: the highest offered rate received
//    without loss and the loss above it. Goal: the listener's loss-free
//    rate at least 0.8 of the bare loop's with 4 MiB; moonshot 300k/s.
//    Usage: ferrind_input_bench [sender threads]: with a count, that many
//    threads send plain datagrams in bursts of 10, each thread whole
//    messages of its own.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/udp_load.h"
#include "qel_util/log.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/InputThread.h"
#include "src/bin/ferrind/PacketProcessor.h"
#include "src/bin/ferrind/testing/ExecutionRecorder.h"
#include "test/support/datagram_builder.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Reordering logs a line per wait; the benchmark measures reassembly, not
// the log's destination.
class DiscardingSink : public qel_util::LogSink {
 public:
  void write(qel_util::Severity, const std::string&) override {}
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> messages(uint32_t firstId, int count, size_t window) {
  std::vector<std::string> all;
  const std::string text(100 * 1382 - 40, 'p');
  for (int m = 0; m < count; ++m) {
    std::vector<std::string> datagrams = qel_test::commandMessage(firstId + uint32_t(m), {text}, 1400);
    if (window > 1) datagrams = qel_test::shuffledWithin(datagrams, window, unsigned(m));
    all.insert(all.end(), datagrams.begin(), datagrams.end());
  }
  return all;
}

double reassemblyRate(ferrind::PacketProcessor& processor, const std::vector<std::string>& datagrams) {
  const Clock::time_point start = Clock::now();
  for (const std::string& d : datagrams) {
    processor.processPacket(reinterpret_cast<const uint8_t*>(d.data()), int(d.size()));
  }
  return double(datagrams.size()) / secondsSince(start);
}

double copyRate(const std::vector<std::string>& datagrams) {
  const Clock::time_point start = Clock::now();
  size_t total = 0;
  for (const std::string& d : datagrams) {
    std::string copy(d);
    total += copy.size();
  }
  const double rate = double(datagrams.size()) / secondsSince(start);
  if (total == 0) std::printf("?\n");
  return rate;
}

// The two loads of the loopback part, 1400-byte datagrams each: command
// messages of 100 datagrams (a message's cost spread over its datagrams),
// and one-datagram command messages (every datagram a message of its own:
// the listener's worst case).
std::vector<std::string> hundredDatagramMessages(int count) { return messages(1, count, 0); }

std::vector<std::string> oneDatagramMessages(int count) {
  const std::string payload(1400 - 18 - 8 - 7, 's');
  std::vector<std::string> pool;
  for (int i = 0; i < count; ++i) {
    pool.push_back(qel_test::DatagramBuilder(uint32_t(i) + 1)
                       .msgHeader(1, ferrind::DGTYPE_CMD)
                       .segmentHeader(1)
                       .data(payload)
                       .build());
  }
  return pool;
}

// Each paced rung sends for this long (whole pools of messages, at least
// one); the unpaced one sends this many datagrams.
constexpr double kRungSeconds = 0.4;
constexpr long kUnpacedCount = 400000;

long rungCount(double rate) {
  const long count = rate > 0 ? long(rate * kRungSeconds) : kUnpacedCount;
  return std::max(20000L, count / 100 * 100);
}

// One repetition into the input thread's listener: the loss is what the
// kernel dropped at its socket; messages left incomplete without such
// drops (datagrams overtaken too far by the senders) count as well.
qel_bench::Trial offerToListener(const ferrind::PacketProcessor& listener, int port,
                                 const std::vector<std::string>& pool, int messageSize,
                                 double rate, const qel_bench::SenderOptions& senders) {
  auto completed = [&] { return __atomic_load_n(&listener.counters().completedMsgs, __ATOMIC_RELAXED); };
  const long completedBefore = completed();
  const long dropsBefore = qel_bench::socketDrops(port);
  qel_bench::Trial trial;
  trial.offer = qel_bench::sendPaced(port, pool, rungCount(rate), rate, senders);
  const long expected = trial.offer.sent / messageSize;
  const long done =
      qel_bench::settle([&] { return completed() - completedBefore; }, expected);
  trial.lost = trial.kernelDrops = qel_bench::socketDrops(port) - dropsBefore;
  if (done < expected) {
    if (trial.lost == 0) trial.lost = (expected - done) * messageSize;
    trial.note = "(" + std::to_string(expected - done) + " of " + std::to_string(expected) +
                 " messages incomplete)";
  }
  return trial;
}

qel_bench::ClimbResult climbListener(const std::string& label, int recvSize,
                                     const std::vector<std::string>& pool, int messageSize,
                                     const qel_bench::SenderOptions& senders) {
  ferrind::resetConfig();
  ferrind::setRecvSize(recvSize);
  ferrind::PortListener config;
  config.description = "loop";
  config.interfaceAddress = "127.0.0.1";
  ferrind::addPortListener(config);
  ferrind::InputThread::init();
  const ferrind::PacketProcessor& listener = *ferrind::InputThread::instance()->processors()[0];
  const int port = qel_test::boundPort(listener.getSocket());
  ferrind::InputThread::instance()->start();
  const qel_bench::ClimbResult result =
      qel_bench::climbLadder(label, qel_bench::rateLadder(), 2, [&](double rate) {
        return offerToListener(listener, port, pool, messageSize, rate, senders);
      });
  ferrind::InputThread::uninit();
  ferrind::resetConfig();
  return result;
}

qel_bench::ClimbResult climbBareLoop(const std::string& label, int recvSize,
                                     const std::vector<std::string>& pool,
                                     const qel_bench::SenderOptions& senders) {
  const int fd = qel_bench::listenerLikeSocket(recvSize);
  qel_bench::BareLoop bare(fd);
  const qel_bench::ClimbResult result =
      qel_bench::climbLadder(label, qel_bench::rateLadder(), 2, [&](double rate) {
        return qel_bench::offerCounted(qel_test::boundPort(fd), [&] { return bare.received(); },
                                       pool, rungCount(rate), rate, senders);
      });
  bare.stop();
  close(fd);
  return result;
}

void loopbackLadders(int threads) {
  const std::vector<std::string> hundreds = hundredDatagramMessages(400);
  const std::vector<std::string> ones = oneDatagramMessages(40000);
  // Segmented sends from one thread, in order. Plain sends (threads asked
  // for, or a kernel without segmented sends): each thread sends whole
  // messages of its own, so no message's datagrams overtake each other.
  qel_bench::SenderOptions base;
  base.segmented = threads == 0;
  base.burst = threads > 0 ? 10 : 40;
  base.messageSize = 100;
  const qel_bench::SenderOptions senders =
      qel_bench::pickSenders(hundreds, kUnpacedCount, base, threads);
  qel_bench::SenderOptions singleSenders = senders;
  singleSenders.messageSize = 1;
  for (int recvSize : {ferrind::getRecvSize(), 4 << 20}) {
    const std::string size = recvSize >= (1 << 20) ? std::to_string(recvSize >> 20) + " MiB"
                                                   : std::to_string(recvSize >> 10) + " KiB";
    const qel_bench::ClimbResult bare = climbBareLoop("bare loop, " + size, recvSize, hundreds, senders);
    const qel_bench::ClimbResult listener =
        climbListener("listener, " + size + ", 100-datagram messages", recvSize, hundreds, 100, senders);
    qel_bench::printRatio("loopback listener, " + size + " buffer, 100-datagram messages", listener,
                          bare, 0.8, 300e3);
    if (recvSize < (4 << 20)) continue;
    const qel_bench::ClimbResult single =
        climbListener("listener, " + size + ", one-datagram messages", recvSize, ones, 1, singleSenders);
    qel_bench::printRatio("loopback listener, " + size + " buffer, one-datagram messages", single,
                          bare, 0.8, 300e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  DiscardingSink discard;
  qel_util::Log::primary().setSink(&discard);
  ferrind::ExecutionThread::init();
  ferrind_test::ExecutionRecorder::get().setEnabled(false);
  {
    qel_util::AutoRefCount<ferrind::PacketProcessor> processor(
        new ferrind::PacketProcessor("bench", "", 0, "127.0.0.1"));
    const std::vector<std::string> inOrder = messages(1, 2000, 0);
    const std::vector<std::string> reordered = messages(100000, 2000, 8);
    reassemblyRate(*processor, messages(500000, 100, 0));  // warm-up
    const double baseline = copyRate(inOrder);
    const double ordered = reassemblyRate(*processor, inOrder);
    const double shuffled = reassemblyRate(*processor, reordered);
    std::printf("reassembly, in order:   %.0f datagrams/s (goal 2000000: %.2fx); copy baseline %.0f/s, ratio %.3f\n",
                ordered, ordered / 2e6, baseline, ordered / baseline);
    std::printf("reassembly, reordered:  %.0f datagrams/s; ratio to in order %.3f\n", shuffled,
                shuffled / ordered);
  }
  loopbackLadders(argc > 1 ? std::atoi(argv[1]) : 0);
  ferrind::ExecutionThread::uninit();
  qel_util::Log::primary().setSink(nullptr);
  return 0;
}
