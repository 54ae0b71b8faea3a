// The radar rain statistics: the rain score (sum of every pixel's rain
// intensity from the smoothed rain palette) and the rain density, for a
// ".stats" text file named after the output file, which reaches its name
// only after the output image reached its own (StagedFile). Creates no
// image.
#ifndef TESSICK_RADAR_STATISTICS_H_
#define TESSICK_RADAR_STATISTICS_H_

#include <cstdint>
#include <string>

#include "image_processor.h"
#include "output_copy.h"

namespace tessick {

class RadarStatistics : public ImageProcessor {
 public:
  RadarStatistics(ImageFile*& image, bool verbose) : ImageProcessor(image, verbose) {}

  // Writes the statistics for statsFileName(outputName) into `file`, to be
  // placed after the output (StagedFile::place). False (logged) when a row
  // can't be read or the file can't be written.
  bool writeStats(const std::string& outputName, StagedFile& file);

  // Sum of the intensities of all pixels (wraps modulo 2^32). False in `ok`
  // when a row can't be read.
  uint32_t imageRainScore(bool& ok);
  static uint32_t rowRainScore(const RowPixel* pixels, uint32_t count);

  // `outputName` up to its last '.', then ".stats".
  static std::string statsFileName(const std::string& outputName);
  // The file's four lines.
  static std::string statsText(uint32_t rainScore, uint64_t rainDensity);
};

}  // namespace tessick

#endif  // TESSICK_RADAR_STATISTICS_H_
