// Decompression of command segments.
//
// A segment's compression code says how its bytes were packed: 0 none,
// 1 one zlib stream, 2 one bzip2 stream; any other code is unsupported.
// Each function replaces `data` by the unpacked bytes and returns true, or
// returns false and leaves `data` as it was. Bytes after the end of the first
// stream are ignored. Nothing is logged; state is local to one call, so the
// functions may run on any thread.
#ifndef FERRIND_DECOMPRESS_H_
#define FERRIND_DECOMPRESS_H_

#include <cstdint>
#include <string>

namespace ferrind {

enum : uint8_t { kCompressionNone = 0, kCompressionZlib = 1, kCompressionBzip2 = 2 };

bool decompress(uint8_t compression, std::string& data);
bool decompressZlib(std::string& data);
bool decompressBzip2(std::string& data);

}  // namespace ferrind

#endif  // FERRIND_DECOMPRESS_H_
