#include "tessickter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

using qel_util::Severity;

class CutTest : public tessick_test::ProcessorTest {
 protected:
  void TearDown() override {
    delete result_;
    ProcessorTest::TearDown();
  }
  ImageFile* result_ = nullptr;
};

TEST_F(CutTest, MatchesImageMagickCrop) {
  struct Case {
    uint16_t channels;
    const char* codec;
    uint32_t x, y, w, h;
  };
  const Case cases[] = {
      {3, nullptr, 0, 0, 0, 0},  {3, nullptr, 5, 7, 20, 9}, {4, nullptr, 1, 0, 30, 1},
      {4, "lzw", 3, 11, 17, 13}, {3, "packbits", 0, 25, 31, 5}, {4, "zip", 30, 2, 1, 28},
  };
  for (const Case& c : cases) {
    auto in = input(31, 30, c.channels, c.codec);
    ImageFile* image = in.get();
    Tessickter cutter(image, false);
    ImageFile* result = nullptr;
    ASSERT_TRUE(cutter.cut(c.x, c.y, c.w, c.h, result)) << c.x << "," << c.y;
    std::unique_ptr<ImageFile> owned(result);
    uint32_t w = c.w ? c.w : 31 - c.x;
    uint32_t h = c.h ? c.h : 30 - c.y;
    EXPECT_EQ(result->getName().rfind(tmp() + "/CUT_", 0), 0u) << result->getName();
    tessick_test::TiffContents got;
    ASSERT_TRUE(tessick_test::readTiff(result->getName(), got));
    EXPECT_EQ(got.width, w);
    EXPECT_EQ(got.height, h);
    EXPECT_EQ(got.channels, c.channels);

    std::string raw = dir_.file("im.raw");
    std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "+" +
                           std::to_string(c.x) + "+" + std::to_string(30 - (c.y + h));
    ASSERT_EQ(tessick_test::runProgram({"/usr/bin/convert", path_, "-crop", geometry, "+repage",
                                        "-depth", "8",
                                        std::string(c.channels == 4 ? "rgba:" : "rgb:") + raw}),
              0);
    std::string expected = tessick_test::readFile(raw);
    EXPECT_EQ(std::string(got.samples.begin(), got.samples.end()), expected) << geometry;
    in->close();
  }
}

TEST_F(CutTest, RowsFollowTheFileOrder) {
  // A top-row-first image of height 50: lowerLeftY 10, height 20 are file
  // rows 20..39.
  auto in = input(4, 50, 3, "lzw");
  ImageFile* image = in.get();
  Tessickter cutter(image, false);
  ASSERT_TRUE(cutter.cut(0, 10, 4, 20, result_));
  tessick_test::TiffContents got;
  ASSERT_TRUE(tessick_test::readTiff(result_->getName(), got));
  std::vector<uint8_t> expected(samples_.begin() + 20 * 12, samples_.begin() + 40 * 12);
  EXPECT_EQ(got.samples, expected);
}

TEST_F(CutTest, RefusedRectanglesLogTheFirstFailingTest) {
  auto in = input(100, 50, 3);
  ImageFile* image = in.get();
  const struct {
    uint32_t x, y, w, h;
    const char* message;
  } cases[] = {
      {101, 0, 0, 0, "Lower Left X-coordinate (101) is out of range! Image width = 100."},
      {0, 51, 0, 0, "Lower Left Y-coordinate (51) is out of range! Image height = 50."},
      {0, 0, 101, 5, "Cut Width is out of range! Cut width (101) > image width (100)."},
      {0, 0, 5, 51, "Cut Height is out of range! Cut height (51) > image height (50)."},
      {60, 0, 50, 5,
       "Lower Left X-coordinate (60) + cutWidth (50) > original image width (100)."},
      {0, 40, 5, 20,
       "Lower Left Y-coordinate (40) + cutHeight (20) > original image height (50)."},
      {0, 0, 4294967295u, 5,
       "Cut Width is out of range! Cut width (4294967295) > image width (100)."},
      {100, 0, 0, 0, "Cut size (0 x 50) is empty. Cannot cut an empty rectangle."},
      {0, 50, 0, 0, "Cut size (100 x 0) is empty. Cannot cut an empty rectangle."},
  };
  for (const auto& c : cases) {
    qel_test::LogCapture log;
    Tessickter cutter(image, false);
    ImageFile* result = image;  // must be reset
    EXPECT_FALSE(cutter.cut(c.x, c.y, c.w, c.h, result));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(log.text(), std::vector<std::string>{std::string("error: ") + c.message});
  }
  EXPECT_TRUE(dir_.list("data/volatile/tmp").empty());
}

// Rewrites the ImageLength entry of the first directory of a little-endian
// TIFF file as a LONG holding `length`, as a damaged header would.
bool setImageLength(const std::string& path, uint32_t length) {
  const std::string bytes =
      tessick_test::withTag(tessick_test::readFile(path), TIFFTAG_IMAGELENGTH, length);
  if (bytes.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return bool(out.flush());
}

// A damaged header can announce a height near 2^32 (the reader checks only
// the width against the file's data). A corner and a size that are each in
// range but whose sum passes 2^32 must be refused, not wrap around.
TEST_F(CutTest, CornerPlusSizePastTwoToThe32IsRefused) {
  const uint32_t height = 4294967280u;  // 2^32 - 16
  tessick_test::TiffSpec spec;  // 4 x 2 RGB in one strip
  spec.width = 4;
  spec.height = 2;
  spec.rowsPerStrip = 0xFFFFFFFFu;
  const std::string path = dir_.file("tall.tif");
  ASSERT_TRUE(tessick_test::writeTiff(path, spec, tessick_test::patternSamples(4, 2, 3)));
  ASSERT_TRUE(setImageLength(path, height));
  TIFFImageFile file(path, false);
  ASSERT_TRUE(file.open(false));
  ASSERT_EQ(file.getHeight(), height);
  ImageFile* image = &file;
  const struct {
    uint32_t y, h;
    const char* message;
  } cases[] = {
      // The 32-bit sum is 0, then 2^32 - 32: both would pass.
      {16, height,
       "Lower Left Y-coordinate (16) + cutHeight (4294967280) > original image height "
       "(4294967280)."},
      {height, height,
       "Lower Left Y-coordinate (4294967280) + cutHeight (4294967280) > original image height "
       "(4294967280)."},
  };
  for (const auto& c : cases) {
    qel_test::LogCapture log;
    Tessickter cutter(image, false);
    ImageFile* result = image;  // must be reset
    EXPECT_FALSE(cutter.cut(0, c.y, 0, c.h, result));
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(log.contains(Severity::kError, c.message)) << testing::PrintToString(log.text());
  }
  EXPECT_TRUE(dir_.list("data/volatile/tmp").empty());
  file.close();
}

TEST_F(CutTest, WholeImageLogsAtDebugAndStillCopies) {
  auto in = input(10, 5, 3);
  ImageFile* image = in.get();
  qel_test::LogCapture log;
  Tessickter cutter(image, false);
  ASSERT_TRUE(cutter.cut(0, 0, 0, 0, result_));
  EXPECT_TRUE(log.contains(Severity::kDebug, "No cut needed - cutting anyway."));
  tessick_test::TiffContents got;
  ASSERT_TRUE(tessick_test::readTiff(result_->getName(), got));
  EXPECT_EQ(got.samples, samples_);
}

TEST_F(CutTest, MissingTemporaryDirectoryFailsTheCut) {
  ASSERT_EQ(system(("rmdir " + tmp()).c_str()), 0);
  auto in = input(10, 5, 3);
  ImageFile* image = in.get();
  qel_test::LogCapture log;
  Tessickter cutter(image, false);
  EXPECT_FALSE(cutter.cut(0, 0, 0, 0, result_));
  EXPECT_EQ(result_, nullptr);
  EXPECT_TRUE(log.mentions("Couldn't create a temporary file in " + tmp()));
}

TEST(TemporaryDirectory, FollowsQelpersdir) {
  setenv("QELPERSDIR", "/some/dir", 1);
  EXPECT_EQ(ImageProcessor::temporaryDirectory(), "/some/dir/data/volatile/tmp");
  setenv("QELPERSDIR", "", 1);
  EXPECT_EQ(ImageProcessor::temporaryDirectory(), "/data/volatile/tmp");
  unsetenv("QELPERSDIR");
  EXPECT_EQ(ImageProcessor::temporaryDirectory(), "/tmp");
}

}  // namespace
}  // namespace tessick
