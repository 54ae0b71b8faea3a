// Reading and writing SGI image files (magic 474): verbatim or run-length
// storage, 1 or 2 bytes per sample value, rows stored per channel.
//
// Header fields are read and written one by one at their fixed offsets and
// widths, in the writer's byte order; a file of the other byte order is
// recognised by its magic and swapped on reading. Nothing read from a file
// is ever used as a pointer, and run-length rows are expanded only within
// the row and the stored row size.
//
// Errors go through report_image_error: to the installed handler, or, with
// none installed, to standard error followed by the end of the process
// with status 1. Not thread-safe; the handler is process-wide.
#ifndef TESSICK_SGI_IMAGE_H_
#define TESSICK_SGI_IMAGE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessick {

const uint16_t kSgiMagic = 474;
const int kSgiHeaderBytes = 512;

// Storage byte of the type (its high byte).
inline bool isRle(uint16_t type) { return (type & 0xff00) == 0x0100; }
inline bool isVerbatim(uint16_t type) { return (type & 0xff00) == 0x0000; }
inline unsigned bytesPerValue(uint16_t type) { return type & 0x00ff; }
inline uint16_t sgiType(bool rle, unsigned bpp) {
  return static_cast<uint16_t>((rle ? 0x0100 : 0) | (bpp & 0xff));
}

// Access flags.
enum { kSgiRead = 1, kSgiWrite = 2, kSgiError = 32, kSgiReadWrite = 128 };

// One open SGI file.
struct SgiImage {
  // Header fields, in file order.
  uint16_t magic = 0;
  uint16_t type = 0;
  uint16_t dim = 0;
  uint16_t xsize = 0;
  uint16_t ysize = 0;
  uint16_t zsize = 0;
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t wastebytes = 0;
  char name[80] = {};
  uint32_t colormap = 0;
  // State of the open file.
  int file = -1;
  unsigned flags = 0;
  bool dorev = false;  // the file's byte order is the other one
  unsigned x = 0, y = 0, z = 0;
  std::vector<uint8_t> tmpbuf;  // one coded or verbatim row
  off_t offset = 0;             // cached file offset, -1 when unknown
  uint32_t rleend = 0;          // end of the run-length data
  std::vector<uint32_t> rowstart;
  std::vector<int32_t> rowsize;
};

// Opens `file` ("r" or "w"; a '+' mode is refused). For "w" the type,
// dimension and sizes describe the new file. Null on failure (reported,
// except a read open of a missing file).
SgiImage* iopen(const char* file, const char* mode, unsigned type = 0, unsigned dim = 0,
                unsigned xsize = 0, unsigned ysize = 0, unsigned zsize = 0);
// The same on an open descriptor, which the image then owns.
SgiImage* iopen_fd(int fd, const char* mode, unsigned type = 0, unsigned dim = 0,
                   unsigned xsize = 0, unsigned ysize = 0, unsigned zsize = 0);
// Writes the header and tables of a writable file, closes and frees the
// image. 0 on success, -1 on failure.
int iclose(SgiImage* image);

// Writes xsize values as row y of channel z. xsize, or -1.
int putrow(SgiImage* image, const uint16_t* buffer, unsigned y, unsigned z);
// Reads row y of channel z into xsize values. xsize, or -1.
int getrow(SgiImage* image, uint16_t* buffer, unsigned y, unsigned z);
// Moves to row y of channel z. The file offset, or -1.
off_t img_seek(SgiImage* image, unsigned y, unsigned z);

// Codes `count` values (ibpp bytes each) into `out` (obpp bytes per code).
// The output length in codes, 0 for bad sizes. REQUIRES: `out` holds
// rleBound(count) codes.
unsigned rle_compact(const void* in, int ibpp, void* out, int obpp, int count);
// Codes needed at most for `count` values.
size_t rleBound(size_t count);
// Expands codes (ibpp bytes each, at most `inCodes`) into at most
// `outValues` values of obpp bytes. False (reported) when the codes would
// run past either end or the sizes are bad.
bool rle_expand(const void* in, size_t inCodes, int ibpp, void* out, size_t outValues, int obpp);

using ImageErrorHandler = void (*)(const char* text);
// Reports a failure (printf-style). 0 after the handler ran; without a
// handler prints to stderr and ends the process with status 1.
int report_image_error(const char* format, ...) __attribute__((__format__(__printf__, 1, 2)));
// Installs `handler` (null removes it). Returns the previous one.
ImageErrorHandler set_image_error_handler(ImageErrorHandler handler);

void set_image_name(SgiImage* image, const char* name);
void set_image_colormap(SgiImage* image, uint32_t colormap);

}  // namespace tessick

#endif  // TESSICK_SGI_IMAGE_H_
