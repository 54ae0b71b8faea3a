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
#include "test/support/child_process.h"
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
  EXPECT_EQ(refusal(second, {"ds.log"}), heldBy("ds.log is", getpid()));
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
  const int status = qel_test::runAsNobody([&] { return body() ? 0 : 11; });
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
                     refusal(second, {"ds.dat"}) == heldBy("ds.dat is", getpid());
            }),
            0);
  EXPECT_FALSE(exists("ds.dat.lock"));
}

// A name that is a symbolic link (relative, absolute, a chain of links, to a
// file not made yet or to a folder) is locked where its file is, so a
// daemon on the file by its own name and one on it through links from
// another folder keep each other out. The link's own name stays held too:
// a save replaces the link with a file there, or it may be pointed
// elsewhere.
TEST_F(DataFilesLockTest, NamesThroughSymbolicLinksMeetAtTheFile) {
  struct Case {
    std::vector<std::string> first;
    std::function<int()> change;  // between the two locks; null: none
    std::vector<std::string> second;
    std::string refused;
  };
  const pid_t me = getpid();
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(mkdir("logs", 0755), 0);
  writeFile("ds.dat", "");
  writeFile("ds.log", "");
  const std::pair<std::string, std::string> links[] = {
      {"sub/ds.dat", "../ds.dat"},     {"sub/ds.log", dir_ + "/ds.log"},
      {"sub/chain.log", "hop.log"},    {"sub/hop.log", "../ds.log"},
      {"sub/new.log", "../new.log"},   {"sub/logs", "../logs"},
      {"sub/gone.log", "../gone/ds.log"},
      {"sub/loop.log", "loop2.log"},   {"sub/loop2.log", "loop.log"},
      {"sub/saved.dat", "../ds.dat"},  {"sub/saved2.dat", "../ds.dat"},
      {"sub/moved.log", "../ds.log"},
  };
  for (const auto& link : links) ASSERT_EQ(symlink(link.second.c_str(), link.first.c_str()), 0);
  const auto save = [](const char* name) {
    return [name] {
      writeFile("sub/saving", "");
      return rename("sub/saving", name);
    };
  };
  const Case cases[] = {
      {{"ds.dat", "ds.log"}, nullptr, {"sub/ds.dat", "sub/ds.log"},
       heldBy("sub/ds.dat and sub/ds.log are", me)},
      {{"sub/ds.dat", "sub/ds.log"}, nullptr, {"ds.dat", "ds.log"},
       heldBy("ds.dat and ds.log are", me)},
      {{"ds.log"}, nullptr, {"sub/chain.log"}, heldBy("sub/chain.log is", me)},
      {{"new.log"}, nullptr, {"sub/new.log"}, heldBy("sub/new.log is", me)},
      {{"sub/new.log"}, nullptr, {"new.log"}, heldBy("new.log is", me)},
      {{"logs"}, nullptr, {"sub/logs"}, heldBy("sub/logs is", me)},
      {{"sub/saved.dat"}, save("sub/saved.dat"), {"sub/saved.dat"},
       heldBy("sub/saved.dat is", me)},
      {{"sub/saved2.dat"}, save("sub/saved2.dat"), {"ds.dat"}, heldBy("ds.dat is", me)},
      {{"sub/moved.log"},
       [] { return unlink("sub/moved.log") == 0 ? symlink("../other.log", "sub/moved.log") : -1; },
       {"sub/moved.log"}, heldBy("sub/moved.log is", me)},
      {{"ds.dat"}, nullptr, {"sub/loop.log"},
       "couldn't lock sub/loop.log: Too many levels of symbolic links"},
      {{"ds.dat"}, nullptr, {"sub/gone.log"},
       "couldn't lock sub/gone.log: sub/../gone/ds.log.lock: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first[0] + " then " + c.second[0]);
    holmd::DataFilesLock first;
    ASSERT_EQ(refusal(first, c.first), "");
    if (c.change) {
      ASSERT_EQ(c.change(), 0);
    }
    holmd::DataFilesLock second;
    EXPECT_EQ(refusal(second, c.second), c.refused);
    holmd::DataFilesLock third;
    EXPECT_EQ(refusal(third, {"other.dat"}), "") << "a refusal keeps nothing";
  }
  EXPECT_FALSE(exists("logs/.lock"));
  EXPECT_FALSE(exists("new.log")) << "a link's target is never made";
}

// A child process that holds a lock on files of the test's folder until
// this object ends (killing it). With `readOnlyFolder` it runs without
// root's rights and the folder is read-only to it while it takes the lock,
// writable again once it holds it.
class HoldingChild {
 public:
  HoldingChild(const std::vector<std::string>& names, bool readOnlyFolder) {
    int report[2];
    if (pipe(report) != 0) return;
    if (readOnlyFolder && chmod(".", 0555) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      if (readOnlyFolder && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
      holmd::DataFilesLock lock;
      const std::string text = ::refusal(lock, names) + "\n";
      if (write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        _exit(11);
      }
      pause();
      _exit(0);
    }
    close(report[1]);
    char byte = 0;
    while (pid_ > 0 && read(report[0], &byte, 1) == 1 && byte != '\n') refusal_ += byte;
    reported_ = byte == '\n';
    close(report[0]);
    if (readOnlyFolder) chmod(".", 0700);
  }
  ~HoldingChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  pid_t pid() const { return pid_; }
  // True once the child took its lock.
  bool holds() const { return pid_ > 0 && reported_ && refusal_.empty(); }
  const std::string& refusal() const { return refusal_; }

 private:
  pid_t pid_ = -1;
  bool reported_ = false;
  std::string refusal_;
};

// A daemon that could only lock the folder for a file (or for some of its
// files) keeps out a later one that can make the lock files there, whether
// on the same files or on others beside them; the refusal names the holder.
TEST_F(DataFilesLockTest, FolderHolderKeepsOutAWritableHolder) {
  struct Case {
    const char* lockFileMadeBefore;  // "" : none
    std::vector<std::string> holder;
    std::vector<std::string> later;
    std::string refused;  // the holder's pid follows
  };
  const Case cases[] = {
      {"", {"ds.dat", "ds.log"}, {"ds.dat", "ds.log"}, "ds.dat and ds.log are"},
      {"", {"ds.dat"}, {"ds.log"}, "ds.log is"},
      // One name by its lock file (the folder then held shared), the next
      // by the folder alone: the folder's hold is made exclusive.
      {"ds.dat.lock", {"ds.dat", "ds.log"}, {"ds.log"}, "ds.log is"},
      {"ds.dat.lock", {"ds.log", "ds.dat"}, {"ds.log"}, "ds.log is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder[0] + " and " + c.later[0] + " " + c.lockFileMadeBefore);
    for (const char* name : {"ds.dat.lock", "ds.log.lock"}) unlink(name);
    if (*c.lockFileMadeBefore != '\0') writeFile(c.lockFileMadeBefore, "");
    HoldingChild holder(c.holder, true);
    ASSERT_TRUE(holder.holds()) << holder.refusal();
    holmd::DataFilesLock later;
    EXPECT_EQ(refusal(later, c.later), heldBy(c.refused, holder.pid()));
  }
}

// Lock files left by an earlier holder that the present one can't write
// (made by root, held now by an unprivileged daemon) still name the earlier
// one: the refusal names the holder the system lists instead.
TEST_F(DataFilesLockTest, RefusalNamesTheHolderNotAnOldPid) {
  for (const char* name : {"ds.dat.lock", "ds.log.lock"}) {
    writeFile(name, "1\n");
    ASSERT_EQ(chmod(name, 0444), 0);
  }
  HoldingChild holder({"ds.dat", "ds.log"}, true);
  ASSERT_TRUE(holder.holds()) << holder.refusal();
  holmd::DataFilesLock later;
  EXPECT_EQ(refusal(later, {"ds.dat", "ds.log"}), heldBy("ds.dat and ds.log are", holder.pid()));
  EXPECT_EQ(readFile("ds.log.lock"), "1\n");
}

}  // namespace
