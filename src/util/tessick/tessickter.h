// The cut: copies a rectangle of the current image, given in lower-left
// coordinates whatever the file's row order, into a new "CUT_" file.
#ifndef TESSICK_TESSICKTER_H_
#define TESSICK_TESSICKTER_H_

#include <cstdint>

#include "image_processor.h"

namespace tessick {

class Tessickter : public ImageProcessor {
 public:
  Tessickter(ImageFile*& image, bool verbose)
      : ImageProcessor(image, verbose), lowerLeftX_(0), lowerLeftY_(0), cutWidth_(0), cutHeight_(0) {}

  // Cuts cutWidth x cutHeight pixels whose lower-left corner is column
  // lowerLeftX, lowerLeftY rows above the bottom. A size of 0 reaches the
  // image's right or top edge. False (logged) when the rectangle doesn't lie
  // inside the image, is empty, or the file can't be written; no file is
  // created when the rectangle is refused.
  bool cut(uint32_t lowerLeftX, uint32_t lowerLeftY, uint32_t cutWidth, uint32_t cutHeight,
           ImageFile*& result);

 private:
  bool checkBounds();

  uint32_t lowerLeftX_;
  uint32_t lowerLeftY_;
  uint32_t cutWidth_;
  uint32_t cutHeight_;
};

}  // namespace tessick

#endif  // TESSICK_TESSICKTER_H_
