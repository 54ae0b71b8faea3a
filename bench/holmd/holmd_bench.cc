// Throughput and latency of the data store, each against its limit measured
// in the same run:
//   - get of one key          vs. an empty two-way omniORB call, alone and
//                               while four clients commit (goal: median
//                               within 1.5x)
//   - set + commit of one key vs. the call plus one fdatasync of a small
//                               append, and Redis with appendfsync always
//                               (SET, and MULTI/SET/EXEC); goals: 1 client
//                               at least 0.8x Redis MULTI/SET/EXEC, 4 and 8
//                               clients at least 1.0x
//   - save and load of a table of one million keys vs. writing/reading the
//     same bytes in one go (goal: under 2 seconds each)
// with 1, 4 and 8 clients over loopback. Starts omniNames, holmd and
// redis-server itself, on free 127.0.0.1 ports in a temporary folder. The
// figures depend on the disk's fdatasync time, printed first: back to back,
// and after the disk idled for about one client round trip, as it does
// between the groups of a server that syncs once per group.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientCore/DataStore.hh"
#include "Config.h"
#include "DataMap.h"
#include "qel_util/corba_helper.h"
#include "test/support/child_process.h"
#include "test/support/files.h"
#include "test/support/ports.h"
#include "test/support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Result {
  double opsPerSecond = 0;
  double medianUs = 0;
  double p99Us = 0;
};

// Runs `op(client)` on each of `clients` threads, `perClient` times, or,
// with `perClient` 0, until `duration` has passed.
Result measure(int clients, int perClient, const std::function<void(int)>& op,
               Clock::duration duration = Clock::duration::zero()) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + duration;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      latencies[c].reserve(perClient > 0 ? perClient : 4096);
      for (int i = 0; perClient > 0 ? i < perClient : Clock::now() < deadline; ++i) {
        Clock::time_point t0 = Clock::now();
        op(c);
        latencies[c].push_back(seconds(Clock::now() - t0) * 1e6);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double total = seconds(Clock::now() - start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.opsPerSecond = all.size() / total;
  r.medianUs = all[all.size() / 2];
  r.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

void print(const char* name, int clients, const Result& r) {
  std::printf("%-34s %d client(s): %9.0f ops/s  median %8.1f us  p99 %8.1f us\n", name, clients,
              r.opsPerSecond, r.medianUs, r.p99Us);
}

// Polls `ready` for about ten seconds.
bool waitFor(const std::function<bool()>& ready) { return qel_test::waitFor(ready, 10000); }

// ---- Files -----------------------------------------------------------------

void fileBenchmarks(const std::string& dir) {
  const int kKeys = 1000000;
  setDataFileNameForTest(dir + "/big.dat");
  setStaticFileNameForTest(dir + "/none.stat");
  DataMap::init();
  char key[32];
  for (int i = 0; i < kKeys; ++i) {
    std::snprintf(key, sizeof key, "key%07d", i);
    DataMap::instance()->set(key, "a value of some thirty-two bytes", 0);
  }
  Clock::time_point t0 = Clock::now();
  DataMap::instance()->save();
  double save = seconds(Clock::now() - t0);
  DataMap::uninit();  // saves once more
  t0 = Clock::now();
  DataMap::init();
  double load = seconds(Clock::now() - t0);
  DataMap::instance()->load();
  setDataFileNameForTest(dir + "/other.dat");
  DataMap::uninit();

  // The same bytes in one write + fdatasync, and in one read.
  std::string bytes;
  {
    FILE* f = std::fopen((dir + "/big.dat").c_str(), "rb");
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  t0 = Clock::now();
  int fd = open((dir + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
  fdatasync(fd);
  close(fd);
  double rawWrite = seconds(Clock::now() - t0);
  t0 = Clock::now();
  fd = open((dir + "/raw").c_str(), O_RDONLY);
  std::string back(bytes.size(), '\0');
  if (read(fd, &back[0], back.size()) < 0) std::perror("read");
  close(fd);
  double rawRead = seconds(Clock::now() - t0);
  std::printf("save of %d keys (%zu bytes): %.3f s (goal < 2 s: %s); raw write %.3f s, ratio %.1fx\n",
              kKeys, bytes.size(), save, save < 2 ? "met" : "MISSED", rawWrite, save / rawWrite);
  std::printf("load of %d keys: %.3f s (goal < 2 s: %s); raw read %.3f s, ratio %.1fx\n", kKeys,
              load, load < 2 ? "met" : "MISSED", rawRead, load / rawRead);
}

Result fdatasyncBaseline(const std::string& dir, int count) {
  int fd = open((dir + "/append").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const char record[] = "1\x1c\n4\x1c" "bench\x1c" "value\x1c" "0\x1c\n2\x1c\n";
  Result r = measure(1, count, [&](int) {
    if (write(fd, record, sizeof record - 1) < 0) std::perror("write");
    fdatasync(fd);
  });
  close(fd);
  return r;
}

// The same append and fdatasync, each after the disk has been idle for
// `pause`: a server that syncs once per round trip of its clients meets the
// disk this way, and on some disks (virtual ones) the sync then takes longer
// than back to back. Only the append and sync are timed.
Result fdatasyncAfterPause(const std::string& dir, int count, std::chrono::microseconds pause) {
  int fd = open((dir + "/append-paused").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const char record[] = "1\x1c\n4\x1c" "bench\x1c" "value\x1c" "0\x1c\n2\x1c\n";
  std::vector<double> latencies;
  Clock::duration busy{};
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(pause);
    const Clock::time_point t0 = Clock::now();
    if (write(fd, record, sizeof record - 1) < 0) std::perror("write");
    fdatasync(fd);
    const Clock::duration took = Clock::now() - t0;
    busy += took;
    latencies.push_back(seconds(took) * 1e6);
  }
  close(fd);
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.opsPerSecond = count / seconds(busy);
  r.medianUs = latencies[latencies.size() / 2];
  r.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return r;
}

// ---- Redis -----------------------------------------------------------------

class RedisClient {
 public:
  explicit RedisClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RedisClient() { close(fd_); }
  // Sends `request` and reads until `replies` lines have arrived.
  void call(const std::string& request, int replies) {
    if (write(fd_, request.data(), request.size()) < 0) std::perror("write");
    int lines = 0;
    char buffer[512];
    while (lines < replies) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
    }
  }

 private:
  int fd_;
};

std::string resp(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

// A redis-server with appendfsync always, the durability holmd gives.
class Redis {
 public:
  explicit Redis(const std::string& dir) : port_(qel_test::freeLoopbackPort()) {
    process_.start({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                    "--dir", dir, "--appendonly", "yes", "--appendfsync", "always", "--save",
                    ""},
                   dir + "/redis.out", {}, dir);
    running_ = waitFor([&] { return qel_test::loopbackPortOpen(port_); });
    if (!running_) std::printf("redis-server did not start; Redis comparison skipped\n");
  }
  bool running() const { return running_; }
  int port() const { return port_; }

 private:
  int port_;
  qel_test::ChildProcess process_;
  bool running_ = false;
};

// SETs, or MULTI/SET/EXEC transactions, on each of `clients` connections,
// `count` each (or for `duration`, as measure()).
Result redisCommits(const Redis& redis, int clients, int count, bool multi,
                    Clock::duration duration = Clock::duration::zero()) {
  const std::string set = resp({"SET", "bench", "value"});
  const std::string request = multi ? resp({"MULTI"}) + set + resp({"EXEC"}) : set;
  std::vector<std::unique_ptr<RedisClient>> conns;
  for (int c = 0; c < clients; ++c) conns.emplace_back(new RedisClient(redis.port()));
  return measure(
      clients, count, [&](int c) { conns[c]->call(request, multi ? 4 : 1); }, duration);
}

// ---- CORBA -----------------------------------------------------------------

const int kClientCounts[] = {1, 4, 8};
const int kMaxClients = 8;

// omniNames and holmd in `dir`, and this process's ORB with one session per
// client and one more for readers.
class Holmd {
 public:
  explicit Holmd(const std::string& dir) {
    int namesPort = qel_test::freeLoopbackPort();
    names_.start({"omniNames", "-start", "-always", "-datadir", dir, "-ORBendPoint",
                  "giop:tcp:127.0.0.1:" + std::to_string(namesPort)},
                 dir + "/names.out", {}, dir);
    if (!waitFor([&] { return qel_test::loopbackPortOpen(namesPort); })) {
      std::printf("omniNames did not start; CORBA benchmarks skipped\n");
      return;
    }
    const std::string initRef =
        "NameService=corbaloc::127.0.0.1:" + std::to_string(namesPort) + "/NameService";
    FILE* conf = std::fopen((dir + "/holmd.conf.py").c_str(), "w");
    std::fputs("import _config\n", conf);
    std::fclose(conf);
    setenv("QEL_FOREGROUND", "1", 1);
    setenv("QEL_LOG_FILE", (dir + "/holmd.log").c_str(), 1);
    holmd_.start({HOLMD_PATH, "-ORBInitRef", initRef, "-ORBendPoint", "giop:tcp:127.0.0.1:",
                  "holmd.conf.py"},
                 dir + "/holmd.out", {}, dir);

    // One connection per client thread, as separate client processes would
    // have (omniORB shares at most five per server by default).
    std::string arg0 = "holmd_bench", arg1 = "-ORBInitRef", arg3 = "-ORBmaxGIOPConnectionPerServer",
                arg4 = std::to_string(kMaxClients + 1);
    std::vector<char*> argv = {&arg0[0], &arg1[0], const_cast<char*>(initRef.c_str()),
                               &arg3[0], &arg4[0], nullptr};
    int argc = 5;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv.data(), kOrbId, orbOptions());
    corba_helper_init(orb);
    waitFor([&] {
      try {
        store_ = lookup_object<ClientCore::DataStore>("DataStore");
        return !CORBA::is_nil(store_);
      } catch (const CORBA::Exception&) {
        return false;
      }
    });
    if (CORBA::is_nil(store_)) {
      std::printf("holmd did not start; CORBA benchmarks skipped\n");
      return;
    }
    for (int c = 0; c <= kMaxClients; ++c) sessions_.push_back(store_->startSession());
    setAndCommit(0, "bench");
  }

  ~Holmd() {
    if (CORBA::is_nil(store_)) return;
    for (auto& s : sessions_) store_->endSession(s);
    sessions_.clear();
    store_ = ClientCore::DataStore::_nil();
    orb_shutdown(true);
  }

  bool running() const { return !CORBA::is_nil(store_); }

  void emptyCall() { store_->_non_existent(); }

  void get(int session) {
    ClientCore::StringList keys;
    keys.length(1);
    keys[0] = CORBA::string_dup("bench");
    ClientCore::DataStoreSession::ValueList_var values;
    sessions_[session]->get(keys, values.out());
  }

  void setAndCommit(int session, const std::string& key) {
    ClientCore::DataStoreSession::EntryList e;
    e.length(1);
    e[0].key = CORBA::string_dup(key.c_str());
    e[0].data = CORBA::string_dup("value");
    e[0].expir = 0;
    sessions_[session]->set(e);
    sessions_[session]->commit();
  }

 private:
  qel_test::ChildProcess names_;
  qel_test::ChildProcess holmd_;
  ClientCore::DataStore_var store_;
  std::vector<ClientCore::DataStoreSession_var> sessions_;
};

// get and an empty call, measured in turn on one more client while
// `committers` clients commit without pause, so that both meet the same
// load.
void getWhileCommitting(Holmd& holmd, int committers, int count) {
  std::atomic<bool> stop{false};
  std::atomic<long> commits{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < committers; ++c) {
    threads.emplace_back([&, c] {
      while (!stop) {
        holmd.setAndCommit(c, "k" + std::to_string(c));
        ++commits;
      }
    });
  }
  Clock::time_point start = Clock::now();
  std::vector<double> empty, get;
  for (int i = 0; i < count; ++i) {
    Clock::time_point t0 = Clock::now();
    holmd.emptyCall();
    Clock::time_point t1 = Clock::now();
    holmd.get(kMaxClients);
    empty.push_back(seconds(t1 - t0) * 1e6);
    get.push_back(seconds(Clock::now() - t1) * 1e6);
  }
  double elapsed = seconds(Clock::now() - start);
  stop = true;
  for (std::thread& t : threads) t.join();
  auto summary = [&](std::vector<double>& latencies) {
    std::sort(latencies.begin(), latencies.end());
    Result r;
    r.opsPerSecond = latencies.size() / elapsed;
    r.medianUs = latencies[latencies.size() / 2];
    r.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return r;
  };
  Result emptyResult = summary(empty), getResult = summary(get);
  char name[64];
  std::snprintf(name, sizeof name, "empty call, %d committing", committers);
  print(name, 1, emptyResult);
  std::snprintf(name, sizeof name, "get of one key, %d committing", committers);
  print(name, 1, getResult);
  std::printf("  commits meanwhile: %.0f/s; get median / empty call median: %.2f (goal <= 1.5)\n",
              commits / elapsed, getResult.medianUs / emptyResult.medianUs);
}

// For each client count: holmd's empty call, get and set + commit, then
// Redis's SET and MULTI/SET/EXEC. The commit comparison runs kRepetitions
// times for a fixed time each, holmd and Redis in turn, so that both meet
// the same load on a shared machine (where the disk's sync time can change
// tenfold from one second to the next); the pair with the median ratio is
// printed, and all ratios.
void corbaBenchmarks(const std::string& dir, int count) {
  const int kRepetitions = 5;
  const Clock::duration kTurn = std::chrono::milliseconds(400);
  Holmd holmd(dir);
  if (!holmd.running()) return;
  Redis redis(dir);
  Result sync = fdatasyncBaseline(dir, count);
  print("fdatasync of a small append", 1, sync);
  print("  the same after 300 us idle", 1,
        fdatasyncAfterPause(dir, count / 2, std::chrono::microseconds(300)));
  std::vector<std::string> ratios;
  for (int clients : kClientCounts) {
    Result empty = measure(clients, count, [&](int) { holmd.emptyCall(); });
    print("empty two-way call", clients, empty);
    Result get = measure(clients, count, [&](int c) { holmd.get(c); });
    print("get of one key", clients, get);
    std::printf("  get median / empty call median: %.2f\n", get.medianUs / empty.medianUs);
    struct Pair {
      Result commit, multi;
      double ratio;
    };
    std::vector<Pair> pairs;
    for (int rep = 0; rep < kRepetitions; ++rep) {
      Pair pair;
      pair.commit = measure(
          clients, 0, [&](int c) { holmd.setAndCommit(c, "k" + std::to_string(c)); }, kTurn);
      if (redis.running()) pair.multi = redisCommits(redis, clients, 0, true, kTurn);
      pair.ratio = pair.multi.opsPerSecond > 0 ? pair.commit.opsPerSecond / pair.multi.opsPerSecond
                                               : 0;
      pairs.push_back(pair);
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.ratio < b.ratio; });
    const Pair& median = pairs[pairs.size() / 2];
    print("set + commit of one key", clients, median.commit);
    std::printf("  commit median / (empty call + fdatasync) median: %.2f\n",
                median.commit.medianUs / (empty.medianUs + sync.medianUs));
    if (!redis.running()) continue;
    print("redis SET (appendfsync always)", clients, redisCommits(redis, clients, count, false));
    print("redis MULTI/SET/EXEC", clients, median.multi);
    const double goal = clients == 1 ? 0.8 : 1.0;
    char line[200];
    int n = std::snprintf(line, sizeof line,
                          "  holmd set + commit / redis MULTI-EXEC, %d client(s): %.2f (goal >= "
                          "%.1f: %s; runs:",
                          clients, median.ratio, goal, median.ratio >= goal ? "met" : "MISSED");
    for (const Pair& p : pairs) n += std::snprintf(line + n, sizeof line - n, " %.2f", p.ratio);
    std::snprintf(line + n, sizeof line - n, ")");
    std::printf("%s\n", line);
    ratios.push_back(line);
  }
  getWhileCommitting(holmd, 4, count);
  for (const std::string& line : ratios) std::printf("%s\n", line.c_str());
}

}  // namespace

int main() {
  const std::string dir = qel_test::makeTempDir("holmd_bench");
  if (dir.empty()) return 1;
  const int kCalls = 2000;
  fileBenchmarks(dir);
  corbaBenchmarks(dir, kCalls);
  return qel_test::removeTree(dir) ? 0 : 1;
}
