#include "bench_util.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tessick_bench {

Measure runMeasured(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& persDir) {
  Measure m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("QELPERSDIR", persDir.c_str(), 1);
    setenv("QEL_LOG_FILE", (cwd + "/bench.log").c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKb = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

bool makeImage(const std::string& path, uint32_t width, uint32_t height, bool fewColours,
               uint8_t alpha) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  static const uint8_t kColours[4][3] = {{0, 0, 0}, {0, 160, 0}, {255, 255, 0}, {200, 0, 0}};
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  bool ok = true;
  for (uint32_t y = 0; ok && y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &row[static_cast<size_t>(x) * 4];
      if (fewColours) {
        // Blobs with ragged edges, so the filter has work to do.
        uint32_t h = (x / 37) * 2654435761u ^ (y / 29) * 40503u ^ ((x * y) % 7 == 0 ? 5 : 0);
        const uint8_t* c = kColours[(h >> 7) & 3];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
      } else {
        p[0] = static_cast<uint8_t>((x * 7 + y * 13) >> 3);
        p[1] = static_cast<uint8_t>(x ^ y);
        p[2] = static_cast<uint8_t>((x + 2 * y) >> 2);
      }
      p[3] = alpha;
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

std::string makeWorkDir(const std::string& base) {
  std::string pattern = base + "/tessick_bench.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return "";
  std::string dir = name.data();
  if (std::system(("mkdir -p " + dir + "/pers/data/volatile/tmp").c_str()) != 0) return "";
  return dir;
}

void report(const char* what, const Measure& ours, const char* otherName, const Measure& other) {
  std::printf("%-26s tessick %7.2f s %8ld KB | %-22s %7.2f s %8ld KB | time x%.2f memory x%.2f%s\n",
              what, ours.seconds, ours.peakKb, otherName, other.seconds, other.peakKb,
              ours.seconds / (other.seconds > 0 ? other.seconds : 1e-9),
              static_cast<double>(ours.peakKb) / (other.peakKb > 0 ? other.peakKb : 1),
              ours.status == 0 && other.status == 0 ? "" : "  (a run failed)");
  std::fflush(stdout);
}

}  // namespace tessick_bench
