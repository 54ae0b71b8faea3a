// Test fixture of the data store: each test runs in a fresh temporary folder
// (the working directory, so the default relative file names land there),
// with the default settings and a fixed clock that the test can move.
#ifndef HOLMD_TEST_UTIL_H_
#define HOLMD_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace holmd_test {

// The fixed clock's time; tests may change it.
extern int64_t fakeNow;
const int64_t kStartTime = 1700000000;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Destroys the table if a test left it (saving it), then leaves the folder.
  void TearDown() override;

  static void writeFile(const std::string& name, const std::string& bytes);
  // The whole file, or "<missing>" when it can't be read.
  static std::string readFile(const std::string& name);
  static bool exists(const std::string& name);
  // key -> value as get() reads it, for every key of the table.
  static std::map<std::string, std::string> contents();

  std::string dir_;
  std::string oldCwd_;
};

// The bytes of a text with '|' standing for the field separator 0x1C.
std::string fs(const std::string& text);

// The calling thread's id, for waitUntilThreadWaits.
pid_t threadId();
// Waits until thread `tid` of this process sleeps in a futex wait (for a
// mutex or a condition variable); false when it still doesn't after 20 s.
bool waitUntilThreadWaits(pid_t tid);

// Stands in for the transaction log's write and sync (LogFileIo.h) while it
// lives: both do the real work, but a sync waits while the gate is closed,
// and a chosen write or sync fails with EIO (a failing write writes the
// first half of its bytes first). Calls are numbered from 1 in the order
// they are made. One at a time.
class LogIoGate {
 public:
  LogIoGate();
  // Opens the gate and puts the real calls back.
  ~LogIoGate();
  LogIoGate(const LogIoGate&) = delete;
  LogIoGate& operator=(const LogIoGate&) = delete;

  void close();
  void open();
  // Waits until `count` syncs wait at the closed gate; false after 20 s.
  bool waitForHeldSyncs(int count);
  // Waits until `count` commits are in line, the leading one included;
  // false after 20 s.
  static bool waitForCommitsInLine(size_t count);
  // Makes write number `n` (sync number `n`) fail; 0: none.
  void failWrite(int n);
  void failSync(int n);
  // Syncs started so far.
  int syncs() const;
};

}  // namespace holmd_test

#endif  // HOLMD_TEST_UTIL_H_
