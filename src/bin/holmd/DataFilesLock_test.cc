#include "DataFilesLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "holmd_test_util.h"
#include "qel_util/exception.h"

namespace {

// The reason a lock is refused, or "" when it is taken.
std::string refusal(holmd::DataFilesLock& lock, const std::vector<std::string>& names) {
  try {
    lock.lock(names);
    return "";
  } catch (const qel_util::InitException& e) {
    return e.what();
  }
}

std::string heldBy(const std::string& names, pid_t pid) {
  return names + " held by another holmd (pid " + std::to_string(pid) + ")";
}

class DataFilesLockTest : public holmd_test::StoreTest {};

// However the files are named, a second lock on either of them is refused
// and names the files it shares and the holder; once the holder lets go, it
// is taken.
TEST_F(DataFilesLockTest, SecondLockOnTheSameFilesIsRefused) {
  struct Case {
    std::vector<std::string> names;
    std::string refused;
  };
  const pid_t me = getpid();
  ASSERT_EQ(mkdir("sub", 0755), 0);
  const Case cases[] = {
      {{"ds.dat", "ds.log"}, heldBy("ds.dat and ds.log are", me)},
      {{dir_ + "/ds.dat", dir_ + "/sub/../ds.log"},
       heldBy(dir_ + "/ds.dat and " + dir_ + "/sub/../ds.log are", me)},
      {{"other.dat", "./ds.log"}, heldBy("./ds.log is", me)},
      {{"sub/ds.dat", "sub/ds.log"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    holmd::DataFilesLock first;
    ASSERT_EQ(refusal(first, {"ds.dat", "ds.log"}), "");
    holmd::DataFilesLock second;
    EXPECT_EQ(refusal(second, c.names), c.refused);
    holmd::DataFilesLock third;
    EXPECT_EQ(refusal(third, {"other.dat", "other.log"}), "") << "a refusal keeps nothing";
  }
  holmd::DataFilesLock again;
  EXPECT_EQ(refusal(again, {"ds.dat", "ds.log"}), "");
  EXPECT_EQ(readFile("ds.dat.lock"), std::to_string(me) + "\n");
}

// A lock file that is another file's hard link is locked but never written.
TEST_F(DataFilesLockTest, HardLinkedLockFileIsNotWritten) {
  writeFile("other", "untouched");
  ASSERT_EQ(link("other", "ds.log.lock"), 0);
  holmd::DataFilesLock lock;
  EXPECT_EQ(refusal(lock, {"ds.log"}), "");
  EXPECT_EQ(readFile("other"), "untouched");
  holmd::DataFilesLock second;
  EXPECT_EQ(refusal(second, {"ds.log"}), "ds.log is held by another holmd");
}

// The holder is another process: the refusal names its pid, and once it is
// killed the files are free at once.
TEST_F(DataFilesLockTest, KilledHolderLeavesTheFilesFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    holmd::DataFilesLock lock;
    if (!refusal(lock, {"ds.dat", "ds.log"}).empty()) _exit(10);
    if (write(ready[1], "x", 1) != 1) _exit(11);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  const bool locked = read(ready[0], &byte, 1) == 1;  // the child's end closes if it ends
  close(ready[0]);
  holmd::DataFilesLock lock;
  const std::string refused = refusal(lock, {"ds.dat", "ds.log"});
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(locked) << "status " << status;
  EXPECT_EQ(refused, heldBy("ds.dat and ds.log are", child));
  EXPECT_EQ(refusal(lock, {"ds.dat", "ds.log"}), "");
}

// Something other than a regular file at a lock file's name is neither
// waited on nor written through.
TEST_F(DataFilesLockTest, LockFileThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const Case cases[] = {
      {"FIFO", [] { return mkfifo("ds.log.lock", 0644); }},
      {"folder", [] { return mkdir("ds.log.lock", 0755); }},
      {"symbolic link", [] { return symlink("other", "ds.log.lock"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("other", "untouched");
    ASSERT_EQ(c.make(), 0);
    holmd::DataFilesLock lock;
    EXPECT_EQ(refusal(lock, {"ds.dat", "ds.log"}),
              std::string("couldn't lock ds.log: ds.log.lock is a ") + c.what);
    EXPECT_EQ(readFile("other"), "untouched");
    holmd::DataFilesLock next;
    EXPECT_EQ(refusal(next, {"ds.dat", "other.log"}), "") << "a refusal keeps nothing";
    ASSERT_EQ(std::string(c.what) == "folder" ? rmdir("ds.log.lock") : unlink("ds.log.lock"), 0);
  }
}

// Runs `body` in a child process without root's rights (when the test runs
// as root; the folder is made read-only to it meanwhile). Returns its exit
// status: 0 when `body` returned true.
int inReadOnlyFolder(const std::function<bool()>& body) {
  if (chmod(".", 0555) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    _exit(body() ? 0 : 11);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) status = -1;
  chmod(".", 0700);
  return status;
}

// In a folder read-only to the daemon, a lock file made there before is
// used; where none is, the folder itself is locked.
TEST_F(DataFilesLockTest, ReadOnlyFolderIsLockedItself) {
  const pid_t me = getpid();
  {
    holmd::DataFilesLock holder;
    ASSERT_EQ(refusal(holder, {"ds.log"}), "");
    EXPECT_EQ(inReadOnlyFolder([&] {
                holmd::DataFilesLock lock;
                return refusal(lock, {"ds.log"}) == heldBy("ds.log is", me);
              }),
              0);
  }
  EXPECT_EQ(inReadOnlyFolder([] {
              holmd::DataFilesLock first;
              holmd::DataFilesLock second;
              return refusal(first, {"ds.dat", "ds.log"}) == "" &&
                     refusal(second, {"ds.dat"}) == "ds.dat is held by another holmd";
            }),
            0);
  EXPECT_FALSE(exists("ds.dat.lock"));
}

}  // namespace
