// Spooler benchmarks on the emulated playback device.
//
// 1. Throughput: several files (1 GiB in all by default) spooled through a
//    device that completes every buffer at once, against a plain read() loop
//    that fills the same mapped buffers from the same files. Prints both rates
//    and their ratio (goal: at least 0.75).
// 2. Pacing: files played at a video byte rate by the running spooler thread.
//    Prints the underruns (goal: 0) and the process's CPU use while it plays
//    (goal: near zero; the spooler sleeps while the device is full).
// 3. Loops: one file looped by the running spooler at that rate. A clip
//    shorter than a second must keep the device playing (prints the bytes
//    played over the device's rate; goal: at least 0.95); a 1-byte or empty
//    file must rest between rounds (prints the rounds per second, goal: about
//    1, and the CPU use, goal: a few percent at most).
//
//   corbeld_bench [TOTAL_MIB [PACED_SECONDS]]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "EmulatedPlaybackDevice.h"
#include "SpoolerThread.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBufferLength = 128 * 1024;
constexpr int kFiles = 8;

// Drops log lines, the benchmark prints its own, but counts the opened files.
class QuietSink : public qel_util::LogSink {
 public:
  void write(qel_util::Severity, const std::string& line) override {
    if (line.find("Opened ") != std::string::npos) opened++;
  }
  std::atomic<long> opened{0};
};

QuietSink quiet;

std::string makeFile(const std::string& dir, int n, size_t size) {
  std::string path = dir + "/media" + std::to_string(n);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + n);
  for (size_t done = 0; done < size;) {
    size_t part = std::min(chunk.size(), size - done);
    if (::write(fd, chunk.data(), part) != static_cast<ssize_t>(part)) {
      std::perror("write");
      std::exit(1);
    }
    done += part;
  }
  ::close(fd);
  return path;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads every file into a ring of mapped buffers of the device's length.
double readLoopRate(const std::vector<std::string>& files, size_t total) {
  std::vector<char*> buffers;
  for (int i = 0; i < 10; ++i) {
    buffers.push_back(static_cast<char*>(::mmap(nullptr, kBufferLength, PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_ANONYMOUS, -1, 0)));
  }
  Clock::time_point start = Clock::now();
  size_t next = 0;
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffers[next], kBufferLength) > 0) next = (next + 1) % buffers.size();
    ::close(fd);
  }
  double rate = static_cast<double>(total) / seconds(Clock::now() - start);
  for (char* b : buffers) ::munmap(b, kBufferLength);
  return rate;
}

double spoolerRate(const std::vector<std::string>& files, size_t total) {
  EmulatedPlaybackDevice::Options options;
  options.length = kBufferLength;
  options.keepCapture = false;
  EmulatedPlaybackDevice device(options);
  SpoolerThread spooler(device);
  for (const std::string& path : files) spooler.doAddFile(path);
  Clock::time_point start = Clock::now();
  while (spooler.spoolPass()) {
  }
  double rate = static_cast<double>(total) / seconds(Clock::now() - start);
  if (device.counters().protocolErrors() != 0) std::printf("protocol errors!\n");
  return rate;
}

void throughput(const std::string& dir, size_t totalMiB) {
  size_t each = totalMiB * 1024 * 1024 / kFiles;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(makeFile(dir, i, each));
  size_t total = each * kFiles;
  readLoopRate(files, total);  // warms the page cache
  double baseline = 0, spooled = 0;
  for (int round = 0; round < 3; ++round) {  // best of three each
    baseline = std::max(baseline, readLoopRate(files, total));
    spooled = std::max(spooled, spoolerRate(files, total));
  }
  std::printf("throughput: %zu MiB in %d files, %u-byte buffers\n", total >> 20, kFiles,
              kBufferLength);
  std::printf("  read() loop   %8.1f MiB/s\n", baseline / (1 << 20));
  std::printf("  spooler       %8.1f MiB/s\n", spooled / (1 << 20));
  std::printf("  ratio         %8.3f (goal >= 0.75)\n", spooled / baseline);
  for (const std::string& path : files) ::unlink(path.c_str());
}

void paced(const std::string& dir, int playSeconds) {
  const uint64_t rate = 1000000;  // 8 Mbit/s, a broadcast video stream
  const uint32_t length = 64 * 1024;
  EmulatedPlaybackDevice::Options options;
  options.length = length;
  options.consumer = EmulatedPlaybackDevice::Consumer::kRate;
  options.bytesPerSecond = rate;
  options.keepCapture = false;
  EmulatedPlaybackDevice device(options);
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(makeFile(dir, 100 + i, rate * playSeconds / 4));
  SpoolerThread spooler(device);
  spooler.start();
  for (const std::string& path : files) spooler.addFile(path);
  // Let the device fill up, then measure a stretch of steady playing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpuStart = cpuSeconds();
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(playSeconds) - std::chrono::seconds(1));
  double wall = seconds(Clock::now() - start);
  double cpu = cpuSeconds() - cpuStart;
  spooler.stop(5000);
  EmulatedPlaybackDevice::Counters counters = device.counters();
  std::printf("paced: %d s of files at %llu bytes/s, %u-byte buffers\n", playSeconds,
              static_cast<unsigned long long>(rate), length);
  std::printf("  underruns     %8ld (goal 0)\n", counters.underruns);
  std::printf("  CPU           %8.2f%% of one core while playing (goal: near 0)\n",
              100.0 * cpu / wall);
  for (const std::string& path : files) ::unlink(path.c_str());
}

// The bytes of the buffers the device completed from the `from`th queued one
// up to the `to`th: it completes them in the order they were queued.
uint64_t bytesBetween(const std::vector<CapturedBuffer>& capture, long from, long to) {
  uint64_t bytes = 0;
  for (long i = from; i < to && i < static_cast<long>(capture.size()); ++i) {
    bytes += capture[static_cast<size_t>(i)].bytesused;
  }
  return bytes;
}

void loops(const std::string& dir, int playSeconds) {
  const uint64_t rate = 1000000;
  const size_t sizes[] = {100000, 300000, 700000, 1, 0};
  std::printf("loops: one file looped at %llu bytes/s, 64 KiB buffers, %d s each\n",
              static_cast<unsigned long long>(rate), playSeconds - 1);
  for (size_t size : sizes) {
    EmulatedPlaybackDevice::Options options;
    options.consumer = EmulatedPlaybackDevice::Consumer::kRate;
    options.bytesPerSecond = rate;
    options.keepCapture = true;
    EmulatedPlaybackDevice device(options);
    std::string path = makeFile(dir, 200, size);
    SpoolerThread spooler(device);
    spooler.setLooping(true);
    spooler.start();
    spooler.addFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long completedStart = device.counters().completed;
    long openedStart = quiet.opened.load();
    double cpuStart = cpuSeconds();
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(playSeconds) - std::chrono::seconds(1));
    long completedEnd = device.counters().completed;
    long openedEnd = quiet.opened.load();
    double cpu = cpuSeconds() - cpuStart;
    double wall = seconds(Clock::now() - start);
    spooler.stop(5000);
    double played =
        static_cast<double>(bytesBetween(device.capture(), completedStart, completedEnd));
    double rounds = static_cast<double>(openedEnd - openedStart) / wall;
    if (size >= 1000) {
      std::printf("  %7zu bytes  played/rate %6.3f (goal >= 0.95)  rounds/s %7.1f  CPU %6.2f%%\n",
                  size, played / (static_cast<double>(rate) * wall), rounds, 100.0 * cpu / wall);
    } else {
      std::printf("  %7zu bytes  rounds/s %7.1f (goal about 1)  CPU %6.2f%% (goal: a few)\n", size,
                  rounds, 100.0 * cpu / wall);
    }
    ::unlink(path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t totalMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int playSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (totalMiB < kFiles || playSeconds < 2) {
    std::fprintf(stderr, "usage: corbeld_bench [TOTAL_MIB >= 8 [PACED_SECONDS >= 2]]\n");
    return 2;
  }
  qel_util::Log::primary().setSink(&quiet);
  char dirTemplate[] = "/tmp/corbeld_benchXXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  try {
    throughput(dir, totalMiB);
    paced(dir, playSeconds);
    loops(dir, playSeconds);
  } catch (const qel_util::BaseException& e) {
    std::fprintf(stderr, "%s: %s\n", e.where(), e.what());
  }
  ::rmdir(dir);
  qel_util::Log::primary().setSink(nullptr);
  return 0;
}
