// The blend step: lays a blend file (a TIFF with an alpha channel) over the
// current image at a position and writes the composite as a "BLEND_" file
// of the current image's size and channels.
#ifndef TESSICK_IMAGE_BLENDER_H_
#define TESSICK_IMAGE_BLENDER_H_

#include <cstdint>
#include <string>

#include "image_processor.h"

namespace tessick {

class ImageBlender : public ImageProcessor {
 public:
  ImageBlender(ImageFile*& image, bool verbose) : ImageProcessor(image, verbose) {}

  // blendFilePosX is the column of the blend file's left edge, blendFilePosY
  // the rows between the image's bottom and the blend file's bottom.
  // sampleNumber picks the blend file's alpha (2: the fifth sample, else the
  // fourth) and its extra-sample type (entry sampleNumber - 1). A
  // non-negative forcedAlphaVal sets the alpha of covered pixels. False
  // (logged) when a check fails or a file can't be read or written.
  bool blend(const std::string& blendImageFile, uint32_t blendFilePosX, uint32_t blendFilePosY,
             uint32_t sampleNumber, ImageFile*& result, int forcedAlphaVal);

  // Lays `source` over `destination` in place.
  static void blendPixel(RowPixel& destination, const RowPixel& source, uint32_t sampleNumber,
                         int extraSampleType, int forcedAlphaVal);
};

}  // namespace tessick

#endif  // TESSICK_IMAGE_BLENDER_H_
