#include "alpha_channel_creator.h"

#include <gtest/gtest.h>

#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

TEST(AlphaChannelCreator, PixelRules) {
  const std::vector<ColorTriple> blackWhite = {{0, 0, 0}, {255, 255, 255}};
  const std::vector<ColorTriple> grey = {{90, 90, 90}, {256, 0, 0}};
  struct Case {
    const std::vector<ColorTriple>* colors;
    uint8_t maxAlpha;
    bool mask;
    RowPixel in;
    RowPixel out;
  };
  const Case cases[] = {
      {&blackWhite, 200, false, {0, 0, 0, 9, 7}, {0, 0, 0, 0, 7}},
      {&blackWhite, 200, false, {255, 255, 255, 9, 0}, {0, 0, 0, 0, 0}},
      {&blackWhite, 200, false, {10, 20, 30, 255, 0}, {10, 20, 30, 200, 0}},
      {&blackWhite, 255, true, {90, 90, 90, 255, 0}, {255, 255, 255, 90, 0}},
      {&blackWhite, 255, true, {90, 90, 91, 0, 0}, {90, 90, 91, 255, 0}},
      {&blackWhite, 64, true, {200, 200, 200, 0, 0}, {255, 255, 255, 64, 0}},
      {&grey, 255, true, {90, 90, 90, 255, 0}, {0, 0, 0, 0, 0}},
      {&grey, 44, false, {0, 0, 0, 255, 0}, {0, 0, 0, 44, 0}},  // (256,0,0) never matches
  };
  for (const Case& c : cases) {
    RowPixel p = c.in;
    AlphaChannelCreator::applyAlpha(*c.colors, c.maxAlpha, c.mask, p);
    EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a, p.x}),
              std::vector<int>({c.out.r, c.out.g, c.out.b, c.out.a, c.out.x}))
        << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
  }
}

using AlphaTest = tessick_test::ProcessorTest;

TEST_F(AlphaTest, WritesFourChannelsAndDropsTheFifth) {
  for (uint16_t channels : {3, 5}) {
    std::vector<uint8_t> samples(2 * 2 * channels, 0);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 10);
    samples[0] = samples[1] = samples[2] = 0;  // one black pixel
    auto in = input(2, 2, channels, nullptr, samples);
    ImageFile* image = in.get();
    qel_test::LogCapture log;
    AlphaChannelCreator creator(image, false);
    ImageFile* result = nullptr;
    ASSERT_TRUE(creator.createAlphaChannel({{0, 0, 0}}, result, 200, false));
    std::unique_ptr<ImageFile> owned(result);
    EXPECT_EQ(result->getName().rfind(tmp() + "/ALPHA_", 0), 0u);
    EXPECT_EQ(log.contains(qel_util::Severity::kDebug,
                           "Alpha channel already exists in file " + path_ + ". Overwriting."),
              channels > 3);
    tessick_test::TiffContents got;
    ASSERT_TRUE(tessick_test::readTiff(result->getName(), got));
    ASSERT_EQ(got.channels, 4);
    std::vector<uint8_t> expected;
    for (size_t p = 0; p < 4; ++p) {
      const uint8_t* s = &samples[p * channels];
      bool black = s[0] == 0 && s[1] == 0 && s[2] == 0;
      expected.insert(expected.end(), {s[0], s[1], s[2], static_cast<uint8_t>(black ? 0 : 200)});
    }
    EXPECT_EQ(got.samples, expected);
    in->close();
  }
}

}  // namespace
}  // namespace tessick
