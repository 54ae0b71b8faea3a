#include "tessickter.h"

#include <string>
#include <utility>

#include "qel_util/log.h"
#include "trace.h"

namespace tessick {

namespace {

long asLong(uint32_t value) { return static_cast<long>(value); }

std::string number(uint32_t value) { return std::to_string(value); }

}  // namespace

bool Tessickter::checkBounds() {
  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  if (cutWidth_ == 0) cutWidth_ = width - lowerLeftX_;
  if (cutHeight_ == 0) cutHeight_ = height - lowerLeftY_;

  qel_util::Log& log = qel_util::Log::primary();
  if (lowerLeftX_ > width) {
    log.error("Lower Left X-coordinate (%ld) is out of range! Image width = %ld.",
              asLong(lowerLeftX_), asLong(width));
    return false;
  }
  if (lowerLeftY_ > height) {
    log.error("Lower Left Y-coordinate (%ld) is out of range! Image height = %ld.",
              asLong(lowerLeftY_), asLong(height));
    return false;
  }
  if (cutWidth_ > width) {
    log.error("Cut Width is out of range! Cut width (%ld) > image width (%ld).",
              asLong(cutWidth_), asLong(width));
    return false;
  }
  if (cutHeight_ > height) {
    log.error("Cut Height is out of range! Cut height (%ld) > image height (%ld).",
              asLong(cutHeight_), asLong(height));
    return false;
  }
  // 64-bit sums: two in-range values can still overflow 32 bits.
  if (uint64_t{lowerLeftX_} + cutWidth_ > width) {
    log.error("Lower Left X-coordinate (%ld) + cutWidth (%ld) > original image width (%ld).",
              asLong(lowerLeftX_), asLong(cutWidth_), asLong(width));
    return false;
  }
  if (uint64_t{lowerLeftY_} + cutHeight_ > height) {
    log.error("Lower Left Y-coordinate (%ld) + cutHeight (%ld) > original image height (%ld).",
              asLong(lowerLeftY_), asLong(cutHeight_), asLong(height));
    return false;
  }
  // A corner on the right or top edge leaves nothing to cut.
  if (cutWidth_ == 0 || cutHeight_ == 0) {
    log.error("Cut size (%ld x %ld) is empty. Cannot cut an empty rectangle.", asLong(cutWidth_),
              asLong(cutHeight_));
    return false;
  }
  return true;
}

bool Tessickter::cut(uint32_t lowerLeftX, uint32_t lowerLeftY, uint32_t cutWidth,
                     uint32_t cutHeight, ImageFile*& result) {
  result = nullptr;
  lowerLeftX_ = lowerLeftX;
  lowerLeftY_ = lowerLeftY;
  cutWidth_ = cutWidth;
  cutHeight_ = cutHeight;
  if (!checkBounds()) return false;

  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  if (lowerLeftX_ == 0 && lowerLeftY_ == 0 && cutWidth_ == width && cutHeight_ == height) {
    qel_util::Log::primary().debug("No cut needed - cutting anyway.");
  }
  traceLine(verbose_, "Cutting image at " + number(lowerLeftX_) + "," + number(lowerLeftY_) +
                          ". Size = " + number(cutWidth_) + "," + number(cutHeight_) + ". ");

  const uint32_t firstColumn = lowerLeftX_;
  const uint32_t lastColumn = lowerLeftX_ + cutWidth_ - 1;
  uint32_t firstRow = lowerLeftY_;
  uint32_t lastRow = lowerLeftY_ + cutHeight_ - 1;
  if (image_->getTopRowFirst() == 1) {
    firstRow = height - (lowerLeftY_ + cutHeight_);
    lastRow = (height - 1) - lowerLeftY_;
  }
  traceLine(verbose_, "  origin X    = " + number(firstColumn));
  traceLine(verbose_, "  maxExtent X = " + number(lastColumn));
  traceLine(verbose_, "  origin Y    = " + number(firstRow));
  traceLine(verbose_, "  maxExtent Y = " + number(lastRow));
  traceLine(verbose_, "  cutWidth    = " + number(cutWidth_));
  traceLine(verbose_, "  cutHeight   = " + number(cutHeight_));

  auto output = createOutput("CUT_", cutWidth_, cutHeight_, image_->getChannels());
  if (!output) return false;

  // LZW and PackBits files are read from their first row on, as a stream.
  uint32_t skipPoint = 0;
  int compression = image_->getCompressionCode();
  if (compression == kCompressionLzw || compression == kCompressionPackBits) {
    skipPoint = firstRow;
    firstRow = 0;
  }
  bool ok = true;
  uint32_t written = 0;
  uint32_t reported = 0;
  for (uint32_t r = firstRow; ok && r <= lastRow; ++r) {
    Row pixels = image_->readRow(r, firstColumn, cutWidth_);
    if (!pixels) {
      ok = false;
      break;
    }
    if (r < skipPoint) continue;
    ok = output->writeRow(written, pixels.get(), cutWidth_);
    ++written;
    uint32_t percent = static_cast<uint32_t>(uint64_t{written} * 100 / cutHeight_);
    if (percent != reported && percent % 10 == 0) {
      reported = percent;
      traceLine(verbose_, "  " + number(percent) + "% complete.");
    }
  }
  return finishOutput(std::move(output), ok, "Image Cut Complete.", result);
}

}  // namespace tessick
