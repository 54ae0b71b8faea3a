#include "image_scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "color_palettes.h"
#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

// The scaling recipe written the plain way: every loop as stated, one
// float or double step at a time, with its trace lines. `keyOf` and
// `colorOf` are the palette look-ups (fixedPalette only).
struct Reference {
  std::vector<uint8_t> samples;
  std::string trace;
};

float stepBack(float x) { return std::floor(x) == x ? x - 1 : std::floor(x); }

std::string shown(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

Reference referenceScale(const std::vector<uint8_t>& in, uint32_t width, uint32_t height,
                         uint32_t channels, uint32_t newWidth, uint32_t newHeight, bool palette) {
  Reference ref;
  std::string& t = ref.trace;
  t += "Scaling image to size " + std::to_string(newWidth) + "," + std::to_string(newHeight) + "\n";
  const float fx = float(double(float(newWidth)) / width);
  const float fy = float(double(float(newHeight)) / height);
  t += "  newWidth  = " + std::to_string(newWidth) + "\n  newHeight = " +
       std::to_string(newHeight) + "\n  oldWidth  = " + std::to_string(width) +
       "\n  oldHeight = " + std::to_string(height) + "\n";
  t += "  Scaling Factor X = " + shown(fx) +
       (fx < 1 ? " (reducing)" : fx > 1 ? " (enlarging)" : " (No Scaling in X)") + "\n";
  t += "  Scaling Factor Y = " + shown(fy) +
       (fy < 1 ? " (reducing)" : fy > 1 ? " (enlarging)" : " (No Scaling in Y)") + "\n";
  const float invArea = float(1 / (double(fx) * double(fy)));
  const float maxX = float(std::floor(newWidth / double(fx) + 0.5));
  const float maxY = float(std::floor(newHeight / double(fy) + 0.5));
  auto keyOf = [](uint32_t color) {
    uint32_t found = 0;
    for (const auto& entry : skelpPalette()) {
      if (entry.second == color) found = entry.first;
    }
    return found;
  };
  ref.samples.assign(size_t(newWidth) * newHeight * channels, 0);
  uint32_t remembered = 0;
  for (uint32_t y = 0; y < newHeight; ++y) {
    std::vector<float> acc(size_t(newWidth) * 5, 0.0f);
    const double top = y / double(fy);
    const float topF = float(top);
    double bottom = (y + 1) / double(fy);
    if (top < bottom) {
      float r;
      do {
        r = stepBack(float(bottom));
        const float wy = r > topF ? float(bottom - double(r)) : float(bottom - double(topF));
        if (r < maxY) {
          const uint8_t* row = &in[size_t(int(r)) * width * channels];
          for (uint32_t j = 0; j < newWidth; ++j) {
            const double left = j / double(fx);
            double right = (j + 1) / double(fx);
            if (!(right > left)) continue;
            float cx;
            do {
              cx = stepBack(float(right));
              const double wx = cx > left ? right - double(cx) : right - left;
              if (cx < maxX) {
                const double w = wx * double(wy);
                const uint8_t* p = row + size_t(int(cx)) * channels;
                float* a = &acc[size_t(j) * 5];
                if (palette) {
                  const uint32_t k = keyOf(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16);
                  a[0] = float(double(a[0]) + w * double(k & 255));
                  a[1] = float(double(a[1]) + w * double((k >> 8) & 255));
                } else {
                  for (int c = 0; c < 3; ++c) a[c] = float(double(a[c]) + w * double(p[c]));
                }
                for (uint32_t c = 3; c < channels; ++c) a[c] = float(double(a[c]) + w * double(p[c]));
              } else if (!palette) {
                t += "rightEdge = " + shown(cx) + " maxX = " + shown(maxX) + "\n";
              }
              right = cx;
            } while (left < cx);
          }
        } else if (!palette) {
          t += "lowerEdge = " + shown(r) + " maxY = " + shown(maxY) + "\n";
        }
        bottom = r;
      } while (r > topF);
    }
    auto sample = [invArea](float value) { return int(double(value) / double(invArea) + 0.5); };
    for (uint32_t j = 0; j < newWidth; ++j) {
      const float* a = &acc[size_t(j) * 5];
      uint8_t* o = &ref.samples[(size_t(y) * newWidth + j) * channels];
      if (palette) {
        const uint32_t key = uint32_t((sample(a[1]) & 255) << 8 | (sample(a[0]) & 255));
        auto it = skelpPalette().find(key);
        const uint32_t color = it == skelpPalette().end() ? 0 : it->second;
        o[0] = color & 255;
        o[1] = (color >> 8) & 255;
        o[2] = (color >> 16) & 255;
      } else {
        for (int c = 0; c < 3; ++c) o[c] = uint8_t(sample(a[c]) & 255);
      }
      for (uint32_t c = 3; c < channels; ++c) o[c] = uint8_t(sample(a[c]) & 255);
    }
    const uint32_t percent = (y * 100) / newHeight;
    if (percent != remembered && percent % 5 == 0) {
      remembered = percent;
      t += "  " + std::to_string(percent) + "% complete.\n";
    }
  }
  t += "  100% complete.\nImage Scale Complete.\n";
  return ref;
}

class ScalerTest : public tessick_test::ProcessorTest {
 protected:
  // Scales `samples` (width x height x channels) and returns the output's
  // samples; verbose output goes to `out` when asked.
  std::vector<uint8_t> scaled(uint32_t width, uint32_t height, uint16_t channels,
                              const std::vector<uint8_t>& samples, uint32_t newWidth,
                              uint32_t newHeight, int method = kColorAverage,
                              std::string* out = nullptr) {
    auto in = input(width, height, channels, nullptr, samples);
    ImageFile* image = in.get();
    ImageScaler scaler(image, out != nullptr);
    ImageFile* result = nullptr;
    if (out) ::testing::internal::CaptureStdout();
    bool ok = scaler.scale(newWidth, newHeight, method, result);
    if (out) *out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    std::unique_ptr<ImageFile> owned(result);
    in->close();
    if (result == nullptr) return {};
    EXPECT_EQ(result->getName().rfind(tmp() + "/SCALE_", 0), 0u);
    tessick_test::TiffContents got;
    EXPECT_TRUE(tessick_test::readTiff(result->getName(), got));
    EXPECT_EQ(got.width, newWidth);
    EXPECT_EQ(got.height, newHeight);
    EXPECT_EQ(got.channels, channels);
    return got.samples;
  }
};

TEST(PreviousCellIndex, WholeNumbersStepBack) {
  EXPECT_EQ(previousCellIndex(2.5f), 2.0f);
  EXPECT_EQ(previousCellIndex(3.0f), 2.0f);
  EXPECT_EQ(previousCellIndex(0.25f), 0.0f);
}

TEST_F(ScalerTest, WorkedExamples) {
  // 4x4 to 2x2: the mean of each 2x2 block, rounded half up.
  std::vector<uint8_t> block(16 * 3);
  const uint8_t topLeft[4] = {10, 11, 11, 11};   // 43/4 = 10.75 -> 11
  const uint8_t topRight[4] = {10, 10, 11, 11};  // 10.5 -> 11
  for (int i = 0; i < 4; ++i) {
    int y = i / 2, x = i % 2;
    for (int c = 0; c < 3; ++c) {
      block[((y * 4) + x) * 3 + c] = topLeft[i];
      block[((y * 4) + x + 2) * 3 + c] = topRight[i];
    }
  }
  std::vector<uint8_t> got = scaled(4, 4, 3, block, 2, 2);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], 11);
  EXPECT_EQ(got[3], 11);

  EXPECT_EQ(scaled(2, 1, 3, {100, 100, 100, 200, 200, 200}, 3, 1),
            std::vector<uint8_t>({100, 100, 100, 150, 150, 150, 200, 200, 200}));
  EXPECT_EQ(scaled(2, 1, 3, {0, 0, 0, 255, 255, 255}, 3, 1),
            std::vector<uint8_t>({0, 0, 0, 127, 127, 127, 255, 255, 255}));
}

TEST_F(ScalerTest, TwentyTwoRowsToThirteenSkipsTheRowAtMaxY) {
  std::vector<uint8_t> rows(22 * 3);
  for (int y = 0; y < 22; ++y) rows[y * 3] = rows[y * 3 + 1] = rows[y * 3 + 2] = y * 10;
  std::string out;
  std::vector<uint8_t> got = scaled(1, 22, 3, rows, 1, 13, kColorAverage, &out);
  EXPECT_NE(out.find("lowerEdge = 22 maxY = 22\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Scaling Factor X = 1 (No Scaling in X)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Scaling Factor Y = 0.590909 (reducing)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  15% complete.\n  30% complete.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  100% complete.\nImage Scale Complete.\n"), std::string::npos);
  // The last output row is formed from rows 21 and 20 only.
  ASSERT_EQ(got.size(), 13u * 3);
  EXPECT_GE(got[12 * 3], 200);
  EXPECT_LE(got[12 * 3], 210);
}

TEST_F(ScalerTest, MatchesThePlainRecipeExactly) {
  // Sizes whose factors round so that cells land on maxX or maxY (22 -> 13,
  // 13 -> 22), odd reductions and enlargements, factors of one on one side.
  struct Case {
    uint32_t w, h, nw, nh;
    uint16_t channels;
    bool palette;
  };
  const Case cases[] = {
      {22, 22, 13, 13, 3, false}, {13, 22, 22, 13, 4, false}, {7, 5, 10, 3, 5, false},
      {31, 9, 11, 9, 3, false},   {3, 3, 8, 7, 4, false},     {25, 40, 7, 33, 3, false},
      {22, 13, 13, 22, 4, true},  {9, 7, 4, 11, 5, true},
  };
  std::mt19937 random(11);
  clearColorPalettes();
  std::vector<uint32_t> colors;
  for (uint32_t k = 0; k < 12; ++k) {
    const uint32_t color = random() & 0xffffff;
    skelpPalette()[packPaletteKey(random() & 3, k)] = color;
    colors.push_back(color);
  }
  skelpPalette()[packPaletteKey(9, 9)] = colors[0];  // a colour under two keys
  std::string traces;
  for (const Case& c : cases) {
    std::vector<uint8_t> samples(size_t(c.w) * c.h * c.channels);
    for (size_t p = 0; p < samples.size(); p += c.channels) {
      const uint32_t color = colors[random() % colors.size()] ^ (random() % 9 == 0 ? 0x10 : 0);
      for (uint32_t s = 0; s < c.channels; ++s) {
        samples[p + s] = uint8_t(s < 3 && c.palette ? color >> (8 * s) : random());
      }
    }
    std::string out;
    std::vector<uint8_t> got = scaled(c.w, c.h, c.channels, samples, c.nw, c.nh,
                                      c.palette ? kFixedPalette : kColorAverage, &out);
    Reference ref = referenceScale(samples, c.w, c.h, c.channels, c.nw, c.nh, c.palette);
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                             std::to_string(c.nw) + "x" + std::to_string(c.nh);
    EXPECT_EQ(got, ref.samples) << name;
    EXPECT_EQ(out, ref.trace) << name;
    traces += out;
  }
  // The table reaches both edges.
  EXPECT_NE(traces.find("rightEdge = "), std::string::npos);
  EXPECT_NE(traces.find("lowerEdge = "), std::string::npos);
  clearColorPalettes();
}

TEST_F(ScalerTest, FactorsOfOneWriteNothing) {
  auto in = input(5, 5, 3);
  ImageFile* image = in.get();
  qel_test::LogCapture log;
  ImageScaler scaler(image, false);
  ImageFile* result = image;
  EXPECT_TRUE(scaler.scale(0, 5, kColorAverage, result));
  EXPECT_EQ(result, image);
  EXPECT_TRUE(log.contains(qel_util::Severity::kInfo, "No scaling needed for " + path_ + "."));
  EXPECT_TRUE(dir_.list("data/volatile/tmp").empty());
}

TEST_F(ScalerTest, UnknownMethodWritesBlankRows) {
  std::vector<uint8_t> got = scaled(4, 4, 3, tessick_test::patternSamples(4, 4, 3), 2, 3, 7);
  EXPECT_EQ(got, std::vector<uint8_t>(2 * 3 * 3, 0));
}

TEST_F(ScalerTest, WithinOneOfImageMagickScale) {
  struct Case {
    uint32_t w, h, nw, nh;
    uint16_t channels;
  };
  const Case cases[] = {
      {40, 30, 20, 15, 3}, {40, 30, 13, 7, 3},  {17, 19, 40, 50, 3},
      {30, 30, 45, 45, 3}, {31, 23, 10, 37, 3}, {33, 21, 11, 7, 4},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> samples = tessick_test::patternSamples(c.w, c.h, c.channels, c.nw);
    if (c.channels == 4) {
      for (size_t i = 3; i < samples.size(); i += 4) samples[i] = 255;  // opaque
    }
    std::vector<uint8_t> got = scaled(c.w, c.h, c.channels, samples, c.nw, c.nh);
    std::string raw = dir_.file("im.raw");
    std::string geometry = std::to_string(c.nw) + "x" + std::to_string(c.nh) + "!";
    ASSERT_EQ(tessick_test::runProgram({"/usr/bin/convert", path_, "-scale", geometry, "-depth",
                                        "8", std::string(c.channels == 4 ? "rgba:" : "rgb:") + raw}),
              0);
    std::string expected = tessick_test::readFile(raw);
    ASSERT_EQ(expected.size(), got.size()) << geometry;
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(int(got[i]) - int(static_cast<uint8_t>(expected[i]))));
    }
    EXPECT_LE(worst, 1) << c.w << "x" << c.h << " -> " << geometry;
  }
}

TEST_F(ScalerTest, FixedPaletteAveragesKeyBytes) {
  clearColorPalettes();
  // Keys as (high, low): red (1,2), green (2,3), blue (3,4).
  skelpPalette()[packPaletteKey(2, 1)] = packRGB(255, 0, 0);
  skelpPalette()[packPaletteKey(3, 2)] = packRGB(0, 255, 0);
  skelpPalette()[packPaletteKey(4, 3)] = packRGB(0, 0, 255);
  EXPECT_EQ(scaled(2, 1, 3, {255, 0, 0, 0, 0, 255}, 1, 1, kFixedPalette),
            std::vector<uint8_t>({0, 255, 0}));
  // Red beside an unknown colour: key (1,1), which the palette lacks.
  EXPECT_EQ(scaled(2, 1, 3, {255, 0, 0, 9, 9, 9}, 1, 1, kFixedPalette),
            std::vector<uint8_t>({0, 0, 0}));
  skelpPalette()[packPaletteKey(1, 1)] = packRGB(7, 8, 9);
  EXPECT_EQ(scaled(2, 1, 3, {255, 0, 0, 9, 9, 9}, 1, 1, kFixedPalette),
            std::vector<uint8_t>({7, 8, 9}));
  // A 4-channel image: the alpha is the area average.
  EXPECT_EQ(scaled(2, 1, 4, {255, 0, 0, 100, 0, 0, 255, 201}, 1, 1, kFixedPalette),
            std::vector<uint8_t>({0, 255, 0, 151}));
  clearColorPalettes();
}

}  // namespace
}  // namespace tessick
