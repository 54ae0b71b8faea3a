// The scaling step: resizes the current image by exact area averaging of
// every sample ("colorAverage"), or by averaging the two bytes of each
// colour's key in the fixed palette ("fixedPalette") so the result again
// shows palette colours.
//
// The arithmetic follows a fixed recipe of single- and double-precision
// steps so results are byte-exact; this file must be compiled without
// floating-point contraction or fast-math.
#ifndef TESSICK_IMAGE_SCALER_H_
#define TESSICK_IMAGE_SCALER_H_

#include <cstdint>
#include <vector>

#include "image_processor.h"

namespace tessick {

enum ScaleMethod { kColorAverage = 0, kFixedPalette = 1 };

// floor(x), or x - 1 when x is a whole number: the index of the source cell
// that holds the point just below x.
float previousCellIndex(float x);

class ImageScaler : public ImageProcessor {
 public:
  ImageScaler(ImageFile*& image, bool verbose) : ImageProcessor(image, verbose) {}

  // Writes a "SCALE_" file of newWidth x newHeight (0 keeps that side).
  // When both factors come out as 1.0, logs "No scaling needed for %s.",
  // writes nothing, leaves `result` alone and returns true. A method other
  // than 0 and 1 writes blank rows. False when the
  // file can't be written or a row can't be read (logged).
  bool scale(uint32_t newWidth, uint32_t newHeight, int method, ImageFile*& result);

 public:
  // One source column's share of an output column.
  struct ColumnCell {
    uint32_t column;  // int(cx)
    float cx;
    double wx;
    bool inside;  // cx < maxX
  };

 private:
  bool scaleColorAverage(float fx, float fy, uint32_t newWidth, uint32_t newHeight,
                         ImageFile& output);
  bool scaleFixedPalette(float fx, float fy, uint32_t newWidth, uint32_t newHeight,
                         ImageFile& output);
  // Shared loops of both methods. `palette` selects the key averaging.
  bool scaleRows(float fx, float fy, uint32_t newWidth, uint32_t newHeight, bool palette,
                 ImageFile& output);
  void traceFactors(float fx, float fy) const;
  // Every output column's cells in the order the column loop visits them,
  // flattened: column j's cells are cells[first[j] .. first[j+1]).
  void columnCells(float fx, uint32_t newWidth, float maxX, std::vector<ColumnCell>& cells,
                   std::vector<size_t>& first) const;
};

}  // namespace tessick

#endif  // TESSICK_IMAGE_SCALER_H_
