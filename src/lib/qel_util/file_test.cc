#include "qel_util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/child_process.h"
#include "test/support/fifo_wait.h"
#include "test/support/file_size_limit.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace qel_util {
namespace {

using qel_test::listDir;
using qel_test::readFile;
using qel_test::writeFile;

std::string makeTempDir(const char* base) {
  std::string pattern = std::string(base) + "/qel_file_test.XXXXXX";
  char* dir = mkdtemp(&pattern[0]);
  return dir != nullptr ? dir : "";
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("/tmp");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { ASSERT_TRUE(qel_test::removeTree(dir_)); }
  std::string dir_;
};

TEST_F(FileTest, WriteTruncatesAndAppendAdds) {
  File file(dir_ + "/a");
  EXPECT_FALSE(file.exists());
  ASSERT_TRUE(file.open(true, false));
  size_t written = 0;
  ASSERT_TRUE(file.write("hello", 5, written));
  EXPECT_EQ(5u, written);
  ASSERT_TRUE(file.close());
  EXPECT_EQ(5, file.size());

  ASSERT_TRUE(file.open(true, true));
  ASSERT_TRUE(file.writeAll(std::string(" world\0!", 8).data(), 8));
  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.close());
  EXPECT_EQ(std::string("hello world\0!", 13), readFile(dir_ + "/a"));

  ASSERT_TRUE(file.open(true, false));  // truncates
  ASSERT_TRUE(file.close());
  EXPECT_EQ(0, file.size());
}

TEST_F(FileTest, ExclusiveOpenRefusesAnExistingNameOrALink) {
  File existing(dir_ + "/taken");
  ASSERT_TRUE(existing.open(true, false));
  existing.close();
  EXPECT_FALSE(File(dir_ + "/taken").openExclusive());

  ASSERT_EQ(0, symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/link").c_str()));
  EXPECT_FALSE(File(dir_ + "/link").openExclusive());
  EXPECT_FALSE(File(dir_ + "/elsewhere").exists());
}

// Every kind of file at a name, and what the two regular-only opens make of
// it: none of them may wait on a FIFO, follow a link for appending or take
// anything but a regular file.
TEST_F(FileTest, RegularOnlyOpensRefuseEverythingElseWithoutWaiting) {
  writeFile(dir_ + "/regular", "data");
  ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir_ + "/folder").c_str(), 0700));
  ASSERT_EQ(0, symlink((dir_ + "/regular").c_str(), (dir_ + "/link").c_str()));
  const struct {
    std::string path;
    int readErrno;  // 0: opened
    bool readNotRegular;
    int appendErrno;  // 0: opened
    bool appendNotRegular;
  } cases[] = {
      {dir_ + "/regular", 0, false, 0, false},
      {dir_ + "/link", 0, false, ELOOP, false},
      {dir_ + "/fifo", EINVAL, true, ENXIO, true},
      {"/dev/null", EINVAL, true, EINVAL, true},
      {dir_ + "/folder", EISDIR, true, EISDIR, false},
      {dir_ + "/missing/x", ENOENT, false, ENOENT, false},
  };
  for (const auto& c : cases) {
    const struct {
      const char* name;
      int (*open)(const std::string&, bool*);
      int errnoWanted;
      bool notRegularWanted;
    } opens[] = {{"reading", openRegularForReading, c.readErrno, c.readNotRegular},
                 {"appending", openRegularForAppend, c.appendErrno, c.appendNotRegular}};
    for (const auto& o : opens) {
      SCOPED_TRACE(c.path + " for " + o.name);
      bool notRegular = true;
      int fd = -1, error = 0;
      qel_test::returnsWithoutWaiting(
          [&] {
            errno = 0;
            fd = o.open(c.path, &notRegular);
            error = errno;
          },
          {dir_ + "/fifo"});
      EXPECT_EQ(o.errnoWanted, fd < 0 ? error : 0);
      EXPECT_EQ(o.notRegularWanted, notRegular);
      if (fd >= 0) close(fd);
    }
  }
  EXPECT_EQ("data", readFile(dir_ + "/regular"));
}

// A thread that opens a FIFO for writing, an open that waits until someone
// opens it for reading. The destructor lets a waiting open go on.
class WaitingFifoWriter {
 public:
  explicit WaitingFifoWriter(const std::string& fifo)
      : fifo_(fifo), thread_([this] {
          tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          fd_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
          opened_ = true;
        }) {}
  ~WaitingFifoWriter() {
    int reader = opened_ ? -1 : open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (reader >= 0) close(reader);
    if (fd_ >= 0) close(fd_);
  }

  // True while the thread waits inside its open (the system call it is
  // blocked in, as /proc shows it).
  bool waitingInOpen() const {
    if (tid_ == 0 || opened_) return false;
    std::string call = readFile("/proc/self/task/" + std::to_string(tid_) + "/syscall");
    return call.compare(0, call.find(' '), std::to_string(SYS_openat)) == 0;
  }

 private:
  const std::string fifo_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> opened_{false};
  int fd_ = -1;
  std::thread thread_;
};

// The open for reading looks before it opens: opening a FIFO, even to
// refuse it at once, would let a writer waiting there go on (to a FIFO
// without a reader).
TEST_F(FileTest, ReadingRefusesAFifoWithoutOpeningIt) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  WaitingFifoWriter writer(fifo);
  ASSERT_TRUE(qel_test::waitFor([&] { return writer.waitingInOpen(); }));
  bool notRegular = false;
  int fd = -1, error = 0;
  qel_test::returnsWithoutWaiting(
      [&] {
        fd = openRegularForReading(fifo, &notRegular);
        error = errno;
      },
      {fifo});
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(EINVAL, error);
  EXPECT_TRUE(notRegular);
  EXPECT_TRUE(writer.waitingInOpen()) << "the refusal let the writer go on";
  if (fd >= 0) close(fd);
}

TEST_F(FileTest, RenameMovesTheTarget) {
  File file(dir_ + "/from");
  ASSERT_TRUE(file.open(true, false));
  ASSERT_TRUE(file.writeAll("x", 1));
  file.close();
  ASSERT_TRUE(file.rename(dir_ + "/to"));
  EXPECT_EQ(dir_ + "/to", file.getTarget());
  EXPECT_FALSE(File(dir_ + "/from").exists());
  EXPECT_EQ("x", readFile(dir_ + "/to"));
  EXPECT_FALSE(File(dir_ + "/missing").rename(dir_ + "/other"));
  EXPECT_FALSE(File(dir_ + "/missing").remove());
}

// Moves between /tmp and /dev/shm, which are different filesystems here.
class CrossFilesystemTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    struct stat tmp, shm;
    if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &tmp) != 0 ||
        tmp.st_dev == shm.st_dev) {
      GTEST_SKIP() << "no second filesystem at /dev/shm";
    }
    other_ = makeTempDir("/dev/shm");
    ASSERT_FALSE(other_.empty());
  }
  void TearDown() override {
    ASSERT_TRUE(qel_test::removeTree(other_));
    FileTest::TearDown();
  }
  // A new file in the other filesystem holding `bytes`.
  std::string source(const std::string& name, const std::string& bytes) {
    std::string path = other_ + "/" + name;
    writeFile(path, bytes);
    return path;
  }
  std::string other_;
};

TEST_F(CrossFilesystemTest, MoveToCopiesAndRemovesTheSource) {
  std::string payload(300000, 'z');
  File file(source("source", payload));
  ASSERT_TRUE(file.moveTo(dir_ + "/moved"));
  EXPECT_EQ(dir_ + "/moved", file.getTarget());
  EXPECT_EQ(payload, readFile(dir_ + "/moved"));
  EXPECT_FALSE(File(other_ + "/source").exists());
  EXPECT_EQ(std::vector<std::string>{"moved"}, listDir(dir_));
}

TEST_F(CrossFilesystemTest, MoveLeavesPlantedFilesAndLinksAlone) {
  // Names the intermediate copy once had: an unrelated file, and a link to a
  // file the mover must not write through.
  writeFile(dir_ + "/a.moving", "unrelated");
  writeFile(dir_ + "/victim", "victim");
  ASSERT_EQ(0, symlink((dir_ + "/victim").c_str(), (dir_ + "/b.moving").c_str()));

  ASSERT_TRUE(File(source("a", "payload a")).moveTo(dir_ + "/a"));
  ASSERT_TRUE(File(source("b", "payload b")).moveTo(dir_ + "/b"));
  EXPECT_EQ("payload a", readFile(dir_ + "/a"));
  EXPECT_EQ("payload b", readFile(dir_ + "/b"));
  EXPECT_EQ("unrelated", readFile(dir_ + "/a.moving"));
  EXPECT_EQ("victim", readFile(dir_ + "/victim"));
  struct stat st;
  ASSERT_EQ(0, lstat((dir_ + "/b.moving").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::vector<std::string> names = listDir(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"a", "a.moving", "b", "b.moving", "victim"}), names);
}

TEST_F(CrossFilesystemTest, FailedMoveLeavesNothingBehind) {
  // A folder opens for reading but can't be read: the copy fails midway.
  ASSERT_EQ(0, mkdir((other_ + "/folder").c_str(), 0755));
  writeFile(dir_ + "/dest", "kept");
  File file(other_ + "/folder");
  EXPECT_FALSE(file.moveTo(dir_ + "/dest"));
  EXPECT_EQ(other_ + "/folder", file.getTarget());
  EXPECT_TRUE(File(other_ + "/folder").exists());
  EXPECT_EQ("kept", readFile(dir_ + "/dest"));
  EXPECT_EQ(std::vector<std::string>{"dest"}, listDir(dir_));
}

// Notes, for every rename while it is installed, the destination and
// whether the renamed file's data had been synced by then.
class SyncWatch : public FileIo {
 public:
  SyncWatch() : previous_(FileIo::install(this)) {}
  ~SyncWatch() override { FileIo::install(previous_); }

  int dataSync(int fd) override {
    struct stat st;
    if (fstat(fd, &st) == 0) synced_.insert({st.st_dev, st.st_ino});
    return FileIo::dataSync(fd);
  }
  int rename(const char* from, const char* to) override {
    struct stat st;
    bool synced = lstat(from, &st) == 0 && synced_.count({st.st_dev, st.st_ino}) > 0;
    renames.push_back({to, synced});
    return FileIo::rename(from, to);
  }

  std::vector<std::pair<std::string, bool>> renames;

 private:
  FileIo* previous_;
  std::set<std::pair<dev_t, ino_t>> synced_;
};

TEST_F(CrossFilesystemTest, CopyIsSyncedBeforeItIsRenamedIntoPlace) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moveTo" : "copyTo");
    const std::string dest = dir_ + (move ? "/moved" : "/copied");
    SyncWatch watch;
    File file(source("source", "payload"));
    ASSERT_TRUE(move ? file.moveTo(dest) : file.copyTo(dest));
    ASSERT_FALSE(watch.renames.empty());
    EXPECT_EQ(watch.renames.back(), std::make_pair(dest, true));
    EXPECT_EQ("payload", readFile(dest));
  }
}

// Fails every data sync with an I/O error while it lives.
class FailingDataSync : public FileIo {
 public:
  FailingDataSync() : previous_(FileIo::install(this)) {}
  ~FailingDataSync() override { FileIo::install(previous_); }
  int dataSync(int) override {
    errno = EIO;
    return -1;
  }

 private:
  FileIo* previous_;
};

// A write that fails midway (the file size limit stands in for a full disk)
// or a data sync that fails fails the copy before anything is replaced or
// removed.
TEST_F(CrossFilesystemTest, FailedWriteOrSyncLeavesDestinationAndSourceAsTheyWere) {
  const std::string payload(200000, 'p');
  for (bool syncFails : {false, true}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(move ? "moveTo" : "copyTo") +
                   (syncFails ? ", data sync fails" : ", disk full"));
      const std::string from = source("source", payload);
      writeFile(dir_ + "/dest", "old");
      {
        std::unique_ptr<qel_test::FileSizeLimit> limit;
        std::unique_ptr<FailingDataSync> failingSync;
        if (syncFails) {
          failingSync.reset(new FailingDataSync);
        } else {
          limit.reset(new qel_test::FileSizeLimit(65536));
          ASSERT_TRUE(limit->ok());
        }
        File file(from);
        errno = 0;
        EXPECT_FALSE(move ? file.moveTo(dir_ + "/dest") : file.copyTo(dir_ + "/dest"));
        EXPECT_EQ(syncFails ? EIO : EFBIG, errno);
        EXPECT_EQ(from, file.getTarget());
      }
      EXPECT_EQ("old", readFile(dir_ + "/dest"));
      EXPECT_TRUE(payload == readFile(from));
      EXPECT_EQ(std::vector<std::string>{"dest"}, listDir(dir_));
    }
  }
}

TEST_F(CrossFilesystemTest, SourceThatCantBeRemovedIsLoggedAndTheMoveHolds) {
  // The source's folder is read-only to the mover (a process without root's
  // rights when the test runs as root); the destination's folder is open.
  std::string from = other_ + "/locked";
  ASSERT_EQ(0, mkdir(from.c_str(), 0755));
  writeFile(from + "/source", "payload");
  ASSERT_EQ(0, chmod(from.c_str(), 0555));
  ASSERT_EQ(0, chmod(other_.c_str(), 0755));
  ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  const int status = qel_test::runAsNobody([&] {
    qel_test::LogCapture log;
    File file(from + "/source");
    if (!file.moveTo(dir_ + "/moved")) return 11;
    if (file.getTarget() != dir_ + "/moved") return 12;
    if (!log.mentions("moved " + from + "/source to " + dir_ + "/moved but can't remove the "
                      "original: Permission denied")) {
      return 13;
    }
    return 0;
  });
  chmod(from.c_str(), 0755);
  EXPECT_EQ(0, status);
  EXPECT_EQ("payload", readFile(dir_ + "/moved"));
  EXPECT_EQ("payload", readFile(from + "/source"));
}

TEST_F(FileTest, CopyToRefusesTheFileItself) {
  std::string path = dir_ + "/a";
  writeFile(path, "contents");
  ASSERT_EQ(0, symlink(path.c_str(), (dir_ + "/link").c_str()));
  ASSERT_EQ(0, link(path.c_str(), (dir_ + "/hard").c_str()));
  const std::string spellings[] = {path, dir_ + "/./a", dir_ + "//a", dir_ + "/link",
                                   dir_ + "/hard"};
  for (const std::string& other : spellings) {
    EXPECT_FALSE(File(path).copyTo(other)) << other;
    EXPECT_FALSE(File(other).copyTo(path)) << other;
    EXPECT_EQ("contents", readFile(path)) << other;
  }
  ASSERT_TRUE(File(path).copyTo(dir_ + "/copy"));
  EXPECT_EQ("contents", readFile(dir_ + "/copy"));
  writeFile(dir_ + "/longer", "longer old contents");
  ASSERT_TRUE(File(path).copyTo(dir_ + "/longer"));  // an existing file is replaced
  EXPECT_EQ("contents", readFile(dir_ + "/longer"));
}

// Folder locks conflict as flock(2) says, also within one process; the
// lock of a process that is killed goes with it.
TEST_F(FileTest, FolderLockConflictsAndEndsWithItsHoldersProcess) {
  FolderLock none;
  EXPECT_FALSE(none.open(dir_ + "/missing"));
  EXPECT_EQ(ENOENT, errno);
  writeFile(dir_ + "/file", "");
  EXPECT_FALSE(none.open(dir_ + "/file"));
  EXPECT_EQ(ENOTDIR, errno);

  {
    FolderLock later;
    ASSERT_TRUE(later.open(dir_));
    {
      FolderLock first, second;
      ASSERT_TRUE(first.open(dir_));
      ASSERT_TRUE(second.open(dir_));
      EXPECT_TRUE(first.tryLock(false));
      EXPECT_TRUE(second.tryLock(false));  // shared beside shared
      EXPECT_FALSE(later.tryLock(true));
      EXPECT_EQ(EWOULDBLOCK, errno);
    }
    ASSERT_TRUE(later.tryLock(true));  // the two went with their objects
    FolderLock shared;
    ASSERT_TRUE(shared.open(dir_));
    EXPECT_FALSE(shared.tryLock(false));
    EXPECT_EQ(EWOULDBLOCK, errno);
    ASSERT_TRUE(later.tryLock(false));  // exclusive changed to shared
    EXPECT_TRUE(shared.tryLock(false));
  }

  // A child process takes the lock and is killed while it holds it.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const std::string dir = dir_;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FolderLock held;
    const char took = held.open(dir) && held.tryLock(true) ? '1' : '0';
    if (write(fds[1], &took, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  struct pollfd ready = {fds[0], POLLIN, 0};
  char took = 0;
  const bool heard = poll(&ready, 1, qel_test::kPatientMs) == 1 && read(fds[0], &took, 1) == 1;
  close(fds[0]);
  FolderLock after;
  const bool opened = after.open(dir_);
  const bool blocked = opened && !after.tryLock(false);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(heard);
  EXPECT_EQ('1', took);
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(after.tryLock(true));
}

}  // namespace
}  // namespace qel_util
