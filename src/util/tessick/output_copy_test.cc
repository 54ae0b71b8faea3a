#include "output_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "test/support/file_size_limit.h"
#include "test/support/files.h"
#include "test_util/tiff_maker.h"

namespace tessick {
namespace {

const std::string kOld = "the earlier output";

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
  const struct {
    std::string source;
    std::string destination;
    size_t fileSizeLimit;  // 0: none; below the source's size: the disk fills up
    std::string reason;
  } cases[] = {
      {source_, out("out.tif"), 2048, "File too large"},
      {dir_.file("missing.tif"), out("out.tif"), 0, "No such file or directory"},
      {source_, out("no/such/out.tif"), 0, "No such file or directory"},
      {source_, out("folder.tif"), 0, "Is a directory"},
      {source_, out("fifo.tif"), 0, "Not a regular file"},
  };
  for (const auto& c : cases) {
    bool copied = true;
    std::string reason;
    {
      std::unique_ptr<qel_test::FileSizeLimit> limit;
      if (c.fileSizeLimit != 0) limit = std::make_unique<qel_test::FileSizeLimit>(c.fileSizeLimit);
      copied = copyOutputFile(c.source, c.destination, reason);
    }
    EXPECT_FALSE(copied) << c.destination;
    EXPECT_EQ(reason, c.reason) << c.destination;
    EXPECT_EQ(qel_test::readFile(out("out.tif")), kOld) << c.destination;
    EXPECT_EQ(dir_.list("out"), (std::vector<std::string>{"fifo.tif", "folder.tif", "out.tif"}))
        << c.destination;
  }
}

// The copy replaces an earlier output whole and keeps its permission bits;
// a new output gets 0644 less the umask; a link is followed.
TEST_F(OutputCopyTest, ACopyReplacesTheOutputWhole) {
  const std::string copy = qel_test::readFile(source_);
  qel_test::writeFile(out("old.tif"), kOld);
  ASSERT_EQ(::chmod(out("old.tif").c_str(), 0640), 0);
  qel_test::writeFile(out("target.tif"), kOld);
  ASSERT_EQ(::symlink("target.tif", out("link.tif").c_str()), 0);
  const mode_t mask = ::umask(022);
  const struct {
    std::string destination;
    std::string written;  // the file that holds the copy afterwards
    mode_t mode;
  } cases[] = {
      {out("new.tif"), out("new.tif"), 0644},
      {out("old.tif"), out("old.tif"), 0640},
      {out("link.tif"), out("target.tif"), 0644},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_TRUE(copyOutputFile(source_, c.destination, reason)) << c.destination << ": " << reason;
    EXPECT_TRUE(qel_test::readFile(c.written) == copy) << c.destination;
    EXPECT_EQ(mode(c.written), c.mode) << c.destination;
  }
  ::umask(mask);
  struct stat link;
  ASSERT_EQ(::lstat(out("link.tif").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(dir_.list("out"),
            (std::vector<std::string>{"link.tif", "new.tif", "old.tif", "target.tif"}));
}

}  // namespace
}  // namespace tessick
