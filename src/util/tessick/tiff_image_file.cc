#include "tiff_image_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "qel_util/log.h"
#include "tiff_messages.h"
#include "trace.h"

namespace tessick {

namespace {

const char kDescription[] = "Created by the Orvane Tessick.";

// Row buffers up to this size are allocated on the header's word. A larger
// row is first shown to be there: the first strip must be stored on disk
// and decode to a whole row. Padding can make a file as large as any bound
// taken from its size, and a few kilobytes of deflate or LZW data decode to
// megabytes, so only decoding tells what the strips really hold.
const uint64_t kUncheckedRowBytes = uint64_t{1} << 20;

int compressionCodeOf(uint16_t tag) {
  switch (tag) {
    case COMPRESSION_NONE: return kCompressionNone;
    case COMPRESSION_LZW: return kCompressionLzw;
    case COMPRESSION_PACKBITS: return kCompressionPackBits;
    default: return kCompressionOther;
  }
}

}  // namespace

TIFFImageFile::TIFFImageFile(const std::string& name, bool verbose)
    : ImageFile(name, verbose),
      handle_(nullptr),
      writing_(false),
      compressionTag_(COMPRESSION_NONE),
      rowsPerStrip_(1),
      nextRow_(0),
      writeDescriptor_(-1),
      openErrno_(0) {
  topRowFirst_ = 1;
  installTiffMessageHandlers();
}

TIFFImageFile::~TIFFImageFile() {
  releaseHandle();
  if (writeDescriptor_ >= 0) ::close(writeDescriptor_);
}

void TIFFImageFile::releaseHandle() {
  if (handle_ == nullptr) return;
  TIFFClose(handle_);
  handle_ = nullptr;
}

bool TIFFImageFile::open(bool forWrite) {
  const char* mode = forWrite ? "w" : "r";
  traceLine(verbose_, "Opening " + name_ + " [" + mode + "]");
  releaseHandle();
  clearTiffMessages();
  std::string reason;
  if (forWrite) {
    handle_ = openHandleForWrite();
  } else {
    handle_ = openHandleForRead(name_, reason);
  }
  openErrno_ = handle_ == nullptr ? errno : 0;
  if (handle_ == nullptr) {
    // Our own reason when the file itself couldn't be opened, else what
    // libtiff said about its contents.
    const std::string line = "Error opening file " + name_;
    const std::string text = reason.empty() ? withTiffMessages(line) : line + ": " + reason + ".";
    qel_util::Log::primary().error("%s", text.c_str());
    return false;
  }
  writing_ = forWrite;
  bool ok = forWrite ? openForWrite() : openForRead();
  if (!ok) {
    releaseHandle();
    return false;
  }
  fileType_ = kFileTiff;
  opened_ = true;
  return true;
}

TIFF* TIFFImageFile::openHandleForWrite() {
  if (writeDescriptor_ < 0) return TIFFOpen(name_.c_str(), "w");
  TIFF* handle = TIFFFdOpen(writeDescriptor_, name_.c_str(), "w");
  if (handle != nullptr) writeDescriptor_ = -1;  // TIFFClose closes it now
  return handle;
}

// A FIFO or a device is refused before libtiff reads from it: it could
// wait for a writer, or never end. "m": read through read(2) rather than a
// mapping of the whole file, so memory stays a few rows whatever the image
// size.
TIFF* TIFFImageFile::openHandleForRead(const std::string& name, std::string& reason) {
  const int fd = openRegularFile(name, reason);
  if (fd < 0) return nullptr;
  TIFF* handle = TIFFFdOpen(fd, name.c_str(), "rm");
  if (handle == nullptr) {
    const int saved = errno;
    ::close(fd);  // a failed TIFFFdOpen leaves the descriptor to us
    errno = saved;
  }
  return handle;
}

bool TIFFImageFile::openForWrite() {
  TIFFSetField(handle_, TIFFTAG_IMAGEWIDTH, width_);
  TIFFSetField(handle_, TIFFTAG_IMAGELENGTH, height_);
  TIFFSetField(handle_, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(channels_ > 0xffff ? 0xffff : channels_));
  if (channels_ > 5) {
    qel_util::Log::primary().error("Channel count > 5 is not currently supported. Cannot continue.");
    return false;
  }
  TIFFSetField(handle_, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(handle_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(handle_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(handle_, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(handle_, TIFFTAG_IMAGEDESCRIPTION, kDescription);
  TIFFSetField(handle_, TIFFTAG_SUBFILETYPE, 0);

  // The tag never names more extra samples than the file has.
  size_t available = channels_ > 3 ? channels_ - 3 : 0;
  std::vector<uint16_t> extra;
  for (size_t i = 0; i < extraSampleTypes_.size() && i < available; ++i) {
    int type = extraSampleTypes_[i];
    if (type == kAssociatedAlpha) {
      traceLine(verbose_, "setting associated alpha channel");
      extra.push_back(EXTRASAMPLE_ASSOCALPHA);
    } else if (type == kUnassociatedAlpha) {
      traceLine(verbose_, "setting unassociated alpha channel");
      extra.push_back(EXTRASAMPLE_UNASSALPHA);
    } else {
      traceLine(verbose_, "setting unspecified channel");
      extra.push_back(EXTRASAMPLE_UNSPECIFIED);
    }
  }
  if (extraSampleTypes_.empty() && channels_ == 4) {
    traceLine(verbose_, "forcing EXTRASAMPLE_UNASSALPHA");
    extra.push_back(EXTRASAMPLE_UNASSALPHA);
  }
  if (!extra.empty()) {
    TIFFSetField(handle_, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  }
  // libtiff writes RowsPerStrip in any case; left unset it would make the
  // whole image one strip and buffer all of it. Strips of about 8 KB keep
  // the writer's memory to a few rows.
  TIFFSetField(handle_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(handle_, 0));
  scanline_.assign(static_cast<size_t>(width_) * channels_, 0);
  return true;
}

bool TIFFImageFile::openForRead() {
  uint16_t photometric = 0;
  TIFFGetField(handle_, TIFFTAG_PHOTOMETRIC, &photometric);
  if (photometric != PHOTOMETRIC_RGB) {
    qel_util::Log::primary().error(
        "%s%s%s", "Unsupported PhotoMetric Type! Cannot Continue. ",
        "Type must be PHOTOMETRIC_RGB. Run 'tiffinfo' for more ", "details.");
    return false;
  }
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t samples = 0;
  TIFFGetField(handle_, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(handle_, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(handle_, TIFFTAG_SAMPLESPERPIXEL, &samples);
  width_ = width;
  height_ = height;
  channels_ = samples;

  compressionTag_ = 0;
  TIFFGetField(handle_, TIFFTAG_COMPRESSION, &compressionTag_);
  compressionCode_ = compressionCodeOf(compressionTag_);

  uint16_t orientation = 0;
  TIFFGetField(handle_, TIFFTAG_ORIENTATION, &orientation);
  if (orientation > ORIENTATION_TOPLEFT) {
    qel_util::Log::primary().error("Image must have a Top Left Orientation. Cannot continue.");
    return false;
  }
  if (!checkReadableLayout()) return false;

  traceLine(verbose_, "  width        = " + std::to_string(width_));
  traceLine(verbose_, "  height       = " + std::to_string(height_));
  traceLine(verbose_, "  numChannels  = " + std::to_string(channels_));
  traceLine(verbose_, "  compresssion = " + std::to_string(compressionCode_));
  readExtraSamples();

  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(handle_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip_ = rowsPerStrip == 0 ? 1 : rowsPerStrip;
  nextRow_ = 0;
  scanline_.assign(static_cast<size_t>(TIFFScanlineSize64(handle_)), 0);
  return true;
}

// The row layout holds 8-bit samples of 3 to 5 channels in pixel order; the
// reader refuses what it would otherwise misread.
bool TIFFImageFile::checkReadableLayout() {
  qel_util::Log& log = qel_util::Log::primary();
  if (TIFFIsTiled(handle_)) {
    log.error("Tiled TIFF files are not supported (%s). Cannot continue.", name_.c_str());
    return false;
  }
  uint16_t bits = 0;
  TIFFGetFieldDefaulted(handle_, TIFFTAG_BITSPERSAMPLE, &bits);
  if (bits != 8) {
    log.error("Unsupported bits per sample (%u) in %s: must be 8. Cannot continue.",
              static_cast<unsigned>(bits), name_.c_str());
    return false;
  }
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(handle_, TIFFTAG_PLANARCONFIG, &planar);
  if (planar != PLANARCONFIG_CONTIG) {
    log.error("Separate sample planes are not supported (%s). Cannot continue.", name_.c_str());
    return false;
  }
  if (channels_ < 3 || channels_ > 5) {
    log.error("Unsupported sample count (%u) in %s: must be 3 to 5. Cannot continue.",
              static_cast<unsigned>(channels_), name_.c_str());
    return false;
  }
  // Rows are read into buffers of the announced width: a width that the
  // file's data can't fill is refused before a buffer of that size exists.
  // A large row is checked by decoding the first strip, which libtiff reads
  // whole into memory; that strip must lie in blocks the file really has,
  // since a sparse file's holes read as zeros without taking any disk.
  const uint64_t rowBytes = uint64_t{width_} * channels_;
  struct stat status;
  uint64_t fileSize = 0;
  uint64_t storedBytes = 0;
  if (fstat(TIFFFileno(handle_), &status) == 0 && status.st_size > 0) {
    fileSize = static_cast<uint64_t>(status.st_size);
    storedBytes = static_cast<uint64_t>(status.st_blocks) * 512;
  }
  if (rowBytes == 0 || (compressionTag_ == COMPRESSION_NONE && rowBytes > fileSize) ||
      static_cast<uint64_t>(TIFFScanlineSize64(handle_)) != rowBytes ||
      (rowBytes > kUncheckedRowBytes && (TIFFGetStrileByteCount(handle_, 0) > storedBytes ||
                                         !firstStripHoldsRow(rowBytes)))) {
    log.error("Image width (%u) of %s does not match its data. Cannot continue.",
              static_cast<unsigned>(width_), name_.c_str());
    return false;
  }
  return true;
}

// Decodes the start of the first strip through a handle of its own (a
// partly decoded strip would leave handle_ mid-strip), with a buffer that
// doubles only after the data has filled the previous one: what is
// allocated stays within twice what the strip really holds.
bool TIFFImageFile::firstStripHoldsRow(uint64_t rowBytes) const {
  std::string reason;
  std::unique_ptr<TIFF, void (*)(TIFF*)> probe(openHandleForRead(name_, reason), TIFFClose);
  if (!probe) return false;
  for (uint64_t size = kUncheckedRowBytes;; size *= 2) {
    const uint64_t wanted = std::min(size, rowBytes);
    std::vector<uint8_t> buffer(static_cast<size_t>(wanted));
    const tmsize_t got =
        TIFFReadEncodedStrip(probe.get(), 0, buffer.data(), static_cast<tmsize_t>(wanted));
    if (got < 0 || static_cast<uint64_t>(got) != wanted) return false;
    if (wanted == rowBytes) return true;
  }
}

void TIFFImageFile::readExtraSamples() {
  uint16_t count = 0;
  uint16_t* types = nullptr;
  TIFFGetField(handle_, TIFFTAG_EXTRASAMPLES, &count, &types);
  if (count != 0 && types != nullptr) {
    extraSampleTypes_.clear();
    for (uint16_t i = 0; i < count; ++i) {
      if (types[i] == EXTRASAMPLE_ASSOCALPHA) {
        traceLine(verbose_, "got associated alpha channel");
        extraSampleTypes_.push_back(kAssociatedAlpha);
      } else if (types[i] == EXTRASAMPLE_UNASSALPHA) {
        traceLine(verbose_, "got unassociated alpha channel");
        extraSampleTypes_.push_back(kUnassociatedAlpha);
      } else {
        traceLine(verbose_, "got unspecified channel");
        extraSampleTypes_.push_back(kUnspecifiedSample);
      }
    }
    traceLine(verbose_, std::to_string(count) + " extra sample(s) included!");
    return;
  }
  if (channels_ == 4) {
    traceLine(verbose_, "defaulting to 1 implied un-associated alpha channel");
    extraSampleTypes_.assign(1, kUnassociatedAlpha);
  }
}

bool TIFFImageFile::readScanline(uint32_t row) {
  if (compressionTag_ != COMPRESSION_NONE) {
    // Decode forward without asking the codec to seek: from where libtiff
    // stands when that is earlier in the same strip, else from the strip's
    // first row.
    uint32_t stripStart = row - row % rowsPerStrip_;
    uint32_t from = (nextRow_ >= stripStart && nextRow_ <= row) ? nextRow_ : stripStart;
    for (uint32_t r = from; r < row; ++r) {
      if (TIFFReadScanline(handle_, scanline_.data(), r, 0) < 0) return false;
    }
  }
  if (TIFFReadScanline(handle_, scanline_.data(), row, 0) < 0) return false;
  nextRow_ = row + 1;
  return true;
}

Row TIFFImageFile::readRow(uint32_t row, uint32_t firstColumn, uint32_t count) {
  qel_util::Log& log = qel_util::Log::primary();
  if (handle_ == nullptr || writing_) {
    log.error("Error reading row %u of %s: not open for reading.", row, name_.c_str());
    return nullptr;
  }
  if (row >= height_ || firstColumn > width_ || count > width_ - firstColumn) {
    log.error("Error reading row %u of %s: outside the image.", row, name_.c_str());
    return nullptr;
  }
  clearTiffMessages();
  if (!readScanline(row)) {
    nextRow_ = height_;  // unknown position: restart at the strip next time
    log.error("%s", withTiffMessages("Error reading row " + std::to_string(row) + " of " + name_)
                        .c_str());
    return nullptr;
  }
  Row result(new RowPixel[count]);
  const uint8_t* src = scanline_.data() + static_cast<size_t>(firstColumn) * channels_;
  RowPixel* out = result.get();
  switch (channels_) {
    case 3:
      for (uint32_t i = 0; i < count; ++i, src += 3) out[i] = RowPixel{src[0], src[1], src[2], 255, 0};
      break;
    case 4:
      for (uint32_t i = 0; i < count; ++i, src += 4) {
        out[i] = RowPixel{src[0], src[1], src[2], src[3], 0};
      }
      break;
    default:
      for (uint32_t i = 0; i < count; ++i, src += 5) {
        out[i] = RowPixel{src[0], src[1], src[2], src[3], src[4]};
      }
      break;
  }
  return result;
}

bool TIFFImageFile::writeRow(uint32_t row, const RowPixel* pixels, uint32_t count) {
  qel_util::Log& log = qel_util::Log::primary();
  if (handle_ == nullptr || !writing_ || count > width_) {
    log.error("Error writing row %u of %s.", row, name_.c_str());
    return false;
  }
  std::fill(scanline_.begin(), scanline_.end(), 0);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* src = &pixels[i].r;
    std::copy(src, src + channels_, scanline_.data() + static_cast<size_t>(i) * channels_);
  }
  clearTiffMessages();
  if (TIFFWriteScanline(handle_, scanline_.data(), row, 0) < 0) {
    log.error("%s", withTiffMessages("Error writing row " + std::to_string(row) + " of " + name_)
                        .c_str());
    return false;
  }
  return true;
}

bool TIFFImageFile::close() {
  if (handle_ == nullptr) return true;
  bool ok = true;
  clearTiffMessages();
  if (writing_ && TIFFFlush(handle_) != 1) {
    qel_util::Log::primary().error("%s", withTiffMessages("Error writing " + name_).c_str());
    ok = false;
  }
  releaseHandle();
  return ok;
}

}  // namespace tessick
