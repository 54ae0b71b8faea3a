#include "src/bin/ferrind/TmpDirClaim.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qel_util/file.h"
#include "test/support/child_process.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"

namespace ferrind {
namespace {

using qel_test::listDir;
using qel_util::Severity;

// Claims in one process stand for ferrinds: their locks conflict as those
// of separate processes do.
class TmpDirClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qel_test::makeTempDir("ferrind_claim");
    ASSERT_FALSE(root_.empty());
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(0, mkdir(tmp_.c_str(), 0755));
  }
  void TearDown() override { qel_test::removeTree(root_); }

  // A temporary file as a transfer names it: a leftover, or a live one of
  // a running ferrind.
  std::string plant(const std::string& name) {
    qel_test::writeFile(tmp_ + "/" + name, "x");
    return tmp_ + "/" + name;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.first == Severity::kWarning) out.push_back(line.second);
    }
    return out;
  }

  std::string root_, tmp_;
  qel_test::LogCapture log_;
};

// Only a ferrind alone on its folder sweeps it; one that finds another
// running there warns once and leaves every file alone, also once the
// first is gone while others still run.
TEST_F(TmpDirClaimTest, OnlyAClaimAloneOnTheFolderSweepsIt) {
  const std::string inUse =
      "temporary folder " + tmp_ + " is in use by another ferrind: leftover temporary files not removed";
  plant("old.bin.tmpA1");
  auto first = std::make_unique<TmpDirClaim>(tmp_);
  EXPECT_TRUE(log_.contains(Severity::kInfo, "removed leftover temporary file " + tmp_ + "/old.bin.tmpA1"));
  EXPECT_TRUE(listDir(tmp_).empty());

  plant("live.bin.tmpB2");  // the first one's transfer
  log_.clear();
  auto second = std::make_unique<TmpDirClaim>(tmp_);
  EXPECT_EQ(std::vector<std::string>{inUse}, warnings());
  EXPECT_EQ(1u, log_.lines().size());

  first.reset();
  log_.clear();
  auto third = std::make_unique<TmpDirClaim>(tmp_);  // the second still runs
  EXPECT_EQ(std::vector<std::string>{inUse}, warnings());
  EXPECT_EQ(std::vector<std::string>{"live.bin.tmpB2"}, listDir(tmp_));

  second.reset();
  third.reset();
  log_.clear();
  TmpDirClaim last(tmp_);
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(log_.contains(Severity::kInfo, "removed leftover temporary file " + tmp_ + "/live.bin.tmpB2"));
  EXPECT_TRUE(listDir(tmp_).empty());
}

// Programs that received code starts (a shell's `cmd &`, say) do not
// inherit the lock: one that outlives its ferrind does not keep the next
// ferrind from sweeping.
TEST_F(TmpDirClaimTest, AProgramStartedWhileTheClaimLivedDoesNotHoldTheFolder) {
  auto first = std::make_unique<TmpDirClaim>(tmp_);
  qel_test::ChildProcess program;
  ASSERT_TRUE(program.start({"sleep", "600"}));
  first.reset();
  plant("left.bin.tmpC3");
  log_.clear();
  TmpDirClaim next(tmp_, 50);
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
  EXPECT_TRUE(listDir(tmp_).empty());
  EXPECT_TRUE(program.running());
}

// Where the folder can't be locked nothing is removed, with one warning
// that says why; a shared (sticky) folder is not locked and only listed,
// as before.
TEST_F(TmpDirClaimTest, FoldersThatCantBeLockedAreNotSwept) {
  const std::string missing = root_ + "/missing";
  const std::string notAFolder = root_ + "/file";
  qel_test::writeFile(notAFolder, "");
  const std::string shared = root_ + "/shared";
  ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  qel_test::writeFile(shared + "/s.tmpab", "x");
  const std::string notSwept = "; leftover temporary files not removed";
  // An exclusive lock on `folder` held by another lock object.
  auto heldExclusively = [](const std::string& folder) {
    return [folder] {
      auto lock = std::make_unique<qel_util::FolderLock>();
      EXPECT_TRUE(lock->open(folder) && lock->tryLock(true));
      return lock;
    };
  };
  const struct {
    const char* what;
    std::string folder;
    std::function<std::unique_ptr<qel_util::FolderLock>()> holder;  // another process's lock
    std::vector<std::string> warnings;
  } cases[] = {
      {"missing folder", missing, nullptr,
       {"can't lock temporary folder " + missing + ": No such file or directory" + notSwept}},
      {"not a folder", notAFolder, nullptr,
       {"can't lock temporary folder " + notAFolder + ": Not a directory" + notSwept}},
      {"held exclusively by another process", tmp_,
       heldExclusively(tmp_),
       {"can't lock temporary folder " + tmp_ + ": another process holds it" + notSwept}},
      {"shared folder held by another process", shared,
       heldExclusively(shared),
       {"leftover temporary file " + shared + "/s.tmpab kept: the folder is shared"}},
  };
  plant("t.tmpab");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<qel_util::FolderLock> other = c.holder ? c.holder() : nullptr;
    log_.clear();
    TmpDirClaim claim(c.folder, 50);
    EXPECT_EQ(c.warnings, warnings());
    EXPECT_EQ(c.warnings.size(), log_.lines().size());
    EXPECT_EQ(std::vector<std::string>{"t.tmpab"}, listDir(tmp_));
    EXPECT_EQ(std::vector<std::string>{"s.tmpab"}, listDir(shared));
  }
}

}  // namespace
}  // namespace ferrind
