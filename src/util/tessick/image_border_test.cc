#include "image_border.h"

#include <gtest/gtest.h>

#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

using BorderTest = tessick_test::ProcessorTest;

TEST_F(BorderTest, MatchesVipsEmbed) {
  struct Case {
    uint16_t channels;
    uint32_t left, right, bottom, top;
  };
  const Case cases[] = {
      {3, 3, 0, 0, 0}, {4, 0, 4, 2, 5}, {4, 1, 1, 1, 1}, {3, 0, 0, 7, 0}, {4, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto in = input(9, 6, c.channels);
    ImageFile* image = in.get();
    ImageBorder border(image, false);
    ImageFile* result = nullptr;
    ASSERT_TRUE(border.addBorder(c.left, c.right, c.bottom, c.top, result));
    std::unique_ptr<ImageFile> owned(result);
    EXPECT_EQ(result->getName().rfind(tmp() + "/PAD_", 0), 0u);
    tessick_test::TiffContents got;
    ASSERT_TRUE(tessick_test::readTiff(result->getName(), got));

    // vips places the image at (left, top) as seen on screen.
    std::string embedded = dir_.file("vips.tif");
    uint32_t width = 9 + c.left + c.right;
    uint32_t height = 6 + c.bottom + c.top;
    ASSERT_EQ(tessick_test::runProgram({"/usr/bin/vips", "embed", path_, embedded,
                                        std::to_string(c.left), std::to_string(c.top),
                                        std::to_string(width), std::to_string(height),
                                        "--extend", "black"}),
              0);
    tessick_test::TiffContents expected;
    ASSERT_TRUE(tessick_test::readTiff(embedded, expected));
    EXPECT_EQ(got.width, width);
    EXPECT_EQ(got.height, height);
    EXPECT_EQ(got.channels, c.channels);
    EXPECT_EQ(got.samples, expected.samples) << c.left << " " << c.right << " " << c.bottom
                                             << " " << c.top;
    in->close();
  }
}

TEST_F(BorderTest, VerboseZeroMarginsLogAndCopy) {
  auto in = input(5, 4, 3);
  ImageFile* image = in.get();
  qel_test::LogCapture log;
  ImageBorder quiet(image, false);
  ImageFile* result = nullptr;
  ASSERT_TRUE(quiet.addBorder(0, 0, 0, 0, result));
  delete result;
  EXPECT_TRUE(log.text().empty());
  ImageBorder border(image, true);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(border.addBorder(0, 0, 0, 0, result));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::unique_ptr<ImageFile> owned(result);
  EXPECT_EQ(out, "ImageBorder::addBorder 0, 0, 0, 0\n");
  EXPECT_EQ(log.text(), std::vector<std::string>{"info: No padding needed - cutting anyway."});
  tessick_test::TiffContents got;
  ASSERT_TRUE(tessick_test::readTiff(result->getName(), got));
  EXPECT_EQ(got.samples, samples_);
}

TEST_F(BorderTest, OversizedMarginsAreRefused) {
  auto in = input(5, 4, 3);
  ImageFile* image = in.get();
  qel_test::LogCapture log;
  ImageBorder border(image, false);
  ImageFile* result = nullptr;
  EXPECT_FALSE(border.addBorder(4294967295u, 0, 0, 0, result));
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(log.mentions("too large"));
  EXPECT_TRUE(dir_.list("data/volatile/tmp").empty());
}

}  // namespace
}  // namespace tessick
