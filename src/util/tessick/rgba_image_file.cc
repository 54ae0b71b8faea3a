#include "rgba_image_file.h"

#include <string>

#include "qel_util/log.h"
#include "trace.h"

namespace tessick {

RGBAImageFile::RGBAImageFile(const std::string& name, bool verbose)
    : ImageFile(name, verbose), handle_(nullptr) {
  topRowFirst_ = 0;
}

RGBAImageFile::~RGBAImageFile() { close(); }

bool RGBAImageFile::open(bool forWrite) {
  close();
  if (forWrite) {
    if (width_ == 0 || width_ > 0xffff || height_ > 0xffff || channels_ < 3 || channels_ > 5) {
      qel_util::Log::primary().error("Could not open file %s.", name_.c_str());
      return false;
    }
    handle_ = iopen(name_.c_str(), "w", sgiType(true, 1), 3, width_, height_, channels_);
  } else {
    handle_ = iopen(name_.c_str(), "r");
  }
  if (handle_ == nullptr) {
    qel_util::Log::primary().error("Could not open file %s.", name_.c_str());
    return false;
  }
  width_ = handle_->xsize;
  height_ = handle_->ysize;
  channels_ = handle_->zsize;
  compressionCode_ = isRle(handle_->type) ? kCompressionSgiRle : kCompressionNone;
  traceLine(verbose_, "  width        = " + std::to_string(width_));
  traceLine(verbose_, "  height       = " + std::to_string(height_));
  traceLine(verbose_, "  numChannels  = " + std::to_string(channels_));
  traceLine(verbose_, "  compresssion = " + std::to_string(compressionCode_));
  channelRow_.assign(width_, 0);
  fileType_ = kFileSgi;
  opened_ = true;
  return true;
}

Row RGBAImageFile::readRow(uint32_t row, uint32_t firstColumn, uint32_t count) {
  if (handle_ == nullptr || row >= height_ || firstColumn > width_ ||
      count > width_ - firstColumn) {
    qel_util::Log::primary().error("Error reading row %u of %s.", row, name_.c_str());
    return nullptr;
  }
  Row result = newRow(count);
  const unsigned shift = bytesPerValue(handle_->type) == 2 ? 8 : 0;
  const uint32_t channels = channels_ < 5 ? channels_ : 5;
  for (uint32_t z = 0; z < channels; ++z) {
    if (getrow(handle_, channelRow_.data(), row, z) < 0) {
      qel_util::Log::primary().error("Error reading row %u of %s.", row, name_.c_str());
      return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t v = static_cast<uint8_t>(channelRow_[firstColumn + i] >> shift);
      RowPixel& p = result[i];
      if (channels < 3) {
        if (z == 0) p.r = p.g = p.b = v;
        if (z == 1) p.a = v;
      } else {
        uint8_t* samples = &p.r;
        samples[z] = v;
      }
    }
  }
  if (channels == 1 || channels == 3) {
    for (uint32_t i = 0; i < count; ++i) result[i].a = 255;
  }
  return result;
}

bool RGBAImageFile::writeRow(uint32_t row, const RowPixel* pixels, uint32_t count) {
  if (handle_ == nullptr || count > width_) {
    qel_util::Log::primary().error("Error writing row %u of %s.", row, name_.c_str());
    return false;
  }
  for (uint32_t z = 0; z < channels_ && z < 5; ++z) {
    std::fill(channelRow_.begin(), channelRow_.end(), 0);
    for (uint32_t i = 0; i < count; ++i) channelRow_[i] = (&pixels[i].r)[z];
    if (putrow(handle_, channelRow_.data(), row, z) < 0) {
      qel_util::Log::primary().error("Error writing row %u of %s.", row, name_.c_str());
      return false;
    }
  }
  return true;
}

bool RGBAImageFile::close() {
  if (handle_ == nullptr) return true;
  int result = iclose(handle_);
  handle_ = nullptr;
  return result == 0;
}

}  // namespace tessick
