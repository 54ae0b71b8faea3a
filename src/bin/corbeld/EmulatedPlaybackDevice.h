// An in-memory model of the playback device, for machines without one.
//
// It honours the driver interface of PlaybackDevice.h: a request-buffers grant
// of at most `buffers` buffers of `length` bytes each, per-buffer offsets and
// lengths from the query, buffer memory in a memfd that mmap maps shared, and
// queue/dequeue with readiness through an eventfd: the descriptor that open()
// returns is that eventfd, so poll/select on it works as on the real device.
// It holds a finite number of buffers, so a producer that runs ahead of the
// consumer waits for one.
//
// The consumer that completes queued buffers runs in one of four modes:
// immediately on queue, at a byte rate (on its own thread, counting
// underruns), never (stalled), or when a test calls complete().
//
// Every queued buffer is captured (index, flags, bytesused and its bytes): in
// memory unless turned off, and appended to a capture file, when one is set,
// that another process can read with readCaptureFile(); that file must be a
// regular file that can be written (see captureError()). A write to it that
// fails is logged as an error, once, and ends the capture file there.
// Requests that break the protocol (a buffer queued twice, bytesused beyond
// the length, an index outside the buffers, a private or misplaced mapping,
// an unknown request) are refused with EINVAL and counted.
//
// One open at a time. Thread-safe: all state is behind one mutex.
#ifndef CORBELD_EMULATED_PLAYBACK_DEVICE_H_
#define CORBELD_EMULATED_PLAYBACK_DEVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackDevice.h"

// One buffer as it was queued to the device.
struct CapturedBuffer {
  int32_t index = 0;
  uint32_t flags = 0;
  uint32_t bytesused = 0;
  std::string data;  // its first bytesused bytes
};

class EmulatedPlaybackDevice : public PlaybackBackend {
 public:
  enum class Consumer { kImmediate, kRate, kStalled, kManual };

  struct Options {
    int buffers = 10;                  // the most buffers a request is granted
    uint32_t length = 64 * 1024;       // size of every buffer
    Consumer consumer = Consumer::kImmediate;
    uint64_t bytesPerSecond = 1 << 20; // pace of the kRate consumer
    bool keepCapture = true;           // keep every queued buffer in memory (capture())
    std::string captureFile;           // also append every queued buffer here
    int maxOpens = 0;                  // opens after this many fail (0: no limit)

    // Parses "key=value" settings separated by commas: buffers=N, length=N,
    // consumer=immediate|stalled|manual|rate, rate=BYTES_PER_SECOND (implies
    // consumer=rate), keep=0|1, capture=PATH, opens=N. Returns false with a reason in
    // `error` on an unknown key or a bad value.
    static bool parse(const std::string& text, Options* options, std::string* error);
  };

  // Faults a test can inject into the next set-up or dequeues.
  struct Faults {
    bool failOpen = false;
    bool failRequest = false;
    int failQueryAt = -1;        // the query of this index fails
    int failMapAt = -1;          // the mapping of this index fails
    int badIndexDequeues = 0;    // this many dequeues report an index past the buffers
    uint32_t dequeueLength = 0;  // non-zero: dequeues report this length
    int refuseQueues = 0;        // this many queue requests fail with EIO
  };

  struct Counters {
    long opens = 0;
    long grants = 0;      // successful request-buffers requests
    long queued = 0;
    long completed = 0;
    long dequeued = 0;
    long underruns = 0;   // data buffers queued after the consumer ran dry
    // Protocol errors.
    long queuedTwice = 0;
    long beyondLength = 0;
    long badIndex = 0;
    long badMapping = 0;
    long badRequest = 0;
    long protocolErrors() const {
      return queuedTwice + beyondLength + badIndex + badMapping + badRequest;
    }
  };

  EmulatedPlaybackDevice();
  // Opens (creates) the capture file, if one is set, without blocking.
  explicit EmulatedPlaybackDevice(const Options& options);
  ~EmulatedPlaybackDevice() override;
  EmulatedPlaybackDevice(const EmulatedPlaybackDevice&) = delete;
  EmulatedPlaybackDevice& operator=(const EmulatedPlaybackDevice&) = delete;

  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* record) override;
  void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* address, size_t length) override;
  int close(int fd) override;
  // The queued buffers with bytes in them that the consumer has not
  // completed yet; -1 with EBADF when `fd` isn't the open device.
  int unplayedBuffers(int fd) override;

  // Switches the consumer; buffers already queued follow the new mode.
  void setConsumer(Consumer consumer, uint64_t bytesPerSecond = 0);
  // Completes up to `count` of the oldest queued buffers, whatever the mode.
  // Returns how many it completed.
  int complete(int count);
  void setFaults(const Faults& faults);
  // Why the capture file of the options can't be used (it can't be opened
  // for writing, or it isn't a regular file); "" when it is used or none is
  // set. The device works without it, but a capture asked for is missing.
  const std::string& captureError() const { return captureError_; }

  std::vector<CapturedBuffer> capture() const;
  void clearCapture();
  Counters counters() const;
  // Buffers queued and not yet completed.
  int pendingCount() const;
  // Mappings made through mmap() and not yet unmapped.
  int liveMappings() const;
  bool isOpen() const;

 private:
  enum class SlotState { kIdle, kQueued, kDone };
  struct Slot {
    SlotState state = SlotState::kIdle;
    uint32_t bytesused = 0;
    uint32_t flags = 0;
    std::chrono::steady_clock::time_point queuedAt;
  };

  void openCaptureFile_();
  int requestBuffers_(BufferRequest* request);
  int queryBuffer_(BufferRecord* record);
  int queueBuffer_(BufferRecord* record);
  int dequeueBuffer_(BufferRecord* record);
  void fillRecord_(int index, BufferRecord* record) const;
  void captureLocked_(int index);
  void completeLocked_(int index);
  void releaseBuffersLocked_();
  void consumerLoop_();

  const Options options_;
  const size_t stride_;  // distance between buffers in the memfd: a page multiple

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Faults faults_;
  Counters counters_;
  Consumer consumer_;
  uint64_t bytesPerSecond_;
  int fd_ = -1;       // the eventfd handed out as the device descriptor
  int memfd_ = -1;
  unsigned char* view_ = nullptr;  // the device's own mapping of all buffers
  std::vector<Slot> slots_;
  std::deque<int> pending_;  // queued, in order
  std::deque<int> done_;     // completed, waiting to be dequeued
  std::map<void*, size_t> mappings_;
  unsigned long generation_ = 0;  // changes whenever the buffers are released
  std::vector<CapturedBuffer> capture_;
  int captureFd_ = -1;
  std::string captureError_;  // set once by the constructor
  // Pace of the kRate consumer.
  std::chrono::steady_clock::time_point playedUntil_;
  bool playingData_ = false;
  bool stopping_ = false;
  std::thread consumerThread_;
};

// Reads a capture file written by an EmulatedPlaybackDevice. A record cut off
// at the end (the writer may be mid-write) is left out. False when the file
// can't be read.
bool readCaptureFile(const std::string& path, std::vector<CapturedBuffer>* buffers);

// The bytes of each played file: a buffer with the stream-reset flag starts a
// file, the data of the buffers after it up to the next such buffer are its
// bytes. Buffers before the first header (the empty ones of a set-up) belong
// to no file.
std::vector<std::string> splitCaptureByFile(const std::vector<CapturedBuffer>& buffers);

#endif  // CORBELD_EMULATED_PLAYBACK_DEVICE_H_
