#include "image_border.h"

#include <cstring>
#include <string>
#include <utility>

#include "qel_util/log.h"
#include "trace.h"

namespace tessick {

bool ImageBorder::addBorder(uint32_t left, uint32_t right, uint32_t bottom, uint32_t top,
                            ImageFile*& result) {
  result = nullptr;
  if (verbose_) {
    traceLine(true, "ImageBorder::addBorder " + std::to_string(left) + ", " +
                        std::to_string(right) + ", " + std::to_string(bottom) + ", " +
                        std::to_string(top));
    if (left == 0 && right == 0 && bottom == 0 && top == 0) {
      qel_util::Log::primary().info("No padding needed - cutting anyway.");
    }
  }
  // The margin written first is the one at the start of the file's rows.
  if (image_->getTopRowFirst() == 1) std::swap(bottom, top);
  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  const uint64_t newWidth = uint64_t{width} + left + right;
  const uint64_t newHeight = uint64_t{height} + bottom + top;
  if (newWidth > UINT32_MAX || newHeight > UINT32_MAX) {
    qel_util::Log::primary().error("Padded size of %s is too large.", image_->getName().c_str());
    return false;
  }
  auto output = createOutput("PAD_", static_cast<uint32_t>(newWidth),
                             static_cast<uint32_t>(newHeight), image_->getChannels());
  if (!output) return false;

  Row row = newRow(static_cast<uint32_t>(newWidth));
  uint32_t sourceRow = 0;
  bool ok = true;
  for (uint32_t y = 0; ok && y < newHeight; ++y) {
    std::memset(row.get(), 0, sizeof(RowPixel) * newWidth);
    if (y >= bottom && sourceRow < height) {
      Row source = image_->readRow(sourceRow, 0, width);
      if (!source) {
        ok = false;
        break;
      }
      std::memcpy(row.get() + left, source.get(), sizeof(RowPixel) * width);
      ++sourceRow;
    }
    ok = output->writeRow(y, row.get(), static_cast<uint32_t>(newWidth));
  }
  return finishOutput(std::move(output), ok, nullptr, result);
}

}  // namespace tessick
