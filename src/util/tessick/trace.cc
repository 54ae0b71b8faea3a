#include "trace.h"

#include <cstdio>

namespace tessick {

void traceLine(bool verbose, const std::string& line) {
  if (!verbose) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace tessick
