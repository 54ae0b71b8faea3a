#include "image_smoother.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

// The filter written the plain way: the whole image in memory, a map from
// colour key to weight per window.
std::vector<uint8_t> referenceSmooth(const std::vector<uint8_t>& samples, uint32_t width,
                                     uint32_t height, uint32_t channels) {
  static const int kWeights[7][7] = {
      {1, 1, 2, 2, 2, 1, 1}, {1, 2, 2, 4, 2, 2, 1}, {2, 2, 4, 8, 4, 2, 2}, {2, 4, 8, 16, 8, 4, 2},
      {2, 2, 4, 8, 4, 2, 2}, {1, 2, 2, 4, 2, 2, 1}, {1, 1, 2, 2, 2, 1, 1}};
  auto key = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &samples[(y * width + x) * channels];
    uint32_t a = channels > 3 ? p[3] : 255;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | a << 24;
  };
  std::vector<uint8_t> out(samples);
  for (size_t i = 4; i < out.size() && channels == 5; i += 5) out[i] = 0;
  for (uint32_t r = 3; r + 3 < height; ++r) {
    for (uint32_t i = 0; i + 7 <= width; ++i) {
      std::map<uint32_t, int> weights;
      for (int k = 0; k < 7; ++k) {
        for (int m = 0; m < 7; ++m) weights[key(i + m, r - 3 + k)] += kWeights[k][m];
      }
      uint32_t winner = 0;
      int best = 0;
      for (const auto& entry : weights) {
        if (entry.second > best) {
          winner = entry.first;
          best = entry.second;
        }
      }
      uint8_t* p = &out[(r * width + i + 3) * channels];
      for (uint32_t c = 0; c < channels && c < 4; ++c) p[c] = (winner >> (8 * c)) & 255;
    }
  }
  return out;
}

class SmootherTest : public tessick_test::ProcessorTest {
 protected:
  bool smooth(uint32_t width, uint32_t height, uint16_t channels,
              const std::vector<uint8_t>& samples, std::vector<uint8_t>* got,
              std::string* out = nullptr) {
    auto in = input(width, height, channels, nullptr, samples);
    ImageFile* image = in.get();
    ImageSmoother smoother(image, out != nullptr);
    ImageFile* result = nullptr;
    if (out) ::testing::internal::CaptureStdout();
    bool ok = smoother.smooth(result);
    if (out) *out = ::testing::internal::GetCapturedStdout();
    std::unique_ptr<ImageFile> owned(result);
    in->close();
    if (!ok || result == nullptr) return false;
    EXPECT_EQ(result->getName().rfind(tmp() + "/SMOOTH_", 0), 0u);
    tessick_test::TiffContents contents;
    EXPECT_TRUE(tessick_test::readTiff(result->getName(), contents));
    EXPECT_EQ(contents.channels, channels);
    *got = contents.samples;
    return true;
  }
};

TEST_F(SmootherTest, MatchesTheReferenceOnFewColourImages) {
  std::mt19937 random(42);
  struct Case {
    uint32_t width, height, colours;
    uint16_t channels;
    uint32_t block;  // pixels per side of one-colour blocks (flat areas)
  };
  const Case cases[] = {{7, 7, 2, 3, 1},  {20, 15, 2, 3, 1}, {33, 9, 3, 4, 1},
                        {16, 40, 5, 5, 1}, {12, 6, 2, 3, 1},  {40, 30, 3, 4, 9}};
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> palette;
    for (uint32_t i = 0; i < c.colours; ++i) {
      std::vector<uint8_t> colour(c.channels);
      for (auto& s : colour) s = static_cast<uint8_t>(random() & 0xC3);
      palette.push_back(colour);
    }
    std::vector<uint32_t> blockColour((c.width / c.block + 1) * (c.height / c.block + 1));
    for (auto& b : blockColour) b = random() % c.colours;
    std::vector<uint8_t> samples;
    for (uint32_t p = 0; p < c.width * c.height; ++p) {
      const uint32_t x = p % c.width, y = p / c.width;
      uint32_t pick = blockColour[(y / c.block) * (c.width / c.block + 1) + x / c.block];
      if (c.block > 1 && random() % 17 == 0) pick = random() % c.colours;  // specks
      const auto& colour = palette[c.block > 1 ? pick : random() % c.colours];
      samples.insert(samples.end(), colour.begin(), colour.end());
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(smooth(c.width, c.height, c.channels, samples, &got));
    EXPECT_EQ(got, referenceSmooth(samples, c.width, c.height, c.channels))
        << c.width << "x" << c.height;
  }
}

TEST(ImageSmoother, ExactTieOfSeventyEachGoesToTheSmallerKey) {
  uint32_t rows[7][7];
  // Columns 0..2 (48) + column 3 rows 0..2 (2+4+8 = 14) + row 4 col 3 (8) = 70.
  for (int k = 0; k < 7; ++k) {
    for (int m = 0; m < 7; ++m) {
      bool first = m < 3 || (m == 3 && (k < 3 || k == 4));
      rows[k][m] = first ? 0x01010109u : 0x01010108u;
    }
  }
  const uint32_t* pointers[7];
  for (int k = 0; k < 7; ++k) pointers[k] = rows[k];
  EXPECT_EQ(ImageSmoother::windowWinner(pointers, 0), 0x01010108u);
  for (int k = 0; k < 7; ++k) {
    for (int m = 0; m < 7; ++m) rows[k][m] ^= 0x01u;  // swap which colour is which
  }
  EXPECT_EQ(ImageSmoother::windowWinner(pointers, 0), 0x01010108u);
}

TEST_F(SmootherTest, SizeLimits) {
  std::vector<uint8_t> got;
  {
    qel_test::LogCapture log;
    EXPECT_FALSE(smooth(6, 10, 3, tessick_test::patternSamples(6, 10, 3), &got));
    EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                             "Radius cannot be larger than (2) half image width."));
    EXPECT_TRUE(dir_.list("data/volatile/tmp").empty());
  }
  // Height 6: nothing smoothed; height 7: only row 3.
  for (uint32_t height : {6u, 7u}) {
    auto samples = tessick_test::patternSamples(9, height, 3, height);
    ASSERT_TRUE(smooth(9, height, 3, samples, &got));
    EXPECT_EQ(got, referenceSmooth(samples, 9, height, 3));
    if (height == 6) {
      EXPECT_EQ(got, samples);
    }
  }
}

TEST_F(SmootherTest, VerboseProgress) {
  auto samples = tessick_test::patternSamples(8, 100, 3, 5);
  std::vector<uint8_t> got;
  std::string out;
  ASSERT_TRUE(smooth(8, 100, 3, samples, &got, &out));
  EXPECT_EQ(out.find("Image blur radius     = 3\n"), 0u) << out;
  std::string progress;
  for (int p = 10; p <= 90; p += 10) progress += "  " + std::to_string(p) + "% complete.\n";
  EXPECT_NE(out.find(progress + "Image Smooth Complete.\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tessick
