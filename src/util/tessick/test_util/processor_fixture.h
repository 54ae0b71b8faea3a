// A fixture for the image operations: QELPERSDIR points at a temporary
// directory (whose tmp folder exists unless a test removes it), and test
// images are written there and opened for reading.
#ifndef TESSICK_TEST_UTIL_PROCESSOR_FIXTURE_H_
#define TESSICK_TEST_UTIL_PROCESSOR_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_util/tiff_maker.h"
#include "test_util/tool_runner.h"
#include "tiff_image_file.h"

namespace tessick_test {

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QELPERSDIR", dir_.path().c_str(), 1);
    ASSERT_EQ(std::system(("mkdir -p " + tmp()).c_str()), 0);
  }
  void TearDown() override { unsetenv("QELPERSDIR"); }

  // Writes `samples` (or a pattern) as a width x height image, optionally
  // recompressed with tiffcp, and opens it for reading.
  std::unique_ptr<tessick::TIFFImageFile> input(uint32_t width, uint32_t height,
                                                uint16_t channels, const char* codec = nullptr,
                                                std::vector<uint8_t> samples = {}) {
    TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.channels = channels;
    samples_ = samples.empty() ? patternSamples(width, height, channels, width + height) : samples;
    path_ = dir_.file("in" + std::to_string(++inputs_) + ".tif");
    EXPECT_TRUE(writeTiff(path_, spec, samples_));
    if (codec != nullptr) {
      std::string packed = dir_.file("in" + std::to_string(inputs_) + "_" + codec + ".tif");
      EXPECT_EQ(runProgram({"/usr/bin/tiffcp", "-c", codec, "-r", "7", path_, packed}), 0);
      path_ = packed;
    }
    auto file = std::make_unique<tessick::TIFFImageFile>(path_, false);
    EXPECT_TRUE(file->open(false));
    return file;
  }

  std::string tmp() const { return dir_.path() + "/data/volatile/tmp"; }

  TempDir dir_;
  std::vector<uint8_t> samples_;
  std::string path_;
  int inputs_ = 0;
};

}  // namespace tessick_test

#endif  // TESSICK_TEST_UTIL_PROCESSOR_FIXTURE_H_
