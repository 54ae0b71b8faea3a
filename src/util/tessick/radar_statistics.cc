#include "radar_statistics.h"

#include "color_palettes.h"
#include "qel_util/log.h"
#include "trace.h"

namespace tessick {

std::string RadarStatistics::statsFileName(const std::string& outputName) {
  size_t dot = outputName.rfind('.');
  return (dot == std::string::npos ? outputName : outputName.substr(0, dot)) + ".stats";
}

std::string RadarStatistics::statsText(uint32_t rainScore, uint64_t rainDensity) {
  return "rainScore = " + std::to_string(rainScore) +
         " # sum of (each-pixel * its-rain-intensity)\n"
         "rainDensity = " + std::to_string(rainDensity) +
         " # (rainScore / total-pixels-in-image) * 250\n"
         "# A rainDensity of 1000 is produced by an image for which every\n"
         "# pixel has 'dark green' (intensity level 4) rain\n";
}

uint32_t RadarStatistics::rowRainScore(const RowPixel* pixels, uint32_t count) {
  uint32_t score = 0;
  for (uint32_t i = 0; i < count; ++i) {
    score += smoothedRainIntensity(pixels[i].r, pixels[i].g, pixels[i].b);
  }
  return score;
}

uint32_t RadarStatistics::imageRainScore(bool& ok) {
  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  const uint32_t channels = image_->getChannels();
  traceLine(verbose_, "  Image size " + std::to_string(width) + " x " + std::to_string(height) +
                          "  (" + std::to_string(uint64_t{width} * height * channels) +
                          " bytes, with 8 bits/sample containing " + std::to_string(channels) +
                          " channels)");
  ok = true;
  uint32_t score = 0;
  for (uint32_t y = 0; y < height; ++y) {
    Row row = image_->readRow(y, 0, width);
    if (!row) {
      ok = false;
      return score;
    }
    score += rowRainScore(row.get(), width);
  }
  return score;
}

bool RadarStatistics::writeStats(const std::string& outputName, StagedFile& file) {
  const std::string name = statsFileName(outputName);
  traceLine(verbose_, "Begin counting rain pixels for Radar Statistics.");
  bool ok = true;
  const uint32_t score = imageRainScore(ok);
  if (!ok) return false;
  const uint64_t pixels = uint64_t{image_->getWidth()} * image_->getHeight();
  const uint64_t density = pixels == 0 ? 0 : uint64_t{score} * 250 / pixels;
  std::string reason;
  if (!file.stage(name, statsText(score, density), reason)) {
    qel_util::Log::primary().error("Couldn't write the statistics file %s: %s.", name.c_str(),
                                   reason.c_str());
    return false;
  }
  return true;
}

}  // namespace tessick
