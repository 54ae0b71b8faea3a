// A grid with more tiles than the open-file limit allows, run through the
// built program under prlimit.
//
// Label nosan: the sanitizer runtimes need descriptors of their own (UBSan
// checks memory through a pipe), so at a limit of 30 they report false
// errors and end the program before it can log.
#include <gtest/gtest.h>

#include <fstream>

#include "test_util/tiff_maker.h"
#include "test_util/tool_runner.h"

namespace tessick {
namespace {

TEST(GridFileLimit, RaisedToTheHardLimitOrAClearError) {
  tessick_test::TempDir dir;
  ASSERT_EQ(std::system(("mkdir -p " + dir.path() + "/data/volatile/tmp").c_str()), 0);
  tessick_test::TiffSpec spec;
  spec.width = 4;
  spec.height = 3;
  std::string text = "60\n6\n";
  for (int i = 0; i < 60; ++i) {
    std::string name = dir.file("t" + std::to_string(i) + ".tif");
    ASSERT_TRUE(tessick_test::writeTiff(name, spec, tessick_test::patternSamples(4, 3, 3, i)));
    text += name + "\n";
  }
  std::ofstream(dir.file("grid.bfg")) << text;
  const std::map<std::string, std::string> env = {{"QELPERSDIR", dir.path()}};

  // More tiles than the soft limit: the tool raises it up to the hard limit.
  tessick_test::RunResult r = tessick_test::runTessick(
      {"-i", "grid.bfg", "-o", "raised.tif"}, dir.path(), env, {},
      {"/usr/bin/prlimit", "--nofile=30:4096"});
  EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  tessick_test::TiffContents out;
  ASSERT_TRUE(tessick_test::readTiff(dir.file("raised.tif"), out));
  EXPECT_EQ(out.width, 24u);

  // Beyond the hard limit: a clear error, and the input can't be opened.
  r = tessick_test::runTessick({"-i", "grid.bfg", "-o", "limited.tif"}, dir.path(), env, {},
                               {"/usr/bin/prlimit", "--nofile=30:30"});
  EXPECT_EQ(r.status, 1);
  bool clear = false;
  for (const std::string& line : r.log) {
    clear = clear || line.find("raise the open-file limit") != std::string::npos;
  }
  EXPECT_TRUE(clear) << ::testing::PrintToString(r.log);
  EXPECT_TRUE(r.logged("error", "Invalid BFG File. Invalid Grid File."));
}

}  // namespace
}  // namespace tessick
