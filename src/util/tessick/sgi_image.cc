#include "sgi_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessick {

namespace {

ImageErrorHandler errorHandler = nullptr;

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}
void swap16_array(uint16_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i) values[i] = swap16(values[i]);
}
void swap32_array(uint32_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i) values[i] = swap32(values[i]);
}

// Header layout: field offsets in the file.
const size_t kTypeAt = 2, kDimAt = 4, kXAt = 6, kYAt = 8, kZAt = 10, kMinAt = 12, kMaxAt = 16,
             kWasteAt = 20, kNameAt = 24, kColormapAt = 104;

template <typename T>
T field(const uint8_t* header, size_t at, bool swap) {
  T value;
  std::memcpy(&value, header + at, sizeof value);
  if (!swap) return value;
  return sizeof(T) == 2 ? static_cast<T>(swap16(static_cast<uint16_t>(value)))
                        : static_cast<T>(swap32(static_cast<uint32_t>(value)));
}

template <typename T>
void putField(uint8_t* header, size_t at, T value) {
  std::memcpy(header + at, &value, sizeof value);
}

void encodeHeader(const SgiImage& image, uint8_t* header) {
  std::memset(header, 0, kSgiHeaderBytes);
  putField(header, 0, image.magic);
  putField(header, kTypeAt, image.type);
  putField(header, kDimAt, image.dim);
  putField(header, kXAt, image.xsize);
  putField(header, kYAt, image.ysize);
  putField(header, kZAt, image.zsize);
  putField(header, kMinAt, image.min);
  putField(header, kMaxAt, image.max);
  putField(header, kWasteAt, image.wastebytes);
  std::memcpy(header + kNameAt, image.name, sizeof image.name);
  putField(header, kColormapAt, image.colormap);
}

void decodeHeader(const uint8_t* header, bool swap, SgiImage& image) {
  image.magic = field<uint16_t>(header, 0, swap);
  image.type = field<uint16_t>(header, kTypeAt, swap);
  image.dim = field<uint16_t>(header, kDimAt, swap);
  image.xsize = field<uint16_t>(header, kXAt, swap);
  image.ysize = field<uint16_t>(header, kYAt, swap);
  image.zsize = field<uint16_t>(header, kZAt, swap);
  image.min = field<uint32_t>(header, kMinAt, swap);
  image.max = field<uint32_t>(header, kMaxAt, swap);
  image.wastebytes = field<uint32_t>(header, kWasteAt, swap);
  std::memcpy(image.name, header + kNameAt, sizeof image.name);
  image.name[sizeof image.name - 1] = '\0';
  image.colormap = field<uint32_t>(header, kColormapAt, swap);
}

// Transfers that keep the cached offset: advanced after a complete
// transfer, unknown (-1) after a short one.
ssize_t write_tracked(SgiImage* image, const void* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(image->file, static_cast<const char*>(data) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  image->offset = done == length && image->offset >= 0 ? image->offset + static_cast<off_t>(done)
                                                       : -1;
  return static_cast<ssize_t>(done);
}

ssize_t read_tracked(SgiImage* image, void* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(image->file, static_cast<char*>(data) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  image->offset = done == length && image->offset >= 0 ? image->offset + static_cast<off_t>(done)
                                                       : -1;
  return static_cast<ssize_t>(done);
}

off_t seek_tracked(SgiImage* image, off_t target) {
  if (image->offset == target) return target;
  image->offset = ::lseek(image->file, target, SEEK_SET);
  return image->offset;
}

bool row_out_of_range(const SgiImage* image, unsigned y, unsigned z) {
  return y >= image->ysize || z >= image->zsize;
}

size_t rowIndex(const SgiImage* image, unsigned y, unsigned z) {
  switch (image->dim) {
    case 1: return 0;
    case 2: return y;
    default: return y + static_cast<size_t>(z) * image->ysize;
  }
}

void record_row(SgiImage* image, uint32_t length, unsigned y, unsigned z) {
  if (row_out_of_range(image, y, z)) return;
  const size_t index = rowIndex(image, y, z);
  image->rowstart[index] = image->rleend;
  if (image->rowsize[index] != -1) image->wastebytes += static_cast<uint32_t>(image->rowsize[index]);
  image->rowsize[index] = static_cast<int32_t>(length);
  image->rleend += length;
}

// Fixes y and z for images of fewer dimensions.
void clampPosition(const SgiImage* image, unsigned& y, unsigned& z) {
  if (image->dim <= 2) z = 0;
  if (image->dim == 1) y = 0;
}

int flush_pending_row(SgiImage*) { return 0; }  // rows are never held back here

void freeImage(SgiImage* image, bool closeFile) {
  if (closeFile && image->file >= 0) ::close(image->file);
  delete image;
}

SgiImage* openImageCommon(int fd, const char* file, const char* mode, unsigned type, unsigned dim,
                          unsigned xsize, unsigned ysize, unsigned zsize) {
  SgiImage* image = new SgiImage();
  if (mode[0] != '\0' && mode[1] == '+') {
    report_image_error("iopen: read/write mode not supported\n");
    freeImage(image, false);
    return nullptr;
  }
  const bool ownsName = file != nullptr;
  if (mode[0] == 'w') {
    if (ownsName) {
      fd = ::open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        report_image_error("iopen: can't open output file %s\n", file);
        freeImage(image, false);
        return nullptr;
      }
    }
    image->file = fd;
    image->magic = kSgiMagic;
    image->type = static_cast<uint16_t>(type);
    image->xsize = static_cast<uint16_t>(xsize);
    image->ysize = dim > 1 ? static_cast<uint16_t>(ysize) : 1;
    image->zsize = dim > 2 ? static_cast<uint16_t>(zsize) : 1;
    image->dim = image->zsize == 1 ? (image->ysize == 1 ? 1 : 2) : 3;
    image->min = 10000000;
    image->max = 0;
    std::strncpy(image->name, "no name", sizeof image->name - 1);
    image->wastebytes = 0;
    image->dorev = false;
    uint8_t header[kSgiHeaderBytes];
    encodeHeader(*image, header);
    // The descriptor may stand anywhere: the header goes to offset 0.
    image->offset = -1;
    if (seek_tracked(image, 0) != 0 ||
        write_tracked(image, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
      report_image_error("iopen: error on write of image header\n");
      freeImage(image, ownsName);
      return nullptr;
    }
    image->flags = kSgiWrite;
  } else {
    if (ownsName) {
      fd = ::open(file, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        freeImage(image, false);
        return nullptr;
      }
    }
    image->file = fd;
    uint8_t header[kSgiHeaderBytes];
    image->offset = ::lseek(fd, 0, SEEK_CUR);
    if (read_tracked(image, header, 152) != 152) {
      report_image_error("iopen: error on read of image header\n");
      freeImage(image, ownsName);
      return nullptr;
    }
    uint16_t magic = field<uint16_t>(header, 0, false);
    bool swap = magic != kSgiMagic && swap16(magic) == kSgiMagic;
    decodeHeader(header, swap, *image);
    image->dorev = swap;
    if (image->magic != kSgiMagic) {
      report_image_error("iopen: bad magic in image file %x\n", image->magic);
      freeImage(image, ownsName);
      return nullptr;
    }
    image->flags = kSgiRead;
  }
  if (isRle(image->type)) {
    const size_t rows = static_cast<size_t>(image->ysize) * image->zsize;
    const uint64_t startsEnd = kSgiHeaderBytes + uint64_t{rows} * 4;
    const uint64_t tablesEnd = startsEnd + uint64_t{rows} * 4;
    if (mode[0] != 'w') {
      // A header that announces more rows than the file holds fails at the
      // table read, before the tables are allocated.
      struct stat status;
      if (fstat(image->file, &status) == 0 && S_ISREG(status.st_mode) &&
          static_cast<uint64_t>(status.st_size) < tablesEnd) {
        report_image_error(static_cast<uint64_t>(status.st_size) < startsEnd
                               ? "iopen: error on read of rowstart\n"
                               : "iopen: error on read of rowsize\n");
        freeImage(image, ownsName);
        return nullptr;
      }
    }
    // Row starts are 32-bit file offsets.
    bool allocated = tablesEnd <= UINT32_MAX;
    if (allocated) {
      try {
        image->rowstart.assign(rows, 0);
        image->rowsize.assign(rows, mode[0] == 'w' ? -1 : 0);
      } catch (const std::bad_alloc&) {
        allocated = false;
      }
    }
    if (!allocated) {
      report_image_error("iopen: error on table alloc\n");
      freeImage(image, ownsName);
      return nullptr;
    }
    image->rleend = static_cast<uint32_t>(tablesEnd);
    if (mode[0] != 'w') {
      if (seek_tracked(image, kSgiHeaderBytes) != kSgiHeaderBytes ||
          read_tracked(image, image->rowstart.data(), rows * 4) != static_cast<ssize_t>(rows * 4)) {
        report_image_error("iopen: error on read of rowstart\n");
        freeImage(image, ownsName);
        return nullptr;
      }
      if (read_tracked(image, image->rowsize.data(), rows * 4) != static_cast<ssize_t>(rows * 4)) {
        report_image_error("iopen: error on read of rowsize\n");
        freeImage(image, ownsName);
        return nullptr;
      }
      if (image->dorev) {
        swap32_array(image->rowstart.data(), rows);
        swap32_array(reinterpret_cast<uint32_t*>(image->rowsize.data()), rows);
      }
    }
  }
  // The work buffer holds a verbatim row of 2-byte values or the longest
  // run-length coding of one.
  image->tmpbuf.assign(rleBound(image->xsize) * 2 + 4 * (image->xsize + image->xsize / 64), 0);
  image->x = image->y = image->z = 0;
  if (seek_tracked(image, kSgiHeaderBytes) != kSgiHeaderBytes) {
    report_image_error("iopen: error on seek\n");
    freeImage(image, ownsName);
    return nullptr;
  }
  return image;
}

}  // namespace

int report_image_error(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (errorHandler != nullptr) {
    errorHandler(text);
    return 0;
  }
  std::fputs(text, stderr);
  std::exit(1);
}

ImageErrorHandler set_image_error_handler(ImageErrorHandler handler) {
  ImageErrorHandler previous = errorHandler;
  errorHandler = handler;
  return previous;
}

void set_image_name(SgiImage* image, const char* name) {
  // Up to the whole field; a name of 80 characters has no terminator.
  std::memset(image->name, 0, sizeof image->name);
  std::memcpy(image->name, name, strnlen(name, sizeof image->name));
}

void set_image_colormap(SgiImage* image, uint32_t colormap) { image->colormap = colormap; }

SgiImage* iopen(const char* file, const char* mode, unsigned type, unsigned dim, unsigned xsize,
                unsigned ysize, unsigned zsize) {
  return openImageCommon(-1, file, mode, type, dim, xsize, ysize, zsize);
}

SgiImage* iopen_fd(int fd, const char* mode, unsigned type, unsigned dim, unsigned xsize,
                   unsigned ysize, unsigned zsize) {
  return openImageCommon(fd, nullptr, mode, type, dim, xsize, ysize, zsize);
}

off_t img_seek(SgiImage* image, unsigned y, unsigned z) {
  if (row_out_of_range(image, y, z)) {
    report_image_error("img_seek: row number out of range\n");
    return -1;
  }
  image->x = 0;
  image->y = y;
  image->z = z;
  const off_t bpp = static_cast<off_t>(bytesPerValue(image->type));
  const off_t xsize = image->xsize;
  off_t target;
  if (isVerbatim(image->type)) {
    switch (image->dim) {
      case 1: target = kSgiHeaderBytes; break;
      case 2: target = kSgiHeaderBytes + y * xsize * bpp; break;
      case 3:
        target = kSgiHeaderBytes + (y * xsize + static_cast<off_t>(z) * xsize * image->ysize) * bpp;
        break;
      default: report_image_error("img_seek: weird dim\n"); return -1;
    }
  } else if (isRle(image->type)) {
    if (image->dim < 1 || image->dim > 3) {
      report_image_error("img_seek: weird dim\n");
      return -1;
    }
    target = image->rowstart[rowIndex(image, y, z)];
  } else {
    report_image_error("img_seek: weird image type\n");
    return -1;
  }
  return seek_tracked(image, target);
}

// Each value costs at most two codes (a run of one), plus the end code.
size_t rleBound(size_t count) { return 2 * count + 2; }

unsigned rle_compact(const void* in, int ibpp, void* out, int obpp, int count) {
  if ((ibpp != 1 && ibpp != 2) || (obpp != 1 && obpp != 2) || count < 0) {
    report_image_error("rle_compact: bad bpp: %d %d\n", ibpp, obpp);
    return 0;
  }
  auto value = [&](int i) -> unsigned {
    return ibpp == 1 ? static_cast<const uint8_t*>(in)[i] : static_cast<const uint16_t*>(in)[i];
  };
  size_t o = 0;
  auto put = [&](unsigned code) {
    if (obpp == 1) {
      static_cast<uint8_t*>(out)[o++] = static_cast<uint8_t>(code);
    } else {
      static_cast<uint16_t*>(out)[o++] = static_cast<uint16_t>(code);
    }
  };
  int i = 0;
  while (i < count) {
    // Literal run: up to where three equal values start, or two before the end.
    int start = i;
    i += 2;
    while (i < count && (value(i - 2) != value(i - 1) || value(i - 1) != value(i))) ++i;
    i -= 2;
    int length = i - start;
    while (length > 0) {
      int piece = length > 126 ? 126 : length;
      length -= piece;
      put(0x80 | static_cast<unsigned>(piece));
      for (int k = 0; k < piece; ++k) put(value(start++));
    }
    // Repeat run.
    start = i;
    const unsigned repeated = value(i++);
    while (i < count && value(i) == repeated) ++i;
    length = i - start;
    while (length > 0) {
      int piece = length > 126 ? 126 : length;
      length -= piece;
      put(static_cast<unsigned>(piece));
      put(repeated);
    }
  }
  put(0);
  return static_cast<unsigned>(o);
}

bool rle_expand(const void* in, size_t inCodes, int ibpp, void* out, size_t outValues, int obpp) {
  if ((ibpp != 1 && ibpp != 2) || (obpp != 1 && obpp != 2)) {
    report_image_error("rle_expand: bad bpp: %d %d\n", ibpp, obpp);
    return false;
  }
  auto code = [&](size_t i) -> unsigned {
    return ibpp == 1 ? static_cast<const uint8_t*>(in)[i] : static_cast<const uint16_t*>(in)[i];
  };
  auto put = [&](size_t i, unsigned v) {
    if (obpp == 1) {
      static_cast<uint8_t*>(out)[i] = static_cast<uint8_t>(v);
    } else {
      static_cast<uint16_t*>(out)[i] = static_cast<uint16_t>(v);
    }
  };
  size_t i = 0;
  size_t o = 0;
  while (i < inCodes) {
    const unsigned c = code(i++);
    const size_t count = c & 0x7f;
    if (count == 0) return true;
    if (o + count > outValues) break;
    if (c & 0x80) {
      if (i + count > inCodes) break;
      for (size_t k = 0; k < count; ++k) put(o++, code(i++));
    } else {
      if (i >= inCodes) break;
      const unsigned v = code(i++);
      for (size_t k = 0; k < count; ++k) put(o++, v);
    }
  }
  report_image_error("rle_expand: run-length data passes the end of the row\n");
  return false;
}

int putrow(SgiImage* image, const uint16_t* buffer, unsigned y, unsigned z) {
  if (!(image->flags & (kSgiWrite | kSgiReadWrite))) return -1;
  clampPosition(image, y, z);
  const unsigned bpp = bytesPerValue(image->type);
  const size_t xsize = image->xsize;
  for (size_t i = 0; i < xsize; ++i) {
    uint32_t v = bpp == 1 ? (buffer[i] & 0xff) : buffer[i];
    if (v < image->min) image->min = v;
    if (v > image->max) image->max = v;
  }
  if (bpp != 1 && bpp != 2) {
    report_image_error("putrow: weird bpp\n");
    return -1;
  }
  ssize_t length;
  ssize_t written;
  if (isVerbatim(image->type)) {
    if (img_seek(image, y, z) < 0) return -1;
    if (bpp == 1) {
      for (size_t i = 0; i < xsize; ++i) image->tmpbuf[i] = static_cast<uint8_t>(buffer[i]);
      length = static_cast<ssize_t>(xsize);
    } else {
      std::memcpy(image->tmpbuf.data(), buffer, xsize * 2);
      if (image->dorev) swap16_array(reinterpret_cast<uint16_t*>(image->tmpbuf.data()), xsize);
      length = static_cast<ssize_t>(xsize * 2);
    }
    written = write_tracked(image, image->tmpbuf.data(), static_cast<size_t>(length));
  } else if (isRle(image->type)) {
    if (row_out_of_range(image, y, z)) {
      report_image_error("img_seek: row number out of range\n");
      return -1;
    }
    const unsigned codes = rle_compact(buffer, 2, image->tmpbuf.data(), static_cast<int>(bpp),
                                       static_cast<int>(xsize));
    length = static_cast<ssize_t>(codes) * bpp;
    if (bpp == 2 && image->dorev) {
      swap16_array(reinterpret_cast<uint16_t*>(image->tmpbuf.data()), codes);
    }
    record_row(image, static_cast<uint32_t>(length), y, z);
    if (img_seek(image, y, z) < 0) return -1;
    written = write_tracked(image, image->tmpbuf.data(), static_cast<size_t>(length));
  } else {
    report_image_error("putrow: weird image type\n");
    return -1;
  }
  if (written != length) {
    report_image_error("putrow: error on write of row\n");
    return -1;
  }
  return static_cast<int>(xsize);
}

int getrow(SgiImage* image, uint16_t* buffer, unsigned y, unsigned z) {
  if (!(image->flags & (kSgiRead | kSgiReadWrite))) return -1;
  clampPosition(image, y, z);
  const unsigned bpp = bytesPerValue(image->type);
  const size_t xsize = image->xsize;
  // The seek comes first: it reports a row out of range, a strange
  // dimension or storage before the value size is looked at.
  if (img_seek(image, y, z) < 0) return -1;
  if (bpp != 1 && bpp != 2) {
    report_image_error("getrow: weird bpp\n");
    return -1;
  }
  if (!isVerbatim(image->type) && !isRle(image->type)) {
    report_image_error("getrow: weird image type\n");
    return -1;
  }
  if (isVerbatim(image->type)) {
    if (bpp == 1) {
      if (read_tracked(image, image->tmpbuf.data(), xsize) != static_cast<ssize_t>(xsize)) {
        report_image_error("getrow: error on read of row\n");
        return -1;
      }
      for (size_t i = 0; i < xsize; ++i) buffer[i] = image->tmpbuf[i];
    } else {
      if (read_tracked(image, buffer, xsize * 2) != static_cast<ssize_t>(xsize * 2)) {
        report_image_error("getrow: error on read of row\n");
        return -1;
      }
      if (image->dorev) swap16_array(buffer, xsize);
    }
    return static_cast<int>(xsize);
  }
  const int32_t size = image->rowsize[rowIndex(image, y, z)];
  if (size == -1) return -1;
  if (size < 0 || static_cast<size_t>(size) > image->tmpbuf.size()) {
    report_image_error("getrow: error on read of row\n");
    return -1;
  }
  if (read_tracked(image, image->tmpbuf.data(), static_cast<size_t>(size)) != size) {
    report_image_error("getrow: error on read of row\n");
    return -1;
  }
  const size_t codes = static_cast<size_t>(size) / bpp;
  if (bpp == 2 && image->dorev) {
    swap16_array(reinterpret_cast<uint16_t*>(image->tmpbuf.data()), codes);
  }
  // A row of width 0 may come with no buffer at all.
  if (xsize != 0) std::memset(buffer, 0, xsize * 2);
  if (!rle_expand(image->tmpbuf.data(), codes, static_cast<int>(bpp), buffer, xsize, 2)) return -1;
  return static_cast<int>(xsize);
}

int iclose(SgiImage* image) {
  if (image == nullptr) return -1;
  int result = 0;
  if (flush_pending_row(image) != 0) result = -1;
  if (image->flags & (kSgiWrite | kSgiReadWrite)) {
    uint8_t header[kSgiHeaderBytes];
    encodeHeader(*image, header);
    if (seek_tracked(image, 0) != 0 ||
        write_tracked(image, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
      report_image_error("iclose: error on write of image header\n");
      result = -1;
    } else if (isRle(image->type)) {
      const size_t bytes = image->rowstart.size() * 4;
      if (seek_tracked(image, kSgiHeaderBytes) != kSgiHeaderBytes ||
          write_tracked(image, image->rowstart.data(), bytes) != static_cast<ssize_t>(bytes)) {
        report_image_error("iclose: error on write of rowstart\n");
        result = -1;
      } else if (write_tracked(image, image->rowsize.data(), bytes) !=
                 static_cast<ssize_t>(bytes)) {
        report_image_error("iclose: error on write of rowsize\n");
        result = -1;
      }
    }
  }
  if (::close(image->file) != 0) {
    report_image_error("iclose: error on close of file\n");
    result = -1;
  }
  delete image;
  return result;
}

}  // namespace tessick
