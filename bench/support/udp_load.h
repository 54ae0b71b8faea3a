// Loads for the UDP receiver benchmarks, all on 127.0.0.1.
//
// sendPaced() offers pre-built datagrams to one port at a chosen rate, in
// bursts of one sendmmsg each. On loopback the sending thread also pays for
// the delivery into the receiving socket, so one thread sending datagram by
// datagram cannot outpace a receiver that only copies datagrams out. Two
// ways out: several sender threads (datagrams then overtake each other a
// little), or UDP segmentation offload from one thread, which keeps every
// datagram in order: a run of consecutive equal-size datagrams goes down
// the stack as one buffer and is cut into datagrams only at the receiving
// socket.
//
// BareLoop is the receiver baseline: a thread that does nothing but
// recvfrom on a socket set up as ferrind sets up its listeners.
//
// socketDrops() reads how many datagrams the kernel dropped at a socket
// because its receive buffer was full.
#ifndef QEL_BENCH_UDP_LOAD_H_
#define QEL_BENCH_UDP_LOAD_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel_bench {

struct SenderOptions {
  int threads = 4;
  // Datagrams per sendmmsg call.
  int burst = 8;
  // Send each run of consecutive datagrams of one size in a burst (the
  // last of a run may be shorter) as one segmented send (UDP_SEGMENT), up
  // to kMaxSegmentsPerSend datagrams and 64 KiB. One such thread keeps
  // every datagram in order and offers several times what a plain one
  // does. (Several threads would reorder, and would make a receiver pay
  // for their contention on its socket.)
  bool segmented = false;
  // With messageSize 0 the bursts are handed out in order to whichever
  // thread is free, and at most `window` of them are in flight at once
  // (0: no bound): a burst starts only once every burst `window` places
  // before it is sent, so datagrams overtake each other by fewer than
  // window x burst places (as long as the kernel delivers each CPU's
  // datagrams promptly).
  int window = 0;
  // Above 0: the datagrams form messages of this many, and each thread
  // sends whole messages of its own (thread t messages t, t + threads, ...),
  // so a message's datagrams keep their order; window is then unused.
  int messageSize = 0;
};

// The most datagrams one segmented send carries (the kernel takes 64).
constexpr int kMaxSegmentsPerSend = 64;

// Whether this kernel takes segmented UDP sends (UDP_SEGMENT, Linux 4.18).
bool segmentedSendWorks();

struct Offer {
  long sent = 0;       // datagrams the kernel took
  double seconds = 0;  // from the first burst to the end of the last
  double rate() const { return seconds > 0 ? double(sent) / seconds : 0; }
};

// Sends `count` datagrams to 127.0.0.1:`port`: datagrams[i % size] for i in
// 0..count-1, datagram i due i / rate seconds after the start (rate 0: as
// fast as the threads go), a burst when its first datagram is due.
// Returns when all are sent.
Offer sendPaced(int port, const std::vector<std::string>& datagrams, long count, double rate,
                const SenderOptions& options);

// A blocking UDP socket with SO_RCVBUF of `recvSize` bytes, bound to
// 127.0.0.1 on a port of the kernel's choice, as ferrind sets up a
// listener; -1 on failure (qel_test::boundPort gives its port). The caller
// closes it.
int listenerLikeSocket(int recvSize);

// Datagrams dropped so far at the UDP socket bound to 127.0.0.1:`port` or
// to any address on `port`, from /proc/net/udp; -1 when there is none.
long socketDrops(int port);

// recvfrom on `fd` in a thread of its own, counting datagrams, from
// construction until stop(). Only the count crosses threads.
class BareLoop {
 public:
  explicit BareLoop(int fd);
  ~BareLoop();
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  long received() const { return received_.load(std::memory_order_relaxed); }
  // Ends the thread; returns the datagrams received.
  long stop();

 private:
  void run_();

  int fd_;
  std::atomic<long> received_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until `received` stops growing for `quietMs` milliseconds or
// reaches `expected`, then returns its last value.
template <class Count>
long settle(Count received, long expected, int quietMs = 150) {
  long last = received();
  int quiet = 0;
  while (last < expected && quiet < quietMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long now = received();
    quiet = now == last ? quiet + 5 : 0;
    last = now;
  }
  return last;
}

// One repetition of a rung: what was offered and what the receiver missed.
struct Trial {
  Offer offer;
  long lost = 0;     // datagrams (or, for a whole message, 1 when it failed)
  long kernelDrops = 0;  // datagrams the kernel dropped at the receiving socket
  std::string note;  // printed after the figures when not empty
};

struct ClimbResult {
  // The achieved offered rate (datagrams/s, the lowest of its repetitions)
  // of the highest rung where no repetition lost anything; 0 when none.
  double lossFreeRate = 0;
  // The first lossy rung above that one, when there was one: its rate,
  // its offered rate and the loss of each repetition.
  bool lost = false;
  double lostNominal = 0;  // the rung's rate (0: unpaced)
  double lostRate = 0;
  std::string lostText;
};

// Offered rates from 25k to 1M datagrams/s, about 10% apart, then 0
// (unpaced).
std::vector<double> rateLadder();

// Climbs `rates`, running `trial(rate)` `repetitions` times a rung and
// printing a line a rung prefixed with `label`, until two rungs in a row
// lose something. A receiver that is descheduled for a moment on a busy
// machine may lose at a rung below what it keeps up with, while above that
// its backlog outgrows the buffer every time: so the result is the highest
// loss-free rung, not the one below the first loss. Once the senders fall
// 10% short of a rung's rate in every repetition, the paced rungs above it
// are skipped for the unpaced one.
ClimbResult climbLadder(const std::string& label, const std::vector<double>& rates,
                        int repetitions, const std::function<Trial(double)>& trial);

// One repetition against a receiver that keeps a running count of what it
// took (`received`): offers datagrams[i % size] for i < count to `port` at
// `rate`, waits until the count settles, and reports the shortfall with
// the kernel's drops at the socket.
Trial offerCounted(int port, const std::function<long()>& received,
                   const std::vector<std::string>& datagrams, long count, double rate,
                   const SenderOptions& senders);

// `base` with `threads` plain (not segmented) threads when that is above
// 0; otherwise, when base asks for segmented sends and the kernel takes
// them, with one segmented thread; otherwise with as many plain threads as
// it takes for an unpaced offer of `count` datagrams to make a bare loop
// with a 4 MiB buffer lose more than 1%, trying 1 to 8 (no more than
// base.window when that is set), or failing that with the number that
// offered most. Prints a line per try (the one segmented thread's says
// whether it made the bare loop lose).
SenderOptions pickSenders(const std::vector<std::string>& datagrams, long count,
                          SenderOptions base, int threads);

// "loss-free up to 250k/s; at 275k/s lost ..." (or "... never lost").
std::string describe(const ClimbResult& result);

// Prints `what`'s result against the bare loop's and their ratio of
// loss-free rates, with the goal ratio and the moonshot rate; the ratio is
// marked as a bound when a receiver never lost.
void printRatio(const std::string& what, const ClimbResult& ours, const ClimbResult& bare,
                double goal, double moonshot);

}  // namespace qel_bench

#endif  // QEL_BENCH_UDP_LOAD_H_
