#include "output_copy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <memory>

#include "test/support/child_process.h"
#include "test/support/fifo_wait.h"
#include "test/support/file_size_limit.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"
#include "test/support/program_copy.h"
#include "qel_util/file.h"
#include "test_util/tiff_maker.h"

namespace tessick {
namespace {

const std::string kOld = "the earlier output";

// Fails every write with a full disk, or every data sync or rename with an
// I/O error, while it lives.
class FailingIo : public qel_util::FileIo {
 public:
  enum Fault { kWrite, kDataSync, kRename };
  explicit FailingIo(Fault fault) : fault_(fault), previous_(install(this)) {}
  ~FailingIo() override { install(previous_); }
  ssize_t write(int fd, const void* data, size_t length) override {
    if (fault_ != kWrite) return FileIo::write(fd, data, length);
    errno = ENOSPC;
    return -1;
  }
  int dataSync(int fd) override {
    if (fault_ != kDataSync) return FileIo::dataSync(fd);
    errno = EIO;
    return -1;
  }
  int rename(const char* from, const char* to) override {
    if (fault_ != kRename) return FileIo::rename(from, to);
    errno = EIO;
    return -1;
  }

 private:
  const Fault fault_;
  qel_util::FileIo* previous_;
};

class OutputCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.file("result.tif");
    qel_test::writeFile(source_, std::string(8192, 'n'));
    ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
  }

  std::string out(const std::string& name = "") const {
    return dir_.file("out") + (name.empty() ? "" : "/" + name);
  }
  bool isLink(const std::string& path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  mode_t mode(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  tessick_test::TempDir dir_;
  std::string source_;
};

// A copy that fails part-way or can't start leaves the output folder as it
// was: the earlier output whole, no partial file beside it.
TEST_F(OutputCopyTest, AFailedCopyKeepsTheEarlierOutput) {
  qel_test::writeFile(out("out.tif"), kOld);
  ASSERT_EQ(::mkdir(out("folder.tif").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(out("fifo.tif").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("loop2.tif", out("loop1.tif").c_str()), 0);
  ASSERT_EQ(::symlink("loop1.tif", out("loop2.tif").c_str()), 0);
  ASSERT_EQ(::symlink("self.tif", out("self.tif").c_str()), 0);
  const struct {
    std::string source;
    std::string destination;
    size_t fileSizeLimit;  // 0: none; below the source's size: the disk fills up
    std::string reason;
    bool syncFails;  // every data sync fails
  } cases[] = {
      {source_, out("out.tif"), 2048, "File too large", false},
      {source_, out("out.tif"), 0, "Input/output error", true},
      {dir_.file("missing.tif"), out("out.tif"), 0, "No such file or directory", false},
      {source_, out("no/such/out.tif"), 0, "No such file or directory", false},
      {source_, out("folder.tif"), 0, "Is a directory", false},
      {source_, out("fifo.tif"), 0, "Not a regular file", false},
      {source_, out("loop1.tif"), 0, "Too many levels of symbolic links", false},
      {source_, out("self.tif"), 0, "Too many levels of symbolic links", false},
  };
  for (const auto& c : cases) {
    bool copied = true;
    std::string reason;
    {
      std::unique_ptr<qel_test::FileSizeLimit> limit;
      if (c.fileSizeLimit != 0) limit = std::make_unique<qel_test::FileSizeLimit>(c.fileSizeLimit);
      std::unique_ptr<FailingIo> io;
      if (c.syncFails) io = std::make_unique<FailingIo>(FailingIo::kDataSync);
      qel_test::returnsWithoutWaiting(
          [&] { copied = copyOutputFile(c.source, c.destination, reason); }, {out("fifo.tif")});
    }
    EXPECT_FALSE(copied) << c.destination;
    EXPECT_EQ(reason, c.reason) << c.destination;
    EXPECT_EQ(qel_test::readFile(out("out.tif")), kOld) << c.destination;
    EXPECT_EQ(dir_.list("out"), (std::vector<std::string>{"fifo.tif", "folder.tif", "loop1.tif",
                                                           "loop2.tif", "out.tif", "self.tif"}))
        << c.destination;
    for (const char* link : {"loop1.tif", "loop2.tif", "self.tif"}) {
      EXPECT_TRUE(isLink(out(link))) << c.destination << " " << link;
    }
  }
}

// The copy replaces an earlier output whole and keeps its permission bits,
// and (run by root) its owner, group and set-id bits; a new output gets
// 0644 less the umask; a link is followed, also to a file that doesn't
// exist yet.
TEST_F(OutputCopyTest, ACopyReplacesTheOutputWhole) {
  const std::string copy = qel_test::readFile(source_);
  const bool root = ::geteuid() == 0;
  qel_test::writeFile(out("old.tif"), kOld);
  ASSERT_EQ(::chmod(out("old.tif").c_str(), 0640), 0);
  qel_test::writeFile(out("owned.tif"), kOld);
  if (root) {
    ASSERT_EQ(::chown(out("owned.tif").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(out("owned.tif").c_str(), 06754), 0);
  qel_test::writeFile(out("target.tif"), kOld);
  ASSERT_EQ(::symlink("target.tif", out("link.tif").c_str()), 0);
  ASSERT_EQ(::symlink("created.tif", out("dangling.tif").c_str()), 0);
  ASSERT_EQ(::symlink(out("absolute.tif").c_str(), out("dangling_absolute.tif").c_str()), 0);
  const mode_t mask = ::umask(022);
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  const struct {
    std::string destination;
    std::string written;  // the file that holds the copy afterwards
    mode_t mode;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {out("new.tif"), out("new.tif"), 0644, me, myGroup},
      {out("old.tif"), out("old.tif"), 0640, me, myGroup},
      {out("owned.tif"), out("owned.tif"), 06754, root ? 65534u : me,
       root ? 65534u : myGroup},
      {out("link.tif"), out("target.tif"), 0644, me, myGroup},
      {out("dangling.tif"), out("created.tif"), 0644, me, myGroup},
      {out("dangling_absolute.tif"), out("absolute.tif"), 0644, me, myGroup},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_TRUE(copyOutputFile(source_, c.destination, reason)) << c.destination << ": " << reason;
    EXPECT_TRUE(qel_test::readFile(c.written) == copy) << c.destination;
    struct stat st;
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0) << c.destination;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.destination;
    EXPECT_EQ(st.st_uid, c.owner) << c.destination;
    EXPECT_EQ(st.st_gid, c.group) << c.destination;
  }
  ::umask(mask);
  for (const char* link : {"link.tif", "dangling.tif", "dangling_absolute.tif"}) {
    EXPECT_TRUE(isLink(out(link))) << link;
  }
  EXPECT_EQ(dir_.list("out"),
            (std::vector<std::string>{"absolute.tif", "created.tif", "dangling.tif",
                                      "dangling_absolute.tif", "link.tif", "new.tif", "old.tif",
                                      "owned.tif", "target.tif"}));
}

// A staged file is whole beside its name, with the permission bits of the
// file it will replace, and leaves that file as it was until it is placed;
// placed, it replaces it whole (through a link too). One that can't be
// written (a full disk, a failed sync, a folder at its name) or placed (a
// failed rename) leaves the earlier file as it was and nothing beside it.
TEST_F(OutputCopyTest, AStagedFileReachesItsNameWholeOrNotAtAll) {
  const std::string text = "rainScore = 16\nrainDensity = 1000\n";
  ASSERT_EQ(::mkdir(out("folder.stats").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target.stats", out("link.stats").c_str()), 0);
  const struct {
    std::string destination;
    std::string written;  // the file that holds the text afterwards
    int fault;            // FailingIo's, or -1 for none
    const char* reason;   // null: staged and placed
  } cases[] = {
      {out("out.stats"), out("out.stats"), -1, nullptr},
      {out("link.stats"), out("target.stats"), -1, nullptr},
      {out("out.stats"), out("out.stats"), FailingIo::kWrite, "No space left on device"},
      {out("out.stats"), out("out.stats"), FailingIo::kDataSync, "Input/output error"},
      {out("out.stats"), out("out.stats"), FailingIo::kRename, "Input/output error"},
      {out("folder.stats"), out("folder.stats"), -1, "Is a directory"},
      {out("no/such/out.stats"), out("no/such/out.stats"), -1, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string& where = c.destination;
    qel_test::writeFile(out("out.stats"), kOld);
    qel_test::writeFile(out("target.stats"), kOld);
    ASSERT_EQ(::chmod(out("out.stats").c_str(), 0640), 0);
    const std::vector<std::string> before = dir_.list("out");
    std::string reason;
    bool ok = false;
    {
      std::unique_ptr<FailingIo> io;
      if (c.fault >= 0) io = std::make_unique<FailingIo>(static_cast<FailingIo::Fault>(c.fault));
      StagedFile file;
      ok = file.stage(c.destination, text, reason);
      if (ok) {
        // Beside its name, whole, until it is placed.
        EXPECT_EQ(file.target(), c.written) << where;
        EXPECT_EQ(file.newFile().rfind(c.written + ".moving.", 0), 0u) << where;
        EXPECT_EQ(qel_test::readFile(file.newFile()), text) << where;
        EXPECT_EQ(mode(file.newFile()), mode(c.written)) << where;
        EXPECT_EQ(qel_test::readFile(c.written), kOld) << where;
        EXPECT_EQ(dir_.list("out").size(), before.size() + 1) << where;
        ok = file.place(reason);
      }
    }
    EXPECT_EQ(ok, c.reason == nullptr) << where;
    EXPECT_EQ(reason, c.reason != nullptr ? c.reason : "") << where;
    if (c.reason == nullptr) {
      EXPECT_EQ(qel_test::readFile(c.written), text) << where;
    } else {
      EXPECT_EQ(qel_test::readFile(out("out.stats")), kOld) << where;
    }
    EXPECT_EQ(dir_.list("out"), before) << where;
    EXPECT_TRUE(isLink(out("link.stats"))) << where;
  }
  // A file staged and never placed is removed with its object.
  {
    StagedFile file;
    std::string reason;
    ASSERT_TRUE(file.stage(out("out.stats"), text, reason)) << reason;
  }
  EXPECT_EQ(qel_test::readFile(out("out.stats")), kOld);
  EXPECT_EQ(dir_.list("out"), (std::vector<std::string>{"folder.stats", "link.stats",
                                                         "out.stats", "target.stats"}));
}

// An output in a folder that won't take a new file is written in place,
// after one warning; a full disk or a failed data sync then fails the copy
// with its reason. Run as nobody, for whom the folder's permissions count.
TEST_F(OutputCopyTest, AnOutputInALockedFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string copy = qel_test::readFile(source_);
  const std::string path = out("out.tif");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(source_.c_str(), 0644), 0);
  if (!qel_test::canAccessAs(source_, 65534, 65534, R_OK)) {
    GTEST_SKIP() << "user 65534 can't reach the temporary folder " << dir_.path() << " ($TMPDIR)";
  }
  const std::string warning = "Can't replace " + path + " through its folder (Permission denied); "
                              "writing into the file itself: a failure now leaves it damaged.";
  const struct {
    const char* fault;
    std::unique_ptr<FailingIo> (*make)();
    const char* reason;  // null: the copy succeeds
    bool written;  // the copy is in the file afterwards (else it is empty)
  } cases[] = {
      {"none", [] { return std::unique_ptr<FailingIo>(); }, nullptr, true},
      {"full disk", [] { return std::make_unique<FailingIo>(FailingIo::kWrite); },
       "No space left on device", false},
      {"failed data sync", [] { return std::make_unique<FailingIo>(FailingIo::kDataSync); },
       "Input/output error", true},
  };
  for (const auto& c : cases) {
    qel_test::writeFile(path, kOld);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(out().c_str(), 0555), 0);
    const int status = qel_test::runAsNobody([&] {
      qel_test::LogCapture log;
      const std::unique_ptr<FailingIo> io = c.make();
      std::string reason;
      const bool copied = copyOutputFile(source_, path, reason);
      if (copied != (c.reason == nullptr)) return 11;
      if (c.reason != nullptr && reason != c.reason) return 12;
      if (log.lines().size() != 1 || !log.contains(qel_util::Severity::kWarning, warning)) return 13;
      return 0;
    });
    ASSERT_EQ(::chmod(out().c_str(), 0755), 0);
    EXPECT_EQ(status, 0) << c.fault;
    EXPECT_TRUE(qel_test::readFile(path) == (c.written ? copy : "")) << c.fault;
    EXPECT_EQ(dir_.list("out"), std::vector<std::string>{"out.tif"}) << c.fault;
  }
}

// Statistics in a folder that won't take a new file: stage() holds the
// file itself, untouched until place() writes into it after one warning.
// Run as nobody, for whom the folder's permissions count.
TEST_F(OutputCopyTest, AStagedFileInALockedFolderIsWrittenInPlaceWhenPlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string path = out("out.stats");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  qel_test::writeFile(path, kOld);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  if (!qel_test::canAccessAs(path, 65534, 65534, W_OK)) {
    GTEST_SKIP() << "user 65534 can't reach the temporary folder " << dir_.path() << " ($TMPDIR)";
  }
  ASSERT_EQ(::chmod(out().c_str(), 0555), 0);
  const int status = qel_test::runAsNobody([&] {
    qel_test::LogCapture log;
    StagedFile file;
    std::string reason;
    if (!file.stage(path, "new statistics\n", reason) || !file.newFile().empty()) return 11;
    if (qel_test::readFile(path) != kOld || !log.lines().empty()) return 12;
    if (!file.place(reason)) return 13;
    const std::string warning = "Can't replace " + path + " through its folder (Permission "
                                "denied); writing into the file itself: a failure now leaves it "
                                "damaged.";
    if (log.lines().size() != 1 || !log.contains(qel_util::Severity::kWarning, warning)) return 14;
    return 0;
  });
  ASSERT_EQ(::chmod(out().c_str(), 0755), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qel_test::readFile(path), "new statistics\n");
  EXPECT_EQ(dir_.list("out"), std::vector<std::string>{"out.stats"});
}

}  // namespace
}  // namespace tessick
