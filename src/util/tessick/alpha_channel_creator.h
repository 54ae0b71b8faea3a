// The alpha step: a 4-channel copy of the current image in which listed
// colours become fully transparent and every other pixel gets one opacity,
// optionally turning grey pixels into a white overlay.
#ifndef TESSICK_ALPHA_CHANNEL_CREATOR_H_
#define TESSICK_ALPHA_CHANNEL_CREATOR_H_

#include <cstdint>
#include <vector>

#include "command_line_options.h"
#include "image_processor.h"

namespace tessick {

class AlphaChannelCreator : public ImageProcessor {
 public:
  AlphaChannelCreator(ImageFile*& image, bool verbose) : ImageProcessor(image, verbose) {}

  // Writes an "ALPHA_" file. Per pixel, the first rule that applies:
  // R,G,B equal a listed colour -> (0,0,0,0); greyMask and R==G==B ->
  // (255,255,255,min(R,maxAlpha)); otherwise A = maxAlpha. False when the
  // file can't be written (logged).
  bool createAlphaChannel(const std::vector<ColorTriple>& colors, ImageFile*& result,
                          uint8_t maxAlpha, bool greyMask);

  // The rule above for one pixel (X is left alone).
  static void applyAlpha(const std::vector<ColorTriple>& colors, uint8_t maxAlpha, bool greyMask,
                         RowPixel& pixel);
};

}  // namespace tessick

#endif  // TESSICK_ALPHA_CHANNEL_CREATOR_H_
