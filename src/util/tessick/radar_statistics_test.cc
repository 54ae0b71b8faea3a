#include "radar_statistics.h"

#include <gtest/gtest.h>

#include "color_palettes.h"
#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

class RadarTest : public tessick_test::ProcessorTest {
 protected:
  void TearDown() override {
    clearColorPalettes();
    ProcessorTest::TearDown();
  }
  // Writes the statistics of an image and returns the file's text.
  // With `out`, runs verbose and keeps what it prints.
  std::string stats(uint32_t width, uint32_t height, const std::vector<uint8_t>& samples,
                    std::string* out = nullptr) {
    auto in = input(width, height, 3, nullptr, samples);
    ImageFile* image = in.get();
    RadarStatistics statistics(image, out != nullptr);
    if (out) ::testing::internal::CaptureStdout();
    StagedFile file;
    EXPECT_TRUE(statistics.writeStats(dir_.file("result.tif"), file));
    std::string reason;
    EXPECT_TRUE(file.place(reason)) << reason;
    if (out) *out = ::testing::internal::GetCapturedStdout();
    in->close();
    return tessick_test::readFile(dir_.file("result.stats"));
  }
};

TEST(RadarStatistics, FileNames) {
  EXPECT_EQ(RadarStatistics::statsFileName("result.tif"), "result.stats");
  EXPECT_EQ(RadarStatistics::statsFileName("result"), "result.stats");
  EXPECT_EQ(RadarStatistics::statsFileName("maps.d/result"), "maps.stats");
  EXPECT_EQ(RadarStatistics::statsFileName("a.b.tif"), "a.b.stats");
}

TEST_F(RadarTest, ExactFileContents) {
  const std::string comments =
      "# A rainDensity of 1000 is produced by an image for which every\n"
      "# pixel has 'dark green' (intensity level 4) rain\n";
  // Empty palette: everything is 0.
  EXPECT_EQ(stats(2, 2, std::vector<uint8_t>(12, 5)),
            "rainScore = 0 # sum of (each-pixel * its-rain-intensity)\n"
            "rainDensity = 0 # (rainScore / total-pixels-in-image) * 250\n" + comments);
  smoothedRainPalette()[packRGB(1, 2, 3)] = 4;
  smoothedRainPalette()[packRGB(4, 5, 6)] = 4;
  smoothedRainPalette()[packRGB(7, 7, 7)] = 1;
  EXPECT_EQ(stats(2, 2, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}),
            "rainScore = 16 # sum of (each-pixel * its-rain-intensity)\n"
            "rainDensity = 1000 # (rainScore / total-pixels-in-image) * 250\n" + comments);
  std::string out;
  EXPECT_EQ(stats(3, 1, {7, 7, 7, 0, 0, 0, 9, 9, 9}, &out),
            "rainScore = 1 # sum of (each-pixel * its-rain-intensity)\n"
            "rainDensity = 83 # (rainScore / total-pixels-in-image) * 250\n" + comments);
  EXPECT_EQ(out,
            "Begin counting rain pixels for Radar Statistics.\n"
            "  Image size 3 x 1  (9 bytes, with 8 bits/sample containing 3 channels)\n");
}

TEST_F(RadarTest, DensityProductNeedsSixtyFourBits) {
  // 2048 x 2048 pixels of intensity 4: 16777216 x 250 does not fit 32 bits.
  smoothedRainPalette()[packRGB(1, 2, 3)] = 4;
  std::vector<uint8_t> samples;
  samples.reserve(2048 * 2048 * 3);
  for (int i = 0; i < 2048 * 2048; ++i) samples.insert(samples.end(), {1, 2, 3});
  std::string text = stats(2048, 2048, samples);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "rainScore = 16777216 # sum of (each-pixel * its-rain-intensity)");
  EXPECT_NE(text.find("rainDensity = 1000 #"), std::string::npos);
}

TEST_F(RadarTest, UnwritableFileFails) {
  auto in = input(2, 2, 3);
  ImageFile* image = in.get();
  qel_test::LogCapture log;
  RadarStatistics statistics(image, false);
  StagedFile file;
  EXPECT_FALSE(statistics.writeStats(dir_.file("no/such/dir/out.tif"), file));
  EXPECT_FALSE(file.staged());
  EXPECT_TRUE(log.mentions("Couldn't write the statistics file " + dir_.file("no/such/dir/out.stats")));
}

}  // namespace
}  // namespace tessick
