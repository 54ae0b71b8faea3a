#include "src/bin/ferrind/Decompress.h"

#include <bzlib.h>
#include <zlib.h>

#include <climits>
#include <cstring>

namespace ferrind {

namespace {

// Output is collected through one buffer of this size.
const size_t kChunk = 2048;

}  // namespace

bool decompress(uint8_t compression, std::string& data) {
  switch (compression) {
    case kCompressionNone:
      return true;
    case kCompressionZlib:
      return decompressZlib(data);
    case kCompressionBzip2:
      return decompressBzip2(data);
    default:
      return false;
  }
}

bool decompressZlib(std::string& data) {
  // zlib counts input in 32-bit units; a larger segment can't be one call's input.
  if (data.size() > UINT_MAX) return false;
  std::string output;
  unsigned char buffer[kChunk];
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = buffer;
  stream.avail_out = kChunk;
  // A failed initialisation makes inflate() fail below.
  bool initialised = inflateInit(&stream) == Z_OK;
  int result = initialised ? inflate(&stream, Z_SYNC_FLUSH) : Z_STREAM_ERROR;
  while (result == Z_OK) {
    output.append(reinterpret_cast<char*>(buffer), kChunk - stream.avail_out);
    stream.next_out = buffer;
    stream.avail_out = kChunk;
    result = inflate(&stream, Z_SYNC_FLUSH);
  }
  if (initialised) {
    output.append(reinterpret_cast<char*>(buffer), kChunk - stream.avail_out);
    inflateEnd(&stream);
  }
  if (result != Z_STREAM_END) return false;
  data.swap(output);
  return true;
}

bool decompressBzip2(std::string& data) {
  if (data.size() > UINT_MAX) return false;
  std::string output;
  char buffer[kChunk];
  bz_stream stream;
  memset(&stream, 0, sizeof stream);
  stream.next_in = const_cast<char*>(data.data());
  stream.avail_in = static_cast<unsigned>(data.size());
  stream.next_out = buffer;
  stream.avail_out = kChunk;
  bool initialised = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
  unsigned inputBefore = stream.avail_in;
  int result = initialised ? BZ2_bzDecompress(&stream) : BZ_PARAM_ERROR;
  while (result == BZ_OK) {
    size_t produced = kChunk - stream.avail_out;
    output.append(buffer, produced);
    // libbz2 answers BZ_OK without progress when its input ends before the
    // stream does: a call that took no input and gave no output means a
    // truncated stream.
    if (produced == 0 && stream.avail_in == inputBefore) {
      result = BZ_UNEXPECTED_EOF;
      break;
    }
    stream.next_out = buffer;
    stream.avail_out = kChunk;
    inputBefore = stream.avail_in;
    result = BZ2_bzDecompress(&stream);
  }
  if (initialised) {
    if (result != BZ_UNEXPECTED_EOF) output.append(buffer, kChunk - stream.avail_out);
    BZ2_bzDecompressEnd(&stream);
  }
  if (result != BZ_STREAM_END) return false;
  data.swap(output);
  return true;
}

}  // namespace ferrind
