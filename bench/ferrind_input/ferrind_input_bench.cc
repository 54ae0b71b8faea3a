// ferrind input benchmarks.
//
// 1. Reassembly in process: 1400-byte datagrams of 100-datagram command
//    messages through PacketProcessor::processPacket into an execution side
//    that does nothing, in order and reordered within windows of 8. The
//    baseline is copying the same datagrams into strings. Log lines are
//    discarded. Goal: 2 million
//    datagrams/s in order.
// 2. Loopback receive: a sender thread blasts one-datagram messages at a
//    listener (poll + receive + processing), and then at a bare receive loop
//    on an identically set-up socket. Goal: at least 0.8 of the bare loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "qel_util/log.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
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

// Sends `count` one-datagram messages to `port` as fast as the socket takes them.
void blast(int port, int count) {
  qel_test::UdpSender sender;
  const std::string payload(1400 - 18 - 8 - 7, 's');
  for (int i = 0; i < count; ++i) {
    const std::string d = qel_test::DatagramBuilder(uint32_t(i) + 1)
                              .msgHeader(1, ferrind::DGTYPE_CMD)
                              .segmentHeader(1)
                              .data(payload)
                              .build();
    while (!sender.send(port, d)) std::this_thread::yield();
  }
}

// Receives until the socket stays quiet for 200 ms after the first datagram;
// returns datagrams per second over the busy time and their number.
template <class ReceiveOne>
std::pair<double, long> receiveRate(int fd, int port, int count, ReceiveOne receiveOne) {
  std::thread sender(blast, port, count);
  long received = 0;
  Clock::time_point first, last;
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, received == 0 ? 5000 : 200) == 1) {
    if (received == 0) first = Clock::now();
    if (receiveOne()) ++received;
    last = Clock::now();
  }
  sender.join();
  const double seconds = std::chrono::duration<double>(last - first).count();
  return {seconds > 0 ? double(received) / seconds : 0.0, received};
}

int bareSocket(int recvSize) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvSize, sizeof(recvSize));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  return fd;
}

}  // namespace

int main() {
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
  {
    const int count = 200000;
    qel_util::AutoRefCount<ferrind::PacketProcessor> processor(
        new ferrind::PacketProcessor("loop", "", 0, "127.0.0.1"));
    const int fd = processor->getSocket();
    auto listener = receiveRate(fd, qel_test::boundPort(fd), count, [&] {
      const long before = processor->counters().completedMsgs;
      processor->receive();
      return processor->counters().completedMsgs != before;
    });
    const int bare = bareSocket(ferrind::getRecvSize());
    char buffer[ferrind::kMaxDatagramSize + 1];
    auto loop = receiveRate(bare, qel_test::boundPort(bare), count, [&] {
      return recv(bare, buffer, ferrind::kMaxDatagramSize, MSG_DONTWAIT) > 0;
    });
    close(bare);
    std::printf("loopback listener: %.0f datagrams/s (%ld of %d); bare loop %.0f/s (%ld); ratio %.3f (goal 0.8)\n",
                listener.first, listener.second, count, loop.first, loop.second,
                loop.first > 0 ? listener.first / loop.first : 0.0);
  }
  ferrind::ExecutionThread::uninit();
  qel_util::Log::primary().setSink(nullptr);
  return 0;
}
