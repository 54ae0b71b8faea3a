// Scaling, smoothing and blending with tessick on a large RGBA TIFF against
// ImageMagick and libvips doing the same work, printing time and peak
// memory with their ratios. Each tessick step also runs on an image of half
// the height, to show that its peak memory does not depend on the height.
//
//   tessick_steps_bench [size=10000] [workdir=$TMPDIR or /tmp]
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"

using tessick_bench::Measure;
using tessick_bench::report;
using tessick_bench::runMeasured;

namespace {

void heightReport(const char* what, const Measure& full, const Measure& half) {
  std::printf("%-26s peak memory at full height %ld KB, at half height %ld KB: x%.2f\n", what,
              full.peakKb, half.peakKb,
              static_cast<double>(full.peakKb) / (half.peakKb > 0 ? half.peakKb : 1));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t size = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10000;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const std::string dir = tessick_bench::makeWorkDir(base);
  if (dir.empty()) return 1;
  const std::string pers = dir + "/pers";
  const std::string in = dir + "/in.tif";
  const std::string half = dir + "/half.tif";
  const std::string radar = dir + "/radar.tif";
  const std::string radarHalf = dir + "/radar_half.tif";
  const std::string blend = dir + "/blend.tif";
  const uint32_t blendSize = size / 5;
  std::printf("making %ux%u RGBA images in %s\n", size, size, dir.c_str());
  if (!tessick_bench::makeImage(in, size, size, false) ||
      !tessick_bench::makeImage(half, size, size / 2, false) ||
      !tessick_bench::makeImage(radar, size, size, true) ||
      !tessick_bench::makeImage(radarHalf, size, size / 2, true) ||
      !tessick_bench::makeImage(blend, blendSize, blendSize, false, 128)) {
    return 1;
  }
  const std::string tessick = TESSICK_BINARY;
  auto out = [&](const char* name) { return dir + "/" + name; };
  auto run = [&](std::vector<std::string> args) { return runMeasured(args, dir, pers); };

  // Scaling down to a third and up by 1.5.
  struct Scale {
    const char* what;
    uint32_t w, h;
  };
  for (const Scale& s : {Scale{"scale to 1/3", size / 3, size / 3},
                         Scale{"scale by 1.5", size * 3 / 2, size * 3 / 2}}) {
    const std::string w = std::to_string(s.w), h = std::to_string(s.h);
    const std::string hh = std::to_string(s.h / 2);
    Measure ours = run({tessick, "-i", in, "-o", out("scaled.tif"), "-S", w + "," + h, "-f",
                        w + "," + h});
    Measure halfRun = run({tessick, "-i", half, "-o", out("scaled.tif"), "-S", w + "," + hh,
                           "-f", w + "," + hh});
    Measure magick = run({"/usr/bin/convert", in, "-scale", w + "x" + h + "!", out("im.tif")});
    Measure vips = run({"/usr/bin/vips", "resize", in, out("vips.tif"),
                        std::to_string(static_cast<double>(s.w) / size)});
    report(s.what, ours, "convert -scale", magick);
    report(s.what, ours, "vips resize", vips);
    heightReport(s.what, ours, halfRun);
  }

  // Smoothing: a 7x7 weighted mode filter; the peers' nearest filters are
  // ImageMagick's 7x7 mode and libvips' 7x7 median.
  Measure smooth = run({tessick, "-i", radar, "-o", out("smooth.tif"), "-s"});
  Measure smoothHalf = run({tessick, "-i", radarHalf, "-o", out("smooth.tif"), "-s"});
  Measure mode = run({"/usr/bin/convert", radar, "-statistic", "Mode", "7x7", out("im.tif")});
  Measure median = run({"/usr/bin/vips", "rank", radar, out("vips.tif"), "7", "7", "24"});
  report("smooth", smooth, "convert -statistic Mode", mode);
  report("smooth", smooth, "vips rank 7x7", median);
  heightReport("smooth", smooth, smoothHalf);

  // Blending a size/5 square onto the image.
  const std::string at = std::to_string(size / 3);
  Measure ours = run({tessick, "-i", in, "-o", out("blend.tif"), "-b", blend, "-p", at + "," + at});
  Measure oursHalf =
      run({tessick, "-i", half, "-o", out("blend.tif"), "-b", blend, "-p", at + ",0"});
  Measure composite = run({"/usr/bin/composite", "-geometry", "+" + at + "+" + at, blend, in,
                           out("im.tif")});
  Measure composite2 = run({"/usr/bin/vips", "composite2", in, blend, out("vips.tif"), "over",
                            "--x", at, "--y", at});
  report("blend", ours, "composite", composite);
  report("blend", ours, "vips composite2", composite2);
  heightReport("blend", ours, oursHalf);

  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
