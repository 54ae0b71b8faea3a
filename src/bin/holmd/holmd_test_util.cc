#include "holmd_test_util.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Clock.h"
#include "CommitQueue.h"
#include "Config.h"
#include "DataMap.h"
#include "LogFileIo.h"
#include "qel_util/file.h"
#include "test/support/files.h"
#include "test/support/wait_for.h"

namespace holmd_test {

int64_t fakeNow = kStartTime;

namespace {
int64_t fakeClock() { return fakeNow; }
}  // namespace

void StoreTest::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  oldCwd_ = cwd;
  dir_ = qel_test::makeTempDir("holmd_test");
  ASSERT_FALSE(dir_.empty());
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  resetConfigForTest();
  fakeNow = kStartTime;
  holmd::setClock(&fakeClock);
}

void StoreTest::TearDown() {
  if (DataMap::instance() != nullptr) DataMap::uninit();
  holmd::setClock(nullptr);
  resetConfigForTest();
  ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
  if (!qel_test::removeTree(dir_)) ADD_FAILURE() << "couldn't remove " << dir_;
}

void StoreTest::writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << name;
}

std::string StoreTest::readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in.is_open()) return "<missing>";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool StoreTest::exists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

std::map<std::string, std::string> StoreTest::contents() {
  std::map<std::string, std::string> result;
  for (const auto& item : DataMap::instance()->entries()) {
    std::string value;
    if (DataMap::instance()->lookup(item.first, value)) result[item.first] = value;
  }
  return result;
}

namespace {

struct GateState {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int held = 0;
  int writes = 0;
  int syncs = 0;
  int failingWrite = 0;
  int failingSync = 0;
};

GateState& gate() {
  static GateState* state = new GateState();
  return *state;
}

bool gatedWrite(qel_util::File& file, const std::string& bytes) {
  GateState& g = gate();
  bool fail;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    fail = ++g.writes == g.failingWrite;
  }
  if (!fail) return file.writeAll(bytes.data(), bytes.size());
  file.writeAll(bytes.data(), bytes.size() / 2);
  errno = EIO;
  return false;
}

bool gatedSync(qel_util::File& file) {
  GateState& g = gate();
  bool fail;
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    fail = ++g.syncs == g.failingSync;
    ++g.held;
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return !g.closed; });
    --g.held;
  }
  if (fail) {
    errno = EIO;
    return false;
  }
  return file.sync();
}

const holmd::LogFileIo kGatedIo = {&gatedWrite, &gatedSync};

}  // namespace

LogIoGate::LogIoGate() {
  GateState& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.closed = false;
    g.held = g.writes = g.syncs = g.failingWrite = g.failingSync = 0;
  }
  holmd::setLogFileIo(&kGatedIo);
}

LogIoGate::~LogIoGate() {
  open();
  holmd::setLogFileIo(nullptr);
}

void LogIoGate::close() {
  std::lock_guard<std::mutex> lock(gate().mutex);
  gate().closed = true;
}

void LogIoGate::open() {
  GateState& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.closed = false;
  g.changed.notify_all();
}

bool LogIoGate::waitForHeldSyncs(int count) {
  GateState& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  return g.changed.wait_for(lock, std::chrono::seconds(20), [&] { return g.held >= count; });
}

bool LogIoGate::waitForCommitsInLine(size_t count) {
  return qel_test::waitFor([count] { return holmd::commitsInLine() >= count; }, 20000, 1);
}

void LogIoGate::failWrite(int n) {
  std::lock_guard<std::mutex> lock(gate().mutex);
  gate().failingWrite = n;
}

void LogIoGate::failSync(int n) {
  std::lock_guard<std::mutex> lock(gate().mutex);
  gate().failingSync = n;
}

int LogIoGate::syncs() const {
  std::lock_guard<std::mutex> lock(gate().mutex);
  return gate().syncs;
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool waitUntilThreadWaits(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const std::string futex = std::to_string(SYS_futex) + " ";
  return qel_test::waitFor(
      [&] {
        std::ifstream in(path);
        std::string line;
        return std::getline(in, line) && line.compare(0, futex.size(), futex) == 0;
      },
      20000, 1);
}

std::string fs(const std::string& text) {
  std::string bytes = text;
  for (char& c : bytes) {
    if (c == '|') c = '\x1c';
  }
  return bytes;
}

}  // namespace holmd_test
