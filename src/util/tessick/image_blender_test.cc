#include "image_blender.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

using qel_util::Severity;

RowPixel blended(RowPixel d, RowPixel s, uint32_t sample, int type, int forced) {
  ImageBlender::blendPixel(d, s, sample, type, forced);
  return d;
}

TEST(ImageBlender, PixelArithmetic) {
  for (int a = 0; a <= 255; ++a) {
    RowPixel d = blended({0, 0, 0, 255, 0}, {255, 255, 255, uint8_t(a), 0}, 1, kUnassociatedAlpha, -1);
    ASSERT_EQ(d.r, a);
  }
  const struct {
    uint8_t a;
    uint8_t expected;
  } darken[] = {{128, 126}, {254, 0}, {0, 255}, {255, 0}};
  for (const auto& c : darken) {
    EXPECT_EQ(blended({255, 255, 255, 255, 0}, {0, 0, 0, c.a, 0}, 1, kUnassociatedAlpha, -1).g,
              c.expected)
        << int(c.a);
  }
  // Associated alpha with a = 0 adds the colours.
  EXPECT_EQ(blended({10, 20, 30, 0, 0}, {1, 2, 3, 0, 0}, 1, kAssociatedAlpha, -1).b, 33);
  // The fifth sample as alpha with sample number 2.
  EXPECT_EQ(blended({0, 0, 0, 0, 0}, {200, 0, 0, 0, 255}, 2, kUnassociatedAlpha, -1).r, 200);
  // Combined and forced alphas; X of the destination stays.
  EXPECT_EQ(blended({0, 0, 0, 100, 7}, {0, 0, 0, 51, 0}, 1, 2, -1).a, 131);
  EXPECT_EQ(blended({0, 0, 0, 255, 7}, {0, 0, 0, 13, 0}, 1, 2, -1).a, 255);
  EXPECT_EQ(blended({0, 0, 0, 3, 7}, {0, 0, 0, 255, 0}, 1, 2, -1).a, 255);
  RowPixel forced = blended({0, 0, 0, 200, 7}, {255, 255, 255, 255, 0}, 1, 2, 0);
  EXPECT_EQ(forced.a, 0);
  EXPECT_EQ(forced.r, 255);
  EXPECT_EQ(forced.x, 7);
  EXPECT_EQ(blended({0, 0, 0, 200, 7}, {0, 0, 0, 255, 0}, 1, 2, 300).a, 44);
}

class BlendTest : public tessick_test::ProcessorTest {
 protected:
  // A blend file of width x height with `channels` samples.
  std::string blendFile(uint32_t width, uint32_t height, uint16_t channels,
                        const std::vector<uint8_t>& samples = {}) {
    tessick_test::TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.channels = channels;
    std::string path = dir_.file("blend" + std::to_string(++blends_) + ".tif");
    EXPECT_TRUE(tessick_test::writeTiff(
        path, spec,
        samples.empty() ? tessick_test::patternSamples(width, height, channels, 77) : samples));
    return path;
  }
  int blends_ = 0;
};

TEST_F(BlendTest, ChecksInOrder) {
  auto in = input(20, 10, 4);
  ImageFile* image = in.get();
  const std::string four = blendFile(5, 4, 4);
  const std::string three = blendFile(5, 4, 3);
  const struct {
    std::string file;
    uint32_t x, y, sample;
    bool ok;
    std::string message;
  } cases[] = {
      {four, 15, 6, 1, true, ""},  // right and top edges exactly
      {three, 0, 0, 1, false, "error: Blend file (" + three +
                                  ") does not have an alpha channel with this number. Cannot "
                                  "blend with AA."},
      {four, 0, 0, 2, false, "error: Blend file (" + four +
                                 ") does not have an alpha channel with this number. Cannot "
                                 "blend with AA."},
      {four, 0, 0, 0, false, "error: Blend file (" + four +
                                 ") does not have an alpha channel with this number. Cannot "
                                 "blend with AA."},
      {four, 0, 11, 1, false, "error: Y-Offset (11) > original image height (10)"},
      {four, uint32_t(-5), 0, 1, false, "error: X-Offset (-5) > original image width (20)"},
      {four, 16, 0, 1, false,
       "error: x_offset (16) + blend file width (5) > original image width (20)"},
      {four, 0, 7, 1, false,
       "error: y_offset (7) + blend file height (4) > original image height (10)"},
  };
  for (const auto& c : cases) {
    qel_test::LogCapture log;
    ImageBlender blender(image, false);
    ImageFile* result = nullptr;
    EXPECT_EQ(blender.blend(c.file, c.x, c.y, c.sample, result, -1), c.ok) << c.message;
    std::unique_ptr<ImageFile> owned(result);
    // A failed check removes the output it had made.
    EXPECT_EQ(result != nullptr, c.ok) << c.message;
    EXPECT_EQ(dir_.list("data/volatile/tmp").size(), c.ok ? 1u : 0u) << c.message;
    if (result != nullptr) ::unlink(result->getName().c_str());
    if (!c.message.empty()) {
      EXPECT_EQ(log.text(), std::vector<std::string>{c.message});
    }
  }
}

TEST_F(BlendTest, PlacementOnATopRowFirstImage) {
  // Height 100, blend height 10, position 0: the blend covers file rows
  // 90..99 with its row 0 on row 90.
  auto in = input(4, 100, 4, nullptr, std::vector<uint8_t>(4 * 100 * 4, 0));
  ImageFile* image = in.get();
  std::vector<uint8_t> overlay;
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 2; ++x) overlay.insert(overlay.end(), {uint8_t(y + 1), 0, 0, 255});
  }
  std::string file = blendFile(2, 10, 4, overlay);
  // Verbose: the output and the blend file trace their own opens, in that
  // order, before the blend's lines.
  ImageBlender blender(image, true);
  ImageFile* result = nullptr;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(blender.blend(file, 1, 0, 1, result, -1));
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::unique_ptr<ImageFile> owned(result);
  EXPECT_EQ(result->getName().rfind(tmp() + "/BLEND_", 0), 0u);
  EXPECT_EQ(out.find("Opening " + result->getName() + " [w]\n"), 0u) << out;
  const size_t blendOpen = out.find("Opening " + file + " [r]\n");
  const std::string lines =
      "Blending X offset  = 1\nBlending Y offset  = 0\nAlpha Channel Num (Type) = 1 (2)\n";
  ASSERT_NE(blendOpen, std::string::npos) << out;
  EXPECT_GT(out.find(lines), blendOpen) << out;
  EXPECT_EQ(out.substr(out.size() - lines.size() - 25), lines + "Alpha Blending Complete.\n");
  tessick_test::TiffContents got;
  ASSERT_TRUE(tessick_test::readTiff(result->getName(), got));
  for (uint32_t y = 0; y < 100; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      const uint8_t* p = &got.samples[(y * 4 + x) * 4];
      bool covered = y >= 90 && x >= 1 && x < 3;
      ASSERT_EQ(p[0], covered ? y - 89 : 0) << x << "," << y;
      ASSERT_EQ(p[3], covered ? 255 : 0) << x << "," << y;
    }
  }
}

TEST_F(BlendTest, WithinOneOfVipsComposite) {
  auto base = tessick_test::patternSamples(30, 20, 4, 3);
  for (size_t i = 3; i < base.size(); i += 4) base[i] = 255;  // opaque base
  auto in = input(30, 20, 4, nullptr, base);
  ImageFile* image = in.get();
  std::string file = blendFile(12, 7, 4);
  const uint32_t x = 9, lowerY = 4;
  ImageBlender blender(image, false);
  ImageFile* result = nullptr;
  ASSERT_TRUE(blender.blend(file, x, lowerY, 1, result, -1));
  std::unique_ptr<ImageFile> owned(result);
  tessick_test::TiffContents got;
  ASSERT_TRUE(tessick_test::readTiff(result->getName(), got));

  std::string vipsOut = dir_.file("vips.tif");
  const uint32_t topY = 20 - (lowerY + 7);
  ASSERT_EQ(tessick_test::runProgram({"/usr/bin/vips", "composite2", path_, file, vipsOut, "over",
                                      "--x", std::to_string(x), "--y", std::to_string(topY)}),
            0);
  tessick_test::TiffContents expected;
  ASSERT_TRUE(tessick_test::readTiff(vipsOut, expected));
  ASSERT_EQ(expected.samples.size(), got.samples.size());
  int worst = 0;
  for (size_t i = 0; i < got.samples.size(); ++i) {
    worst = std::max(worst, std::abs(int(got.samples[i]) - int(expected.samples[i])));
  }
  EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace tessick
