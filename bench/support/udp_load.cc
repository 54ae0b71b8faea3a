#include "bench/support/udp_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "test/support/datagram_builder.h"

namespace qel_bench {

namespace {

typedef std::chrono::steady_clock Clock;

// The largest UDP payload over IPv4.
constexpr size_t kMaxUdpPayload = 65507;

// A sender socket connected to 127.0.0.1:port, so each datagram needs no
// address of its own.
int connectedSender(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Bytes of control data that carry one segment size.
constexpr size_t kSegmentControlSize = CMSG_SPACE(sizeof(uint16_t));

// Makes `message` a segmented send (UDP_SEGMENT): its payload goes out as
// datagrams of `segmentSize` bytes, the last one possibly shorter. The
// control data is written to `space`, kSegmentControlSize zeroed bytes.
void setSegmentSize(struct msghdr& message, char* space, uint16_t segmentSize) {
  message.msg_control = space;
  message.msg_controllen = kSegmentControlSize;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof segmentSize);
  std::memcpy(CMSG_DATA(header), &segmentSize, sizeof segmentSize);
}

// Waits until `due`: sleeps while it is far, spins the last stretch (a
// sleep overshoots by tens of microseconds, a burst's whole interval at
// the higher rates).
void waitUntil(Clock::time_point due) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= due) return;
    if (due - now > std::chrono::microseconds(200)) {
      std::this_thread::sleep_until(due - std::chrono::microseconds(100));
    }
  }
}

// The datagrams of one sendPaced call and how its threads share them.
class SendPlan {
 public:
  SendPlan(const std::vector<std::string>& datagrams, long count, double rate,
           const SenderOptions& options)
      : datagrams_(datagrams),
        count_(count),
        rate_(rate),
        burst_(std::max(1, options.burst)),
        segmented_(options.segmented),
        window_(options.window),
        threads_(std::max(1, options.threads)),
        messageSize_(options.messageSize),
        bursts_((count + burst_ - 1) / burst_),
        done_(new std::atomic<bool>[size_t(bursts_)]) {
    for (long b = 0; b < bursts_; ++b) done_[b].store(false, std::memory_order_relaxed);
  }

  // Sender thread `thread` of threads_, on socket `fd`.
  void sendFrom(int fd, int thread) {
    Scratch scratch;
    if (messageSize_ > 0) {
      sendMessages_(fd, thread, scratch);
    } else {
      sendInOrder_(fd, scratch);
    }
  }

  void start() { start_ = Clock::now(); }
  long sent() const { return sent_.load(); }

 private:
  // What send_ builds one sendmmsg call in: one per sender thread, so that
  // once the first burst has sized it, a burst allocates nothing.
  struct Scratch {
    std::vector<struct mmsghdr> messages;
    std::vector<struct iovec> pieces;
    std::vector<long> counts;  // datagrams per message
    // kSegmentControlSize bytes per message, for its segment size.
    std::vector<char> control;
  };

  // Bursts handed out in order to whichever thread is free.
  void sendInOrder_(int fd, Scratch& scratch) {
    std::vector<long> indices;
    for (;;) {
      const long b = next_.fetch_add(1, std::memory_order_relaxed);
      if (b >= bursts_) return;
      waitForTurn_(b * burst_);
      while (window_ > 0 && low_.load(std::memory_order_acquire) < b - window_ + 1) {
        std::this_thread::yield();
      }
      indices.clear();
      for (long i = b * burst_; i < std::min(count_, (b + 1) * burst_); ++i) indices.push_back(i);
      send_(fd, indices, scratch);
      finish_(b);
    }
  }

  // Messages `thread`, `thread` + threads_, ... each sent whole and in
  // order by this thread alone.
  void sendMessages_(int fd, int thread, Scratch& scratch) {
    std::vector<long> indices;
    for (long m = thread; m * messageSize_ < count_; m += threads_) {
      for (long i = m * messageSize_; i < std::min(count_, (m + 1) * messageSize_); ++i) {
        if (indices.empty()) waitForTurn_(i);
        indices.push_back(i);
        if (long(indices.size()) == burst_) {
          send_(fd, indices, scratch);
          indices.clear();
        }
      }
    }
    if (!indices.empty()) send_(fd, indices, scratch);
  }

  // Datagram i is due i / rate seconds after the start.
  void waitForTurn_(long i) {
    if (rate_ <= 0) return;
    waitUntil(start_ + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(double(i) / rate_)));
  }

  const std::string& datagram_(long i) const {
    return datagrams_[size_t(i % long(datagrams_.size()))];
  }

  // One sendmmsg of the datagrams, each a message of its own, or with
  // segmented_ each run of equal-size ones a segmented message.
  void send_(int fd, const std::vector<long>& indices, Scratch& scratch) {
    const size_t n = indices.size();
    scratch.messages.resize(n);
    scratch.pieces.resize(n);
    scratch.counts.resize(n);
    scratch.control.assign(n * kSegmentControlSize, 0);
    std::vector<struct mmsghdr>& messages = scratch.messages;
    std::vector<struct iovec>& pieces = scratch.pieces;
    std::vector<long>& counts = scratch.counts;
    std::vector<char>& control = scratch.control;
    size_t used = 0;
    for (size_t k = 0; k < n;) {
      const std::string& first = datagram_(indices[k]);
      size_t run = 1, bytes = first.size();
      if (segmented_) {
        // Segments all but the last of the run's size; the last may be shorter.
        while (k + run < n && run < size_t(kMaxSegmentsPerSend) &&
               datagram_(indices[k + run - 1]).size() == first.size()) {
          const size_t next = datagram_(indices[k + run]).size();
          if (next > first.size() || bytes + next > kMaxUdpPayload) break;
          bytes += next;
          ++run;
        }
      }
      struct mmsghdr& message = messages[used];
      message = {};
      message.msg_hdr.msg_iov = &pieces[k];
      message.msg_hdr.msg_iovlen = run;
      for (size_t r = 0; r < run; ++r) {
        const std::string& d = datagram_(indices[k + r]);
        pieces[k + r].iov_base = const_cast<char*>(d.data());
        pieces[k + r].iov_len = d.size();
      }
      if (run > 1) {
        setSegmentSize(message.msg_hdr, &control[used * kSegmentControlSize],
                       uint16_t(first.size()));
      }
      counts[used++] = long(run);
      k += run;
    }
    size_t at = 0;
    while (at < used) {
      const int sent = sendmmsg(fd, &messages[at], unsigned(used - at), 0);
      if (sent > 0) {
        for (int m = 0; m < sent; ++m) sent_.fetch_add(counts[at + size_t(m)], std::memory_order_relaxed);
        at += size_t(sent);
      } else if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
        ++at;  // refused (the receiver went away): skip it, uncounted
      }
    }
  }

  // Marks burst b sent and moves the mark of leading sent bursts on.
  void finish_(long b) {
    done_[b].store(true, std::memory_order_release);
    long low = low_.load(std::memory_order_acquire);
    while (low < bursts_ && done_[low].load(std::memory_order_acquire)) {
      if (low_.compare_exchange_weak(low, low + 1, std::memory_order_acq_rel)) ++low;
    }
  }

  const std::vector<std::string>& datagrams_;
  const long count_;
  const double rate_;
  const long burst_;
  const bool segmented_;
  const long window_;
  const long threads_;
  const long messageSize_;
  const long bursts_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<long> next_{0};
  std::atomic<long> low_{0};  // bursts 0..low-1 are all sent
  std::atomic<long> sent_{0};
  Clock::time_point start_;
};

}  // namespace

Offer sendPaced(int port, const std::vector<std::string>& datagrams, long count, double rate,
                const SenderOptions& options) {
  Offer offer;
  if (datagrams.empty() || count <= 0) return offer;
  SendPlan plan(datagrams, count, rate, options);
  std::vector<int> sockets;
  for (int t = 0; t < std::max(1, options.threads); ++t) {
    const int fd = connectedSender(port);
    if (fd >= 0) sockets.push_back(fd);
  }
  plan.start();
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sockets.size(); ++t) {
    threads.emplace_back([&plan, &sockets, t] { plan.sendFrom(sockets[t], int(t)); });
  }
  for (std::thread& t : threads) t.join();
  offer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  offer.sent = plan.sent();
  for (int fd : sockets) close(fd);
  return offer;
}

bool segmentedSendWorks() {
  static const bool works = [] {
    const int receiver = listenerLikeSocket(1 << 20);
    const int sender = connectedSender(qel_test::boundPort(receiver));
    bool ok = false;
    if (receiver >= 0 && sender >= 0) {
      // Three datagrams of 100 bytes in one send must arrive as three.
      const std::string bytes(300, 's');
      struct iovec piece = {const_cast<char*>(bytes.data()), bytes.size()};
      char control[kSegmentControlSize] = {};
      struct msghdr message = {};
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      setSegmentSize(message, control, 100);
      if (sendmsg(sender, &message, 0) == ssize_t(bytes.size())) {
        char buffer[400];
        int got = 0;
        while (recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT) == 100) ++got;
        ok = got == 3;
      }
    }
    if (sender >= 0) close(sender);
    if (receiver >= 0) close(receiver);
    return ok;
  }();
  return works;
}

int listenerLikeSocket(int recvSize) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvSize, sizeof recvSize) != 0 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

long socketDrops(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, field, last;
    fields >> slot >> local;
    unsigned address = 0, localPortNumber = 0;
    if (std::sscanf(local.c_str(), "%x:%x", &address, &localPortNumber) != 2) continue;
    if (int(localPortNumber) != port) continue;
    // The table prints the address as the kernel holds it (network order).
    if (address != htonl(INADDR_LOOPBACK) && address != 0) continue;
    while (fields >> field) last = field;
    return std::stol(last);
  }
  return -1;
}

BareLoop::BareLoop(int fd) : fd_(fd), thread_([this] { run_(); }) {}

BareLoop::~BareLoop() { stop(); }

long BareLoop::stop() {
  if (thread_.joinable()) {
    stop_.store(true);
    // Wakes the blocked recvfrom; it returns 0 once the queue is empty.
    shutdown(fd_, SHUT_RD);
    thread_.join();
  }
  return received();
}

void BareLoop::run_() {
  char buffer[2048];
  long count = 0;
  for (;;) {
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, nullptr, nullptr);
    if (n > 0) {
      received_.store(++count, std::memory_order_relaxed);
    } else if (stop_.load()) {
      return;
    }
  }
}

std::vector<double> rateLadder() {
  std::vector<double> rates = {25e3, 50e3, 75e3};
  for (double rate = 100e3; rate < 1.05e6; rate *= 1.1) rates.push_back(std::round(rate / 1e3) * 1e3);
  rates.push_back(0);
  return rates;
}

ClimbResult climbLadder(const std::string& label, const std::vector<double>& rates,
                        int repetitions, const std::function<Trial(double)>& trial) {
  ClimbResult result;
  bool saturated = false;
  bool lostBefore = false;
  bool aboveBest = false;  // no rung has lost since the best loss-free one
  for (double rate : rates) {
    if (saturated && rate != 0) continue;
    double lowest = 0, highest = 0;
    std::ostringstream figures, losses;
    bool lost = false;
    for (int r = 0; r < repetitions; ++r) {
      const Trial t = trial(rate);
      const double offered = t.offer.rate();
      lowest = r == 0 ? offered : std::min(lowest, offered);
      highest = std::max(highest, offered);
      char text[160];
      std::snprintf(text, sizeof text, "%s%.0fk/s", r == 0 ? "" : ", ", offered / 1e3);
      figures << text;
      std::snprintf(text, sizeof text, "%s%ld of %ld (%.2f%%)%s%s", r == 0 ? "" : "; ", t.lost,
                    t.offer.sent,
                    t.offer.sent > 0 ? 100.0 * double(t.lost) / double(t.offer.sent) : 0.0,
                    t.note.empty() ? "" : " ", t.note.c_str());
      losses << text;
      if (t.lost > 0) lost = true;
    }
    std::printf("  %s: rung %s, offered %s: %s%s\n", label.c_str(),
                rate == 0 ? "unpaced" : (std::to_string(int(rate / 1e3)) + "k/s").c_str(),
                figures.str().c_str(), lost ? "lost " : "no loss", lost ? losses.str().c_str() : "");
    std::fflush(stdout);
    if (!lost && lowest > result.lossFreeRate) {
      result.lossFreeRate = lowest;
      result.lost = false;
      aboveBest = true;
    } else if (lost && aboveBest) {
      aboveBest = false;
      result.lost = true;
      result.lostNominal = rate;
      result.lostRate = lowest;
      result.lostText = losses.str();
    }
    if (lost && lostBefore) break;
    lostBefore = lost;
    if (rate != 0 && highest < 0.9 * rate) saturated = true;
  }
  return result;
}

Trial offerCounted(int port, const std::function<long()>& received,
                   const std::vector<std::string>& datagrams, long count, double rate,
                   const SenderOptions& senders) {
  const long before = received();
  const long dropsBefore = socketDrops(port);
  Trial trial;
  trial.offer = sendPaced(port, datagrams, count, rate, senders);
  const long got = settle([&] { return received() - before; }, trial.offer.sent);
  trial.lost = trial.offer.sent - got;
  trial.kernelDrops = socketDrops(port) - dropsBefore;
  if (trial.lost > 0) trial.note = "(kernel dropped " + std::to_string(trial.kernelDrops) + ")";
  return trial;
}

SenderOptions pickSenders(const std::vector<std::string>& datagrams, long count,
                          SenderOptions base, int threads) {
  if (threads > 0) {
    base.threads = threads;
    base.segmented = false;
    return base;
  }
  if (base.segmented && !segmentedSendWorks()) {
    std::printf("senders: this kernel refuses segmented UDP sends; plain sends instead\n");
    base.segmented = false;
  }
  // More threads than bursts in flight would only wait for each other; a
  // segmented sender stays alone, so that nothing is reordered.
  const int most = base.segmented ? 1 : base.window > 0 ? std::min(base.window, 8) : 8;
  SenderOptions best = base;
  double bestRate = 0;
  for (base.threads = 1; base.threads <= most; ++base.threads) {
    const int fd = listenerLikeSocket(4 << 20);
    BareLoop bare(fd);
    const Trial trial =
        offerCounted(qel_test::boundPort(fd), [&] { return bare.received(); }, datagrams, count, 0, base);
    bare.stop();
    close(fd);
    std::printf("senders: %d thread(s) in %sbursts of %d%s, unpaced, offer %.0fk datagrams/s; "
                "a bare loop (4 MiB) loses %.2f%%\n",
                base.threads, base.segmented ? "segmented (UDP_SEGMENT) " : "", base.burst,
                base.window > 0 ? (", " + std::to_string(base.window) + " bursts in flight").c_str()
                : base.messageSize > 0 ? (", messages of " + std::to_string(base.messageSize) + " each from one thread").c_str()
                                       : "",
                trial.offer.rate() / 1e3,
                100.0 * double(trial.lost) / double(std::max(1L, trial.offer.sent)));
    std::fflush(stdout);
    if (trial.lost > trial.offer.sent / 100) return base;
    if (trial.offer.rate() > bestRate) {
      bestRate = trial.offer.rate();
      best = base;
    }
  }
  return best;
}

std::string describe(const ClimbResult& result) {
  char text[200];
  std::snprintf(text, sizeof text, "loss-free up to %.0fk datagrams/s", result.lossFreeRate / 1e3);
  std::string out = text;
  if (result.lost) {
    std::snprintf(text, sizeof text, "; the rung above (%s, offered %.0fk/s at least) lost ",
                  result.lostNominal == 0 ? "unpaced" : (std::to_string(int(result.lostNominal / 1e3)) + "k/s").c_str(),
                  result.lostRate / 1e3);
    out += text + result.lostText;
  } else if (result.lossFreeRate == 0) {
    out += " (lost at every rung run)";
  } else {
    out += " (never lost: the senders could not outpace it)";
  }
  return out;
}

void printRatio(const std::string& what, const ClimbResult& ours, const ClimbResult& bare,
                double goal, double moonshot) {
  std::printf("%s: %s\n", what.c_str(), describe(ours).c_str());
  std::printf("  bare loop: %s\n", describe(bare).c_str());
  // A receiver that never lost took at least its loss-free rate.
  const bool oursBound = !ours.lost && ours.lossFreeRate > 0;
  std::printf("  ratio of loss-free rates %.3f%s (goal %.1f); moonshot %.0fk/s: %s\n",
              bare.lossFreeRate > 0 ? ours.lossFreeRate / bare.lossFreeRate : 0.0,
              bare.lost ? (oursBound ? " (not outpaced: a lower bound)" : "")
                        : (oursBound ? " (neither outpaced: no bound)"
                                     : " (bare loop not outpaced: an upper bound)"),
              goal, moonshot / 1e3,
              ours.lossFreeRate >= moonshot ? "reached" : "not reached");
  std::fflush(stdout);
}

}  // namespace qel_bench
