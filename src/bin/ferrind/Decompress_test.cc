#include "src/bin/ferrind/Decompress.h"

#include <zlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/bin/ferrind/testing/ExecTestSupport.h"

namespace ferrind {
namespace {

using ferrind_test::bzip2Of;
using ferrind_test::zlibOf;

std::string gzipOf(const std::string& text) {
  z_stream s = {};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Text that does not compress to nothing, of `n` bytes.
std::string textOf(size_t n) {
  std::string text;
  for (size_t i = 0; text.size() < n; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  text.resize(n);
  return text;
}

TEST(DecompressTest, RoundTripsBothFormatsAtEverySize) {
  // Below, at and across the 2048-byte output steps.
  for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(2047), size_t(2048), size_t(4096),
                   size_t(6000), size_t(300000)}) {
    const std::string text = textOf(n);
    std::string z = zlibOf(text);
    EXPECT_TRUE(decompress(kCompressionZlib, z)) << n;
    EXPECT_EQ(text, z) << n;
    std::string b = bzip2Of(text);
    EXPECT_TRUE(decompress(kCompressionBzip2, b)) << n;
    EXPECT_EQ(text, b) << n;
  }
}

TEST(DecompressTest, NoneLeavesDataAsItIs) {
  for (std::string data : {std::string(), std::string("x = 1\0y", 7)}) {
    std::string copy = data;
    EXPECT_TRUE(decompress(kCompressionNone, copy));
    EXPECT_EQ(data, copy);
  }
}

TEST(DecompressTest, FailuresLeaveDataUnchanged) {
  const std::string text = textOf(5000);
  std::string zlib = zlibOf(text);
  std::string bzip2 = bzip2Of(text);
  std::string corruptZlib = zlib;
  corruptZlib[zlib.size() / 2] ^= 0x55;
  std::string corruptBzip2 = bzip2;
  corruptBzip2[bzip2.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    uint8_t code;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"unsupported code 3", 3, zlib},
      {"unsupported code 255", 255, zlib},
      {"empty zlib", kCompressionZlib, ""},
      {"empty bzip2", kCompressionBzip2, ""},
      {"gzip instead of zlib", kCompressionZlib, gzipOf(text)},
      {"truncated zlib", kCompressionZlib, zlib.substr(0, zlib.size() - 5)},
      {"truncated bzip2", kCompressionBzip2, bzip2.substr(0, bzip2.size() - 5)},
      {"bzip2 cut after its header", kCompressionBzip2, bzip2.substr(0, 4)},
      {"corrupt zlib", kCompressionZlib, corruptZlib},
      {"corrupt bzip2", kCompressionBzip2, corruptBzip2},
      {"bzip2 data as zlib", kCompressionZlib, bzip2},
      {"zlib data as bzip2", kCompressionBzip2, zlib},
  };
  for (const Case& c : cases) {
    std::string data = c.data;
    EXPECT_FALSE(decompress(c.code, data)) << c.what;
    EXPECT_EQ(c.data, data) << c.what;
  }
}

TEST(DecompressTest, BytesAfterTheFirstStreamAreIgnored) {
  std::string z = zlibOf("first") + zlibOf("second") + "junk";
  EXPECT_TRUE(decompress(kCompressionZlib, z));
  EXPECT_EQ("first", z);
  std::string b = bzip2Of("first") + "junk";
  EXPECT_TRUE(decompress(kCompressionBzip2, b));
  EXPECT_EQ("first", b);
}

}  // namespace
}  // namespace ferrind
