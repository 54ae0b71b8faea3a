// Runs tessick's steps on a large RGBA TIFF and the same work with other
// tools, and prints wall time and peak memory of each with their ratios.
//
//   tessick_bench [size=10000] [workdir=$TMPDIR or /tmp]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Measure {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
};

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

bool makeImage(const std::string& path, uint32_t size) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  std::vector<uint8_t> row(static_cast<size_t>(size) * 4);
  bool ok = true;
  for (uint32_t y = 0; ok && y < size; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>((i * 7 + y * 13) >> 3);
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

void report(const char* what, const Measure& ours, const char* otherName, const Measure& other) {
  std::printf("%-28s tessick %7.2f s %8ld KB | %-22s %7.2f s %8ld KB | time x%.2f memory x%.2f%s\n",
              what, ours.seconds, ours.peakKb, otherName, other.seconds, other.peakKb,
              ours.seconds / (other.seconds > 0 ? other.seconds : 1e-9),
              static_cast<double>(ours.peakKb) / (other.peakKb > 0 ? other.peakKb : 1),
              ours.status == 0 && other.status == 0 ? "" : "  (a run failed)");
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t size = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10000;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::string pattern = base + "/tessick_bench.XXXXXX";
  std::vector<char> dirName(pattern.begin(), pattern.end());
  dirName.push_back('\0');
  if (mkdtemp(dirName.data()) == nullptr) return 1;
  std::string dir = dirName.data();
  std::string pers = dir + "/pers";
  if (std::system(("mkdir -p " + pers + "/data/volatile/tmp").c_str()) != 0) return 1;
  std::string in = dir + "/in.tif";
  std::printf("making a %ux%u RGBA image in %s\n", size, size, dir.c_str());
  if (!makeImage(in, size)) return 1;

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
