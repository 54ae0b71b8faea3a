#include "src/bin/ferrind/protocol/Compress.h"

#include <bzlib.h>
#include <zlib.h>

namespace ferrind {

bool zlibCompress(const std::string& data, std::string& out) {
  uLongf length = compressBound(uLong(data.size()));
  out.assign(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&out[0]), &length,
                reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 9) != Z_OK) {
    return false;
  }
  out.resize(length);
  return true;
}

bool bzip2Compress(const std::string& data, std::string& out) {
  // bzip2's documented worst case: 1% larger plus 600 bytes.
  unsigned int length = unsigned(data.size() + data.size() / 100 + 600);
  out.assign(length, '\0');
  // The library takes a non-const source but only reads it. data() is
  // never null, also for empty input (a null source is refused).
  if (BZ2_bzBuffToBuffCompress(&out[0], &length, const_cast<char*>(data.data()),
                               unsigned(data.size()), 9, 0, 0) != BZ_OK) {
    return false;
  }
  out.resize(length);
  return true;
}

}  // namespace ferrind
