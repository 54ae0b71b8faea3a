// ferrind benchmarks.
//
// 1. File transfer over loopback: one file message of 64 MiB (file segment
//    marked FEC-encoded, so a lost datagram shows as a shorter file instead
//    of a message that never ends), sent from this process with the shared
//    encoder, paced to a byte rate
//    a. into a bare receive loop that writes every datagram's payload to a
//       file: the limit. The rate is lowered from unpaced until this loop
//       loses nothing: the loss-free rate.
//    b. into ferrind (started from its example configuration against naming
//       and event services and a DataStore servant in this process), at the
//       loss-free pace. Goal: no datagram lost.
//    c. with uftp to uftpd over loopback, the peer users would pick.
//    Rates are MB/s of file contents over the receiving time (first to last
//    datagram; for ferrind and uftpd from their log lines). Goal: ferrind at
//    least the peer's rate.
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

#include "qel_util/log.h"
#include "qel_util/python.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/protocol/DatagramEncoder.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/files.h"
#include "test/support/test_datastore.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::readFile;

typedef std::chrono::steady_clock Clock;

const std::string kBuild = QEL_BUILD_DIR;
const std::string kSource = QEL_SOURCE_DIR;
const size_t kFileSize = 64u << 20;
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

// Sends every datagram to 127.0.0.1:`port`, paced to `mbPerSecond` of
// datagram bytes (0: as fast as the socket takes them).
void sendPaced(int port, const std::vector<std::string>& datagrams, double mbPerSecond) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const Clock::time_point start = Clock::now();
  double sentBytes = 0;
  for (const std::string& d : datagrams) {
    if (mbPerSecond > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(sentBytes / (mbPerSecond * 1e6)));
      while (Clock::now() < due) {
      }
    }
    while (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      std::this_thread::yield();
    }
    sentBytes += d.size();
  }
  close(fd);
}

struct Receipt {
  double mbPerSecond = 0;
  long datagrams = 0;
};

// The bare loop: receives until quiet for 300 ms, writing payloads to a file.
Receipt bareLoop(const std::string& dir, const std::vector<std::string>& datagrams, double rate) {
  int port = 0;
  int fd = boundUdpSocket(&port);
  FILE* out = std::fopen((dir + "/bare.out").c_str(), "wb");
  Receipt receipt;
  std::thread receiver([&] {
    char buffer[2048];
    Clock::time_point first, last;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, receipt.datagrams == 0 ? 30000 : 300) > 0) {
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) continue;
      if (receipt.datagrams++ == 0) first = Clock::now();
      last = Clock::now();
      if (n > 18) std::fwrite(buffer + 18, 1, size_t(n) - 18, out);
    }
    double seconds = std::chrono::duration<double>(last - first).count();
    receipt.mbPerSecond = seconds > 0 ? kFileSize / 1e6 / seconds : 0;
  });
  sendPaced(port, datagrams, rate);
  receiver.join();
  std::fclose(out);
  close(fd);
  return receipt;
}

std::vector<std::string> fileDatagrams(const std::string& name, uint32_t msgId) {
  std::mt19937 random(1);
  std::string contents(kFileSize, '\0');
  for (size_t i = 0; i < contents.size(); i += 4) {
    uint32_t r = random();
    std::memcpy(&contents[i], &r, 4);
  }
  ferrind::MessageSpec message;
  message.msgId = msgId;
  message.type = ferrind::DGTYPE_FILE;
  message.datagramSize = kDatagramSize;
  message.segments = ferrind::fileMessageSegments("", "", name, contents, "", true);
  std::vector<std::string> out;
  for (ferrind::EncodedDatagram& d : ferrind::encodeMessage(message)) out.push_back(std::move(d.bytes));
  return out;
}

void fileTransfer() {
  qel_test::CorbaServices services;
  if (!services.start()) {
    std::printf("file transfer: services failed: %s\n", services.error().c_str());
    return;
  }
  CORBA::ORB_var orb = qel_test::initTestOrb(services.orbArgs());
  {
    qel_test::TestDataStore store;
    store.bind("DataStore");
    const std::string dir = services.dir();
    mkdir((dir + "/tmp").c_str(), 0755);
    mkdir((dir + "/out").c_str(), 0755);
    const std::string target = dir + "/out/f.bin";
    const std::vector<std::string> datagrams = fileDatagrams(target, 1);
    const long expected = static_cast<long>(datagrams.size());

    // a. The bare loop, slowed down until it loses nothing.
    double rate = 0;
    Receipt bare;
    for (double next : {0.0, 800.0, 560.0, 400.0, 280.0, 200.0, 140.0, 100.0, 70.0, 50.0}) {
      rate = next;
      bare = bareLoop(dir, datagrams, rate);
      std::printf("bare loop, sent at %s MB/s: %.1f MB/s, %ld of %ld datagrams\n",
                  rate == 0 ? "full" : std::to_string(int(rate)).c_str(), bare.mbPerSecond,
                  bare.datagrams, expected);
      if (bare.datagrams >= expected) break;
    }

    // b. ferrind at that rate.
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
    // At the bare loop's loss-free rate first; when ferrind loses datagrams
    // there, lower the rate until it loses none, to show where it stands.
    const std::vector<double> rates = {rate, 560.0, 400.0, 280.0, 200.0, 140.0, 100.0, 70.0};
    double ferrindRate = 0;
    uint32_t msgId = 100;
    for (size_t i = 0; i < rates.size(); ++i) {
      const double tryRate = rates[i];
      if (i > 0 && rate != 0 && tryRate >= rate) continue;
      const std::vector<std::string> message = fileDatagrams(target, ++msgId);
      const size_t logStart = readFile(log).size();
      sendPaced(port, message, tryRate);
      waitFor(
          [&] {
            const std::string text = readFile(log).substr(logStart);
            return text.find("received file " + target) != std::string::npos ||
                   text.find("stop collecting file") != std::string::npos;
          },
          120000);
      const std::string text = readFile(log).substr(logStart);
      const bool received = text.find("received file " + target) != std::string::npos;
      const double seconds =
          stampOfLine(text, "received file ") - stampOfLine(text, "file transfer starting:");
      const double runRate = received && seconds > 0 ? kFileSize / 1e6 / seconds : 0;
      const long long got = received ? fileSize(target) : -1;
      const long lost = got < 0 ? expected : long((kFileSize - got) / (kDatagramSize - 18));
      std::printf("ferrind, sent at %s MB/s: %.1f MB/s, %ld datagrams lost%s; ratio to bare loop %.3f\n",
                  tryRate == 0 ? "full" : std::to_string(int(tryRate)).c_str(), runRate, lost,
                  tryRate == rate ? " (goal 0)" : "",
                  bare.mbPerSecond > 0 ? runRate / bare.mbPerSecond : 0);
      if (!received) {
        std::printf("  (the message was dropped: %s)\n",
                    text.find("packet queue is") != std::string::npos ? "too many datagrams lost"
                                                                      : "see the log");
      }
      unlink(target.c_str());
      if (lost == 0) {
        ferrindRate = runRate;
        break;
      }
    }
    ferrind.stop(5000);

    // c. uftp to uftpd.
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
    std::printf("uftp -> uftpd: %.1f MB/s, file %s; ferrind / uftp %.3f (goal >= 1)\n", uftpRate,
                fileSize(dest + "/source.bin") == (long long)kFileSize ? "complete" : "INCOMPLETE",
                uftpRate > 0 ? ferrindRate / uftpRate : 0);
    uftpd.stop(2000);
  }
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
    exec->msgEnded(3, uint32_t(i));
  }
  exec->executeQueuedForTesting();
  const double rate = count / std::chrono::duration<double>(Clock::now() - start).count();
  ferrind::ExecutionThread::uninit();
  std::printf("command messages through Python: %.0f/s; bare exec() %.0f/s, ratio %.3f\n", rate,
              baseline, rate / baseline);
}

}  // namespace

int main() {
  setenv("PYTHONPATH", (kSource + "/python").c_str(), 0);
  setenv("QEL_FOREGROUND", "1", 1);
  pythonRoad();
  fileTransfer();
  return 0;
}
