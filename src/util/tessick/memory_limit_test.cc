// The built program under an address-space limit (prlimit --as): inputs and
// sizes that need more memory than the limit end in a logged failure, never
// in an abort.
//
// Label nosan: the sanitizer runtimes reserve terabytes of address space
// for their shadow memory, so no address-space limit can apply to them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util/tiff_maker.h"
#include "test_util/tool_runner.h"

namespace tessick {
namespace {

using tessick_test::RunResult;

const char kLimit512MiB[] = "--as=536870912";
const char kLimit256MiB[] = "--as=268435456";
const char kLimit128MiB[] = "--as=134217728";

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(std::system(("mkdir -p " + tmp()).c_str()), 0); }

  // Runs the tool under `limit`, and a file size limit against a runaway.
  RunResult run(const std::vector<std::string>& args, const char* limit) {
    return tessick_test::runTessick(args, dir_.path(), {{"QELPERSDIR", dir_.path()}}, {},
                                    {"/usr/bin/prlimit", limit, "--fsize=67108864"});
  }

  std::string tmp() const { return dir_.path() + "/data/volatile/tmp"; }
  std::vector<std::string> temporaries() const { return dir_.list("data/volatile/tmp"); }

  tessick_test::TempDir dir_;
};

// Padding no TIFF file can hold, refused before it is allocated; scaling to
// a width whose working rows don't fit, which runs out of memory inside the
// step. Either way the step fails with its own error text, the cut stays on
// disk as after any failed step, and the failed step leaves no file.
TEST_F(MemoryLimitTest, HugeGeometryFailsItsStep) {
  tessick_test::TiffSpec spec;
  spec.width = 53;
  spec.height = 37;
  ASSERT_TRUE(tessick_test::writeTiff(dir_.file("in.tif"), spec,
                                      tessick_test::patternSamples(53, 37, 3, 2)));
  const struct {
    std::vector<std::string> geometry;
    std::string reason;
    std::string stepError;
  } cases[] = {
      {{"-f", "400000000,37", "-S", "53,37"},
       "An image of 400000000x37 pixels with 3 samples each is too large for a TIFF file (4 GiB "
       "at most). Cannot continue.",
       "Error while adding borders to %s. Cannot continue."},
      {{"-S", "100000000,1", "-f", "100000000,1"},
       "Not enough memory for this step (std::bad_alloc).",
       "Error while scaling %s. Cannot continue."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", "in.tif", "-o", "out.tif"};
    args.insert(args.end(), c.geometry.begin(), c.geometry.end());
    const std::string where = ::testing::PrintToString(c.geometry);
    RunResult r = run(args, kLimit512MiB);
    EXPECT_EQ(r.status, 255) << where << " " << r.err;
    EXPECT_TRUE(r.logged("error", c.reason)) << where << ::testing::PrintToString(r.log);
    std::vector<std::string> temps = temporaries();
    ASSERT_EQ(temps.size(), 1u) << where << ::testing::PrintToString(temps);
    EXPECT_EQ(temps[0].rfind("CUT_", 0), 0u) << where;
    std::string stepError = c.stepError;
    stepError.replace(stepError.find("%s"), 2, tmp() + "/" + temps[0]);
    EXPECT_TRUE(r.logged("error", stepError)) << where << ::testing::PrintToString(r.log);
    EXPECT_FALSE(tessick_test::fileExists(dir_.file("out.tif"))) << where;
    ASSERT_EQ(std::system(("rm -f " + tmp() + "/*").c_str()), 0);
  }
}

// A small Deflate file claiming 300 MB rows, padded with zeros so that the
// file's size can't tell: refused as an input, with nothing of that size
// allocated.
TEST_F(MemoryLimitTest, PaddedInputClaimingHugeRowsIsRefused) {
  ASSERT_TRUE(tessick_test::writePaddedTiffClaimingWidth(dir_.file("good.tif"),
                                                         COMPRESSION_ADOBE_DEFLATE, 100000000u));

  RunResult r = run({"-i", "good.tif", "-o", "out.tif"}, kLimit256MiB);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.logged("error", "Image width (100000000) of good.tif does not match its data. "
                                "Cannot continue."))
      << ::testing::PrintToString(r.log);
  EXPECT_TRUE(r.logged("error", "Invalid input image good.tif"));
  EXPECT_TRUE(temporaries().empty());
}

// A file whose one strip of 1.2 GB rows is a hole: a few kilobytes on disk,
// though its size and its holes (read as zeros) would fill any row. Refused
// as an input without reading the strip, so the run stays small.
TEST_F(MemoryLimitTest, SparseInputClaimingHugeRowsIsRefused) {
  const std::string name = dir_.file("sparse.tif");
  ASSERT_TRUE(tessick_test::writeSparseTiffClaimingWidth(name, 400000000u));
  struct stat status;
  ASSERT_EQ(::stat(name.c_str(), &status), 0);
  ASSERT_EQ(status.st_size, 1200000008);
  if (status.st_blocks * 512 >= status.st_size) GTEST_SKIP() << "no sparse files here";

  RunResult r = run({"-i", "sparse.tif", "-o", "out.tif"}, kLimit256MiB);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.logged("error", "Image width (400000000) of sparse.tif does not match its data. "
                                "Cannot continue."))
      << ::testing::PrintToString(r.log);
  EXPECT_LT(r.maxRssKiB, 64 * 1024);
  EXPECT_TRUE(temporaries().empty());
}

// A good input whose rows alone need more memory than the limit allows:
// what escapes the steps ends the run with status 255 and a critical line.
TEST_F(MemoryLimitTest, AnInputTooLargeForMemoryEndsWithACriticalLine) {
  tessick_test::TiffSpec spec;
  spec.width = 40000000;  // 120 MB rows of one colour: a small Deflate file
  spec.height = 1;
  spec.compression = COMPRESSION_ADOBE_DEFLATE;
  ASSERT_TRUE(tessick_test::writeTiff(dir_.file("wide.tif"), spec,
                                      std::vector<uint8_t>(size_t{120000000}, 7)));
  RunResult r = run({"-i", "wide.tif", "-o", "out.tif"}, kLimit128MiB);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(r.logged("critical", "Not enough memory (std::bad_alloc). Cannot continue."))
      << ::testing::PrintToString(r.log);
  EXPECT_FALSE(tessick_test::fileExists(dir_.file("out.tif")));
}

}  // namespace
}  // namespace tessick
