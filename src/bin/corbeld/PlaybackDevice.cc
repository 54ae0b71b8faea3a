#include "PlaybackDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "EmulatedPlaybackDevice.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"

const unsigned char streamResetHeader[kStreamResetHeaderSize] = {
    0x00, 0x00, 0x01,              // packet start code prefix
    0xE0,                          // video stream 0
    0x00, 0x0E,                    // 14 bytes follow
    0x80,                          // marker bits, no scrambling, no flags
    0xC0,                          // PTS and DTS present
    0x0B,                          // 11 bytes of header data
    0x31, 0x00, 0x01, 0x00, 0x01,  // PTS 0
    0x11, 0x00, 0x01, 0x00, 0x01,  // DTS 0
    0xFF,                          // stuffing
};

int RealPlaybackBackend::open(const char* path, int flags) {
  return ::open(path, flags | O_CLOEXEC);
}

int RealPlaybackBackend::ioctl(int fd, unsigned long request, void* record) {
  return ::ioctl(fd, request, record);
}

void* RealPlaybackBackend::mmap(size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int RealPlaybackBackend::munmap(void* address, size_t length) {
  return ::munmap(address, length);
}

int RealPlaybackBackend::close(int fd) { return ::close(fd); }

int RealPlaybackBackend::unplayedBuffers(int /*fd*/) {
  errno = ENOTTY;
  return -1;
}

namespace {

// The source name our exceptions carry.
constexpr char kSourceFile[] = "PlaybackDevice";

}  // namespace

PlaybackBackend* makePlaybackBackend(const char* setting) {
  std::string value = setting == nullptr ? "" : setting;
  if (value.empty() || value == "real") return new RealPlaybackBackend;
  const std::string emulated = "emulated";
  if (value.compare(0, emulated.size(), emulated) != 0 ||
      (value.size() != emulated.size() && value[emulated.size()] != ':')) {
    throw qel_util::InitException(
        kSourceFile, __LINE__,
        "QEL_PLAYBACK: unknown value '" + value + "' (real, or emulated[:key=value,...])");
  }
  EmulatedPlaybackDevice::Options options;
  options.keepCapture = false;  // nobody in this process reads it: use capture=PATH
  std::string error;
  std::string settings = value.size() > emulated.size() ? value.substr(emulated.size() + 1) : "";
  if (!EmulatedPlaybackDevice::Options::parse(settings, &options, &error)) {
    throw qel_util::InitException(kSourceFile, __LINE__, "QEL_PLAYBACK: " + error);
  }
  auto device = std::make_unique<EmulatedPlaybackDevice>(options);
  // A capture asked for and not made would go unnoticed until looked for.
  if (!device->captureError().empty()) {
    throw qel_util::InitException(kSourceFile, __LINE__, device->captureError());
  }
  qel_util::Log::primary().info("Using the emulated playback device");
  return device.release();
}

PlaybackBackend& processPlaybackBackend() {
  // Never destroyed: the device may still be in use while the process exits.
  static PlaybackBackend* backend = makePlaybackBackend(std::getenv("QEL_PLAYBACK"));
  return *backend;
}
