// Shared pieces of the tessick benchmarks: measured child runs and test
// images written with libtiff.
#ifndef TESSICK_BENCH_UTIL_H_
#define TESSICK_BENCH_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tessick_bench {

struct Measure {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
};

// Runs argv (argv[0] a full path) in `cwd` with QELPERSDIR = persDir;
// wall time and the child's peak resident memory.
Measure runMeasured(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& persDir);

// An RGBA TIFF of width x height. fewColours: blobs of four colours (a
// radar-like picture); otherwise a smooth pattern.
bool makeImage(const std::string& path, uint32_t width, uint32_t height, bool fewColours,
               uint8_t alpha = 255);

// A fresh directory with pers/data/volatile/tmp inside; "" on failure.
std::string makeWorkDir(const std::string& base);

void report(const char* what, const Measure& ours, const char* otherName, const Measure& other);

}  // namespace tessick_bench

#endif  // TESSICK_BENCH_UTIL_H_
