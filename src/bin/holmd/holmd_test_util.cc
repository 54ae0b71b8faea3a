#include "holmd_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Clock.h"
#include "Config.h"
#include "DataMap.h"
#include "test/support/files.h"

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

std::string fs(const std::string& text) {
  std::string bytes = text;
  for (char& c : bytes) {
    if (c == '|') c = '\x1c';
  }
  return bytes;
}

}  // namespace holmd_test
