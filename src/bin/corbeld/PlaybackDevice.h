// The playback device's driver interface and the seam through which corbeld
// reaches it.
//
// The device is a buffer-queue driver: the program requests buffers, queries
// where each one lies, maps them, and then circulates them with queue and
// dequeue requests; the descriptor turns readable when a buffer is ready to be
// taken back. The records and request numbers below are the driver's ABI and
// must not change.
//
// Every call the spooler makes on the device goes through a PlaybackBackend:
// the real one makes the system calls; the emulated one (EmulatedPlaybackDevice)
// models the driver in memory. The back end of the process is chosen by the
// environment variable QEL_PLAYBACK (see processPlaybackBackend()).
#ifndef CORBELD_PLAYBACK_DEVICE_H_
#define CORBELD_PLAYBACK_DEVICE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Argument of the request-buffers request.
struct BufferRequest {
  int32_t count;  // buffers asked for; the driver writes back how many it granted
  uint32_t type;
  uint32_t reserved[2];
};
static_assert(sizeof(BufferRequest) == 16, "BufferRequest is 16 bytes");

// Description of one device buffer, for the query, queue and dequeue requests.
struct BufferRecord {
  int32_t index;
  uint32_t type;
  uint32_t offset;  // where to map the buffer from
  uint32_t length;  // the buffer's size in bytes
  uint32_t bytesused;
  uint32_t flags;
  uint32_t driverData[10];
};
static_assert(sizeof(BufferRecord) == 64, "BufferRecord is 64 bytes");

// Read-write requests in BSD encoding: direction bits, record length, group
// character, number.
constexpr unsigned long kRequestBuffers = 0xC0105608UL;  // 'V', 8, BufferRequest
constexpr unsigned long kQueryBuffer = 0xC0405609UL;     // 'V', 9, BufferRecord
constexpr unsigned long kQueueBuffer = 0xC040410FUL;     // 'A', 15, BufferRecord
constexpr unsigned long kDequeueBuffer = 0xC0404111UL;   // 'A', 17, BufferRecord

constexpr int32_t kRequestedBufferCount = 10;
constexpr uint32_t kBufferType = 0x22B;
// Flags of a queued buffer that holds the stream-reset header.
constexpr uint32_t kStreamResetFlag = 0x200;

constexpr const char* kPlaybackDevicePath = "/dev/playback";

// Written in front of every file: an MPEG-2 PES header for video stream 0xE0
// with a presentation and a decoding time stamp of 0 and no payload, so the
// decoder restarts its clock at each file.
constexpr size_t kStreamResetHeaderSize = 20;
extern const unsigned char streamResetHeader[kStreamResetHeaderSize];

// The system-call boundary of the device. Each call has the contract of the
// system call it is named after: -1 (MAP_FAILED for mmap) with errno set on
// failure. Implementations are safe to call from any thread.
class PlaybackBackend {
 public:
  virtual ~PlaybackBackend() {}
  virtual int open(const char* path, int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* record) = 0;
  virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* address, size_t length) = 0;
  virtual int close(int fd) = 0;
  // How many of the buffers queued on `fd` still hold bytes that the device
  // has not played (a buffer queued empty holds none), or -1 with errno set
  // when the device can't tell: ENOTTY for a driver without such a request.
  virtual int unplayedBuffers(int fd) = 0;
};

// Makes the real system calls.
class RealPlaybackBackend : public PlaybackBackend {
 public:
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* record) override;
  void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* address, size_t length) override;
  int close(int fd) override;
  // The driver has no request that tells: -1 with ENOTTY. A buffer it has
  // handed back was played, but one not yet taken back may have been played
  // long ago, so nothing the program sees answers it either.
  int unplayedBuffers(int fd) override;
};

// A new back end for the value of QEL_PLAYBACK (`setting`; null when unset).
// Unset, empty or "real": the real device. "emulated" followed by optional
// ":key=value,..." settings: an EmulatedPlaybackDevice configured by them (see
// EmulatedPlaybackDevice::Options::parse). Any other value, a setting that
// can't be parsed, or an emulated device's capture file that can't be used
// raises qel_util::InitException and makes nothing: a mistyped setting never
// falls back to the real device.
PlaybackBackend* makePlaybackBackend(const char* setting);

// The process's back end, made by makePlaybackBackend() from the environment
// on first use and kept until the process ends; its exception leaves this
// call (the next call tries again).
PlaybackBackend& processPlaybackBackend();

#endif  // CORBELD_PLAYBACK_DEVICE_H_
