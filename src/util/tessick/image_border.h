// Surrounds the current image with transparent black margins.
#ifndef TESSICK_IMAGE_BORDER_H_
#define TESSICK_IMAGE_BORDER_H_

#include <cstdint>

#include "image_processor.h"

namespace tessick {

class ImageBorder : public ImageProcessor {
 public:
  ImageBorder(ImageFile*& image, bool verbose) : ImageProcessor(image, verbose) {}

  // Writes a "PAD_" file of (width + left + right) x (height + bottom +
  // top) pixels: the image shifted right by `left`, with `bottom` blank rows
  // below it and `top` above it as seen on screen; margins are (0,0,0,0,0).
  // False when the padded size doesn't fit 32 bits or the file can't be
  // written (logged).
  bool addBorder(uint32_t left, uint32_t right, uint32_t bottom, uint32_t top,
                 ImageFile*& result);
};

}  // namespace tessick

#endif  // TESSICK_IMAGE_BORDER_H_
