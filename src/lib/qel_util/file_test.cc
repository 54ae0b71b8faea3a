#include "qel_util/file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test/support/files.h"

namespace qel_util {
namespace {

using qel_test::readFile;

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

TEST_F(FileTest, MoveToCrossesFilesystems) {
  struct stat tmp, shm;
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &tmp) != 0 || tmp.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second filesystem at /dev/shm";
  }
  std::string other = makeTempDir("/dev/shm");
  ASSERT_FALSE(other.empty());
  std::string payload(300000, 'z');
  File file(other + "/source");
  ASSERT_TRUE(file.open(true, false));
  ASSERT_TRUE(file.writeAll(payload.data(), payload.size()));
  file.close();

  ASSERT_TRUE(file.moveTo(dir_ + "/moved"));
  EXPECT_EQ(dir_ + "/moved", file.getTarget());
  EXPECT_EQ(payload, readFile(dir_ + "/moved"));
  EXPECT_FALSE(File(other + "/source").exists());
  EXPECT_FALSE(File(dir_ + "/moved.moving").exists());
  ASSERT_TRUE(qel_test::removeTree(other));
}

}  // namespace
}  // namespace qel_util
