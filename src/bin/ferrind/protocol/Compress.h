// Compression of command segment data for senders, the inverse of what the
// receiver's execution side decompresses (segment compression 1: zlib,
// 2: bzip2).
#ifndef FERRIND_PROTOCOL_COMPRESS_H_
#define FERRIND_PROTOCOL_COMPRESS_H_

#include <string>

namespace ferrind {

// zlib format (compress2) at level 9. Returns false only on a library error.
bool zlibCompress(const std::string& data, std::string& out);
// bzip2 stream at block size 9. Returns false only on a library error.
bool bzip2Compress(const std::string& data, std::string& out);

}  // namespace ferrind

#endif  // FERRIND_PROTOCOL_COMPRESS_H_
