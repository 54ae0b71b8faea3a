// The smoothing step: a 7x7 weighted majority filter. Every pixel at least
// three pixels from each edge takes the colour (R, G, B, A together) that
// carries the most weight in the window around it, the smallest colour key
// winning a tie; the outer three rows and columns are copied. The fifth
// sample of every output pixel is 0.
//
// Rows stream through a ring of seven rows of colour keys, so memory is
// O(width) whatever the height.
#ifndef TESSICK_IMAGE_SMOOTHER_H_
#define TESSICK_IMAGE_SMOOTHER_H_

#include <cstdint>
#include <vector>

#include "image_processor.h"

namespace tessick {

class ImageSmoother : public ImageProcessor {
 public:
  static const uint32_t kRadius = 3;
  static const uint32_t kKernelSize = 2 * kRadius + 1;
  // Row k weighs window row r - 3 + k, column m window column i + m.
  static const int kKernel[kKernelSize][kKernelSize];

  ImageSmoother(ImageFile*& image, bool verbose) : ImageProcessor(image, verbose) {}

  // Writes a "SMOOTH_" file. False (logged) for an image narrower than 7
  // pixels or when a row can't be read or written.
  bool smooth(ImageFile*& result);

  // R | G << 8 | B << 16 | A << 24.
  static uint32_t colorKey(const RowPixel& p) {
    return uint32_t{p.r} | uint32_t{p.g} << 8 | uint32_t{p.b} << 16 | uint32_t{p.a} << 24;
  }
  // The winning key of the 7x7 window whose top-left key is rows[0][column]
  // (rows[k] is window row k).
  static uint32_t windowWinner(const uint32_t* const rows[kKernelSize], uint32_t column);

 private:
  bool loadRow(uint32_t y);
  void smoothRow(uint32_t r, RowPixel* pixels);

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint32_t> ring_;  // kKernelSize rows of width_ keys; row y in slot y % 7
};

}  // namespace tessick

#endif  // TESSICK_IMAGE_SMOOTHER_H_
