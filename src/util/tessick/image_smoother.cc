#include "image_smoother.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "qel_util/log.h"
#include "signal_cleanup.h"
#include "trace.h"

namespace tessick {

const int ImageSmoother::kKernel[kKernelSize][kKernelSize] = {
    {1, 1, 2, 2, 2, 1, 1}, {1, 2, 2, 4, 2, 2, 1}, {2, 2, 4, 8, 4, 2, 2}, {2, 4, 8, 16, 8, 4, 2},
    {2, 2, 4, 8, 4, 2, 2}, {1, 2, 2, 4, 2, 2, 1}, {1, 1, 2, 2, 2, 1, 1},
};

uint32_t ImageSmoother::windowWinner(const uint32_t* const rows[kKernelSize], uint32_t column) {
  // Flat areas, the bulk of a few-colour image: one colour wins outright.
  const uint32_t centre = rows[kRadius][column + kRadius];
  bool flat = true;
  for (uint32_t k = 0; k < kKernelSize; ++k) {
    for (uint32_t m = 0; m < kKernelSize; ++m) flat &= rows[k][column + m] == centre;
  }
  if (flat) return centre;
  // At most 49 colours: a flat pair of arrays searched linearly is small and
  // fast for the few-colour images this filter is meant for.
  uint32_t keys[kKernelSize * kKernelSize];
  int weights[kKernelSize * kKernelSize];
  uint32_t count = 0;
  for (uint32_t k = 0; k < kKernelSize; ++k) {
    const uint32_t* row = rows[k] + column;
    for (uint32_t m = 0; m < kKernelSize; ++m) {
      const uint32_t key = row[m];
      uint32_t i = 0;
      while (i < count && keys[i] != key) ++i;
      if (i == count) {
        keys[count] = key;
        weights[count] = 0;
        ++count;
      }
      weights[i] += kKernel[k][m];
    }
  }
  uint32_t winner = 0;
  int best = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (weights[i] > best || (weights[i] == best && keys[i] < winner)) {
      winner = keys[i];
      best = weights[i];
    }
  }
  return winner;
}

bool ImageSmoother::loadRow(uint32_t y) {
  Row row = image_->readRow(y, 0, width_);
  if (!row) return false;
  uint32_t* keys = &ring_[static_cast<size_t>(y % kKernelSize) * width_];
  for (uint32_t x = 0; x < width_; ++x) keys[x] = colorKey(row[x]);
  return true;
}

void ImageSmoother::smoothRow(uint32_t r, RowPixel* pixels) {
  const uint32_t* rows[kKernelSize];
  for (uint32_t k = 0; k < kKernelSize; ++k) {
    rows[k] = &ring_[static_cast<size_t>((r - kRadius + k) % kKernelSize) * width_];
  }
  for (uint32_t i = 0; i + kKernelSize <= width_; ++i) {
    const uint32_t key = windowWinner(rows, i);
    RowPixel& p = pixels[i + kRadius];
    p.r = key & 255;
    p.g = (key >> 8) & 255;
    p.b = (key >> 16) & 255;
    p.a = key >> 24;
  }
}

bool ImageSmoother::smooth(ImageFile*& result) {
  traceLine(verbose_, "Image blur radius     = " + std::to_string(kRadius));
  width_ = image_->getWidth();
  height_ = image_->getHeight();
  const uint32_t channels = image_->getChannels();
  auto output = createOutput("SMOOTH_", width_, height_, channels);
  if (!output) return false;
  traceLine(verbose_, "Image width = " + std::to_string(width_));
  traceLine(verbose_, "Image height = " + std::to_string(height_));
  traceLine(verbose_, "Image channels = " + std::to_string(channels));
  traceLine(verbose_, "Bits per sample (must be 8) = 8");
  if (kKernelSize > width_) {
    qel_util::Log::primary().error("Radius cannot be larger than (%d) half image width.",
                                   static_cast<int>(width_ / 2) - 1);
    // Nothing useful was written: the file is not handed back, so drop it.
    std::string name = output->getName();
    output->close();
    output.reset();
    removeTemporary(name);
    return false;
  }
  ring_.assign(static_cast<size_t>(kKernelSize) * width_, 0);
  uint32_t loaded = 0;  // rows 0 .. loaded-1 have been read
  bool ok = true;
  uint32_t reported = 0;
  for (uint32_t r = 0; ok && r < height_; ++r) {
    const uint32_t needed = r + kRadius + 1 < height_ ? r + kRadius + 1 : height_;
    while (ok && loaded < needed) ok = loadRow(loaded++);
    if (!ok) break;
    Row pixels = newRow(width_);
    const uint32_t* keys = &ring_[static_cast<size_t>(r % kKernelSize) * width_];
    for (uint32_t x = 0; x < width_; ++x) {
      pixels[x].r = keys[x] & 255;
      pixels[x].g = (keys[x] >> 8) & 255;
      pixels[x].b = (keys[x] >> 16) & 255;
      pixels[x].a = keys[x] >> 24;
    }
    if (r >= kRadius && r + kRadius < height_) smoothRow(r, pixels.get());
    ok = output->writeRow(r, pixels.get(), width_);
    const uint32_t percent = static_cast<uint32_t>(uint64_t{r} * 100 / height_);
    if (percent != reported && percent % 10 == 0) {
      reported = percent;
      traceLine(verbose_, "  " + std::to_string(percent) + "% complete.");
    }
  }
  ring_.clear();
  ring_.shrink_to_fit();
  return finishOutput(std::move(output), ok, "Image Smooth Complete.", result);
}

}  // namespace tessick
