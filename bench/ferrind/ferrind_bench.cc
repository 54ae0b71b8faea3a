// ferrind benchmarks.
//
// 1. File transfer over loopback: one file message of 32 MiB in 1400-byte
//    datagrams, pre-built with the shared encoder and offered in order by
//    the paced sender of bench/support (one thread, segmented sends of 40
//    datagrams) at a ladder of rates, two repetitions a rung:
//    a. into a bare recvfrom loop on a socket set up as ferrind's, with a
//       4 MiB receive buffer: the highest rate it takes without loss;
//    b. into ferrind (started from its example configuration, 4 MiB buffer,
//       against naming and event services and a DataStore servant in this
//       process): the highest rate at which the file arrives byte-exact in
//       every repetition. Goal: at least 0.8 of a.; moonshot 300k/s.
//    c. uftp to uftpd over loopback with a file of the same size, the peer
//       users would pick (MB/s from its log lines), against ferrind's
//       loss-free rate in MB/s of file contents.
//    Usage: ferrind_bench [sender threads]: with a count, that many
//    threads send plain datagrams in bursts of 8, at most 3 bursts in
//    flight (datagrams then overtake each other by fewer places than a
//    message's reorder queue holds, and the daemon logs each reordering).
// 2. Command messages per second through the execution thread, Python
//    namespaces included, against the bare cost of exec() of the same code
//    in a fresh dictionary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/udp_load.h"
#include "qel_util/log.h"
#include "qel_util/python.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/protocol/DatagramEncoder.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/datagram_builder.h"
#include "test/support/files.h"
#include "test/support/test_datastore.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::readFile;

typedef std::chrono::steady_clock Clock;

const std::string kBuild = QEL_BUILD_DIR;
const std::string kSource = QEL_SOURCE_DIR;
const size_t kFileSize = 32u << 20;
const int kRepetitions = 2;
const int kDatagramSize = 1400;

long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  return qel_test::waitFor(done, timeoutMs, 5);
}

int boundUdpSocket(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int freeUdpPort() {
  int port = 0;
  close(boundUdpSocket(&port));
  return port;
}

// Seconds of the day of a log line's "YYYY-MM-DD HH:MM:SS.mmm" stamp.
double stampOf(const std::string& line) {
  if (line.size() < 23) return -1;
  return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 +
         std::stod(line.substr(17, 6));
}

// The stamp of the first line of `log` that holds `fragment`, or -1.
double stampOfLine(const std::string& log, const std::string& fragment) {
  size_t at = log.find(fragment);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return stampOf(log.substr(start, at - start));
}

std::string fileContents() {
  std::mt19937 random(1);
  std::string contents(kFileSize, '\0');
  for (size_t i = 0; i < contents.size(); i += 4) {
    uint32_t r = random();
    std::memcpy(&contents[i], &r, 4);
  }
  return contents;
}

std::vector<std::string> fileDatagrams(const std::string& name, uint32_t msgId,
                                       const std::string& contents) {
  ferrind::MessageSpec message;
  message.msgId = msgId;
  message.type = ferrind::DGTYPE_FILE;
  message.datagramSize = kDatagramSize;
  message.segments = ferrind::fileMessageSegments("", "", name, contents, "", false);
  std::vector<std::string> out;
  for (ferrind::EncodedDatagram& d : ferrind::encodeMessage(message)) out.push_back(std::move(d.bytes));
  return out;
}

// One file message into the daemon listening on `port`: whether it arrived
// byte-exact, and if not what became of it and what the kernel dropped.
qel_bench::Trial fileIntoFerrind(int port, const std::string& log, const std::string& target,
                                 uint32_t msgId, const std::string& contents, double rate,
                                 const qel_bench::SenderOptions& senders) {
  const std::vector<std::string> datagrams = fileDatagrams(target, msgId, contents);
  const size_t logStart = readFile(log).size();
  const long dropsBefore = qel_bench::socketDrops(port);
  qel_bench::Trial trial;
  trial.offer = qel_bench::sendPaced(port, datagrams, long(datagrams.size()), rate, senders);
  const Clock::time_point sent = Clock::now();
  bool received = false, dropped = false;
  // A message that lost datagrams near its end stalls until its time-out;
  // once the kernel has dropped some, a second is enough to tell.
  waitFor(
      [&] {
        const std::string text = readFile(log).substr(logStart);
        received = text.find("received file " + target) != std::string::npos;
        dropped = text.find("stop collecting file " + target) != std::string::npos;
        return received || dropped ||
               (qel_bench::socketDrops(port) > dropsBefore &&
                Clock::now() - sent > std::chrono::seconds(1));
      },
      10000);
  const long drops = trial.kernelDrops = qel_bench::socketDrops(port) - dropsBefore;
  const bool exact = received && readFile(target) == contents;
  unlink(target.c_str());
  if (exact) return trial;
  trial.lost = std::max(1L, drops);
  trial.note = std::string(received  ? "(file differs"
                           : dropped ? "(message dropped"
                                     : "(message stalled") +
               ", kernel dropped " + std::to_string(drops) + ")";
  return trial;
}

// A rate of datagrams in MB/s of file contents.
double contentsMBps(double datagramsPerSecond) {
  return datagramsPerSecond * (kDatagramSize - ferrind::kPacketHeaderSize) / 1e6;
}

void fileTransfer(int threads) {
  qel_test::CorbaServices services;
  if (!services.start()) {
    std::printf("file transfer: services failed: %s\n", services.error().c_str());
    return;
  }
  CORBA::ORB_var orb = qel_test::initTestOrb(services.orbArgs());
  const std::string dir = services.dir();
  double ferrindRate = 0;
  {
    qel_test::TestDataStore store;
    store.bind("DataStore");
    mkdir((dir + "/tmp").c_str(), 0755);
    mkdir((dir + "/out").c_str(), 0755);
    const std::string contents = fileContents();
    const std::vector<std::string> datagrams = fileDatagrams(dir + "/out/f.bin", 1, contents);
    // Segmented sends from one thread: in order, as fast as one thread
    // goes. Plain sends (threads asked for, or a kernel without segmented
    // sends): bursts of 8, at most 3 in flight, so a datagram overtakes
    // fewer than 24 others, inside the 30 that a message's reorder queue
    // holds, and only the receiver's losses can fail the message.
    qel_bench::SenderOptions base;
    base.segmented = threads == 0;
    base.burst = base.segmented ? 40 : 8;
    base.window = base.segmented ? 0 : 3;
    const qel_bench::SenderOptions senders =
        qel_bench::pickSenders(datagrams, 8 * long(datagrams.size()), base, threads);
    const std::vector<double> ladder = qel_bench::rateLadder();

    // a. The bare loop.
    qel_bench::ClimbResult bare;
    {
      const int fd = qel_bench::listenerLikeSocket(4 << 20);
      qel_bench::BareLoop loop(fd);
      bare = qel_bench::climbLadder("bare loop, 4 MiB", ladder, kRepetitions, [&](double rate) {
        return qel_bench::offerCounted(qel_test::boundPort(fd), [&] { return loop.received(); },
                                       datagrams, long(datagrams.size()), rate, senders);
      });
      loop.stop();
      close(fd);
    }

    // b. ferrind (its example configuration asks for a 4 MiB buffer).
    const int port = freeUdpPort();
    const std::string log = dir + "/ferrind.log";
    qel_test::ChildProcess ferrind;
    std::vector<std::string> argv = {kBuild + "/src/bin/ferrind/ferrind"};
    for (const std::string& a : services.orbArgs()) argv.push_back(a);
    argv.push_back(kSource + "/src/bin/ferrind/config/ferrind.conf");
    ferrind.start(argv, dir + "/ferrind.out",
                  {"QEL_FOREGROUND=1", "QEL_LOG_FILE=" + log, "FERRIND_PORT=" + std::to_string(port),
                   "FERRIND_TMPDIR=" + dir + "/tmp"});
    waitFor([&] { return readFile(log).find("info: running") != std::string::npos; }, 30000);
    uint32_t msgId = 100;
    const qel_bench::ClimbResult daemon = qel_bench::climbLadder(
        "ferrind, 32 MiB file", ladder, kRepetitions, [&](double rate) {
          auto once = [&] {
            ++msgId;
            return fileIntoFerrind(port, log, dir + "/out/f" + std::to_string(msgId) + ".bin",
                                   msgId, contents, rate, senders);
          };
          qel_bench::Trial trial = once();
          // Failed with nothing dropped by the kernel: the senders' threads
          // reordered more than the message can take (a CPU's delivery
          // deferred on a busy machine). That says nothing of the daemon:
          // try once more.
          if (trial.lost > 0 && trial.kernelDrops == 0) {
            const std::string first = trial.note;
            trial = once();
            trial.note += " (retried after " + first + ")";
          }
          return trial;
        });
    ferrind.stop(5000);
    qel_bench::printRatio("ferrind, 32 MiB file message byte-exact in every repetition", daemon,
                          bare, 0.8, 300e3);
    ferrindRate = contentsMBps(daemon.lossFreeRate);
  }

  // c. uftp to uftpd, with a file of the same size.
  const std::string source = dir + "/source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, 'u');
    for (size_t i = 0; i < kFileSize; i += block.size()) out << block;
  }
  const std::string dest = dir + "/uftp";
  mkdir(dest.c_str(), 0755);
  const int uftpPort = freeUdpPort();
  qel_test::ChildProcess uftpd;
  uftpd.start({"uftpd", "-d", "-D", dest, "-p", std::to_string(uftpPort), "-B", "4194304", "-L",
               dir + "/uftpd.log"},
              dir + "/uftpd.out");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  qel_test::ChildProcess uftp;
  uftp.start({"uftp", "-M", "127.0.0.1", "-p", std::to_string(uftpPort), "-R", "-1", "-Y", "none",
              "-B", "4194304", "-L", dir + "/uftp.log", source},
             dir + "/uftp.out");
  int status = -1;
  uftp.wait(120000, &status);
  // With -d uftpd logs to its output as well as (or instead of) its log file.
  const std::string uftpLog = readFile(dir + "/uftpd.log") + "\n" + readFile(dir + "/uftpd.out");
  const double uftpSeconds = stampOfLine(uftpLog, "File transfer complete") -
                             stampOfLine(uftpLog, "Name of file to receive");
  const double uftpRate = uftpSeconds > 0 ? kFileSize / 1e6 / uftpSeconds : 0;
  std::printf("uftp -> uftpd: %.1f MB/s, file %s; ferrind's loss-free offer %.1f MB/s of contents, "
              "ratio %.3f (goal >= 1)\n",
              uftpRate, fileSize(dest + "/source.bin") == (long long)kFileSize ? "complete" : "INCOMPLETE",
              ferrindRate, uftpRate > 0 ? ferrindRate / uftpRate : 0);
  uftpd.stop(2000);
  qel_test::shutdownTestOrb();
}

class NoInput : public ferrind::InputLink {
 public:
  void abortMsg(int, uint32_t) override {}
  void setMsgDesc(int, uint32_t, const std::string&) override {}
  void cullMsgs() override {}
};

void pythonRoad() {
  qel_util::Python::init(true);
  {
    qel_util::GilLock gil;
    qel_util::Python::runString("import qel.embedded.ferrind", nullptr, nullptr);
  }
  const int count = 20000;
  const std::string code = "x = 1\ny = x + 1\n";
  // Baseline: exec() of the same source in a fresh dictionary.
  double baseline;
  {
    qel_util::GilLock gil;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
      PyObject* globals = PyDict_New();
      PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
      PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
      Py_XDECREF(result);
      Py_DECREF(globals);
    }
    baseline = count / std::chrono::duration<double>(Clock::now() - start).count();
  }
  qel_util::Python::releaseGil();
  NoInput input;
  ferrind::ExecutionThread::init(&input);
  ferrind::ExecutionThread* exec = ferrind::ExecutionThread::instance();
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    exec->msgStarted(3, uint32_t(i));
    exec->runCmdSegment(3, uint32_t(i), 0, 0, code);
    exec->msgEnded(3, uint32_t(i), true);
  }
  exec->executeQueuedForTesting();
  const double rate = count / std::chrono::duration<double>(Clock::now() - start).count();
  ferrind::ExecutionThread::uninit();
  std::printf("command messages through Python: %.0f/s; bare exec() %.0f/s, ratio %.3f\n", rate,
              baseline, rate / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("PYTHONPATH", (kSource + "/python").c_str(), 0);
  setenv("QEL_FOREGROUND", "1", 1);
  pythonRoad();
  fileTransfer(argc > 1 ? std::atoi(argv[1]) : 0);
  return 0;
}
