#include "alpha_channel_creator.h"

#include <utility>

#include "qel_util/log.h"

namespace tessick {

void AlphaChannelCreator::applyAlpha(const std::vector<ColorTriple>& colors, uint8_t maxAlpha,
                                     bool greyMask, RowPixel& p) {
  for (const ColorTriple& c : colors) {
    if (c.r == p.r && c.g == p.g && c.b == p.b) {
      p.r = p.g = p.b = p.a = 0;
      return;
    }
  }
  if (greyMask && p.r == p.g && p.g == p.b) {
    p.a = p.r < maxAlpha ? p.r : maxAlpha;
    p.r = p.g = p.b = 255;
    return;
  }
  p.a = maxAlpha;
}

bool AlphaChannelCreator::createAlphaChannel(const std::vector<ColorTriple>& colors,
                                             ImageFile*& result, uint8_t maxAlpha, bool greyMask) {
  result = nullptr;
  if (image_->getChannels() > 3) {
    qel_util::Log::primary().debug("Alpha channel already exists in file %s. Overwriting.",
                                   image_->getName().c_str());
  }
  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  auto output = createOutput("ALPHA_", width, height, 4);
  if (!output) return false;
  bool ok = true;
  for (uint32_t y = 0; ok && y < height; ++y) {
    Row row = image_->readRow(y, 0, width);
    if (!row) {
      ok = false;
      break;
    }
    for (uint32_t i = 0; i < width; ++i) applyAlpha(colors, maxAlpha, greyMask, row[i]);
    ok = output->writeRow(y, row.get(), width);
  }
  return finishOutput(std::move(output), ok, "Alpha Channel Creation Complete.", result);
}

}  // namespace tessick
