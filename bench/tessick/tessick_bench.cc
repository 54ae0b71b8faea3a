// Cut and pad with tessick on a large RGBA TIFF against tiffcp (the limit:
// a plain copy) and libvips (the peer), printing time and peak memory of
// each with their ratios.
//
//   tessick_bench [size=10000] [workdir=$TMPDIR or /tmp]
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"

using tessick_bench::Measure;
using tessick_bench::report;
using tessick_bench::runMeasured;

int main(int argc, char** argv) {
  uint32_t size = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10000;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::string dir = tessick_bench::makeWorkDir(base);
  if (dir.empty()) return 1;
  std::string pers = dir + "/pers";
  std::string in = dir + "/in.tif";
  std::printf("making a %ux%u RGBA image in %s\n", size, size, dir.c_str());
  if (!tessick_bench::makeImage(in, size, size, false)) return 1;

  const std::string tessick = TESSICK_BINARY;
  const std::string n = std::to_string(size - 200);
  const std::string cutArgs[] = {"-l", "100,100", "-w", n, "-h", n};
  Measure cut = runMeasured({tessick, "-i", in, "-o", dir + "/cut.tif", cutArgs[0], cutArgs[1],
                             cutArgs[2], cutArgs[3], cutArgs[4], cutArgs[5]},
                            dir, pers);
  Measure copy = runMeasured({"/usr/bin/tiffcp", in, dir + "/tiffcp.tif"}, dir, pers);
  Measure extract = runMeasured({"/usr/bin/vips", "extract_area", in, dir + "/vips_cut.tif",
                                 "100", "100", n, n},
                                dir, pers);
  report("cut (limit: tiffcp)", cut, "tiffcp", copy);
  report("cut (peer: vips)", cut, "vips extract_area", extract);

  const std::string full = std::to_string(size + 40);
  const std::string inner = std::to_string(size);
  Measure pad = runMeasured({tessick, "-i", in, "-o", dir + "/pad.tif", "-p", "20,20", "-f",
                             full + "," + full, "-S", inner + "," + inner},
                            dir, pers);
  Measure embed = runMeasured({"/usr/bin/vips", "embed", in, dir + "/vips_pad.tif", "20", "20",
                               full, full},
                              dir, pers);
  report("cut + pad (limit: tiffcp)", pad, "tiffcp", copy);
  report("cut + pad (peer: vips)", pad, "vips embed", embed);

  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
