#include "EmulatedPlaybackDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test/support/file_size_limit.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace {

bool readable(int fd, int timeoutMs) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// A device opened and set up the way a driver client does it.
class DeviceClient {
 public:
  explicit DeviceClient(EmulatedPlaybackDevice& device, int want = 10) : device_(device) {
    fd_ = device_.open(kPlaybackDevicePath, O_RDWR);
    BufferRequest request = {want, kBufferType, {0, 0}};
    EXPECT_EQ(0, device_.ioctl(fd_, kRequestBuffers, &request));
    for (int i = 0; i < request.count; ++i) {
      BufferRecord record;
      std::memset(&record, 0, sizeof(record));
      record.index = i;
      EXPECT_EQ(0, device_.ioctl(fd_, kQueryBuffer, &record));
      records_.push_back(record);
      void* address = device_.mmap(record.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                   record.offset);
      EXPECT_NE(MAP_FAILED, address);
      addresses_.push_back(static_cast<char*>(address));
    }
  }
  ~DeviceClient() {
    for (size_t i = 0; i < addresses_.size(); ++i) device_.munmap(addresses_[i], records_[i].length);
    device_.close(fd_);
  }
  int queue(int index, const std::string& bytes, uint32_t flags = 0) {
    std::memcpy(addresses_[static_cast<size_t>(index)], bytes.data(), bytes.size());
    BufferRecord record = records_[static_cast<size_t>(index)];
    record.bytesused = static_cast<uint32_t>(bytes.size());
    record.flags = flags;
    return device_.ioctl(fd_, kQueueBuffer, &record);
  }
  int dequeue() {
    BufferRecord record;
    std::memset(&record, 0, sizeof(record));
    if (device_.ioctl(fd_, kDequeueBuffer, &record) != 0) return -1;
    return record.index;
  }
  int fd() const { return fd_; }
  const std::vector<BufferRecord>& records() const { return records_; }

 private:
  EmulatedPlaybackDevice& device_;
  int fd_;
  std::vector<BufferRecord> records_;
  std::vector<char*> addresses_;
};

EmulatedPlaybackDevice::Options options(int buffers, uint32_t length,
                                        EmulatedPlaybackDevice::Consumer consumer) {
  EmulatedPlaybackDevice::Options o;
  o.buffers = buffers;
  o.length = length;
  o.consumer = consumer;
  return o;
}

TEST(EmulatedPlaybackDeviceTest, GrantsAtMostItsBuffersWithDistinctPageAlignedOffsets) {
  EmulatedPlaybackDevice device(options(4, 1000, EmulatedPlaybackDevice::Consumer::kImmediate));
  DeviceClient client(device);
  ASSERT_EQ(4u, client.records().size());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(i, client.records()[i].index);
    EXPECT_EQ(1000u, client.records()[i].length);
    EXPECT_EQ(0u, client.records()[i].offset % 4096);
    if (i > 0) {
      EXPECT_GT(client.records()[i].offset, client.records()[i - 1].offset);
    }
  }
  EXPECT_EQ(4, device.liveMappings());
}

TEST(EmulatedPlaybackDeviceTest, QueuedBytesAreCapturedAndTheBufferComesBackReadable) {
  EmulatedPlaybackDevice device(options(2, 64, EmulatedPlaybackDevice::Consumer::kImmediate));
  DeviceClient client(device);
  EXPECT_FALSE(readable(client.fd(), 0));
  ASSERT_EQ(0, client.queue(1, "hello", kStreamResetFlag));
  EXPECT_TRUE(readable(client.fd(), 0));
  EXPECT_EQ(1, client.dequeue());
  EXPECT_FALSE(readable(client.fd(), 0));
  EXPECT_EQ(-1, client.dequeue());
  EXPECT_EQ(EAGAIN, errno);
  std::vector<CapturedBuffer> capture = device.capture();
  ASSERT_EQ(1u, capture.size());
  EXPECT_EQ(1, capture[0].index);
  EXPECT_EQ(kStreamResetFlag, capture[0].flags);
  EXPECT_EQ(5u, capture[0].bytesused);
  EXPECT_EQ("hello", capture[0].data);
}

TEST(EmulatedPlaybackDeviceTest, ManualConsumerHoldsBuffersUntilCompleted) {
  EmulatedPlaybackDevice device(options(4, 64, EmulatedPlaybackDevice::Consumer::kManual));
  DeviceClient client(device);
  EXPECT_EQ(0, device.unplayedBuffers(client.fd()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, client.queue(i, "x"));
  ASSERT_EQ(0, client.queue(3, ""));  // an empty buffer holds nothing to play
  EXPECT_EQ(4, device.pendingCount());
  EXPECT_EQ(3, device.unplayedBuffers(client.fd()));
  EXPECT_FALSE(readable(client.fd(), 20));  // back-pressure: no buffer is free
  EXPECT_EQ(2, device.complete(2));
  // Played, whether or not taken back yet.
  EXPECT_EQ(1, device.unplayedBuffers(client.fd()));
  EXPECT_EQ(0, client.dequeue());
  EXPECT_EQ(1, client.dequeue());
  EXPECT_EQ(-1, client.dequeue());
  EXPECT_EQ(1, device.unplayedBuffers(client.fd()));
  EXPECT_EQ(2, device.complete(5));
  EXPECT_EQ(0, device.unplayedBuffers(client.fd()));
  EXPECT_EQ(-1, device.unplayedBuffers(client.fd() + 1));
  EXPECT_EQ(EBADF, errno);
}

TEST(EmulatedPlaybackDeviceTest, ProtocolErrorsAreRefusedAndCounted) {
  EmulatedPlaybackDevice device(options(2, 64, EmulatedPlaybackDevice::Consumer::kStalled));
  DeviceClient client(device);
  ASSERT_EQ(0, client.queue(0, "a"));
  EXPECT_EQ(-1, client.queue(0, "b"));                 // queued twice
  EXPECT_EQ(-1, client.queue(1, std::string(65, 'c')));  // beyond its length
  BufferRecord record = client.records()[1];
  record.index = 7;
  EXPECT_EQ(-1, device.ioctl(client.fd(), kQueueBuffer, &record));  // no such buffer
  EXPECT_EQ(MAP_FAILED, device.mmap(64, PROT_READ | PROT_WRITE, MAP_PRIVATE, client.fd(), 0));
  EXPECT_EQ(-1, device.ioctl(client.fd(), 0x1234, &record));
  EmulatedPlaybackDevice::Counters counters = device.counters();
  EXPECT_EQ(1, counters.queuedTwice);
  EXPECT_EQ(1, counters.beyondLength);
  EXPECT_EQ(1, counters.badIndex);
  EXPECT_EQ(1, counters.badMapping);
  EXPECT_EQ(1, counters.badRequest);
  EXPECT_EQ(5, counters.protocolErrors());
  EXPECT_EQ(1u, device.capture().size());
}

TEST(EmulatedPlaybackDeviceTest, RateConsumerPacesCompletionAndCountsUnderruns) {
  // 1000 bytes at 20000 bytes/s: 50 ms per buffer.
  EmulatedPlaybackDevice::Options o = options(2, 1000, EmulatedPlaybackDevice::Consumer::kRate);
  o.bytesPerSecond = 20000;
  EmulatedPlaybackDevice device(o);
  DeviceClient client(device);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, client.queue(0, std::string(1000, 'a')));
  ASSERT_TRUE(readable(client.fd(), qel_test::kPatientMs));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(0, client.dequeue());
  // The next data buffer is queued after the first has played (its
  // completion was read): an underrun.
  ASSERT_EQ(0, client.queue(1, std::string(10, 'b')));
  ASSERT_TRUE(readable(client.fd(), qel_test::kPatientMs));
  EXPECT_EQ(1, device.counters().underruns);
}

TEST(EmulatedPlaybackDeviceTest, CaptureFileRoundTripsAndSplitsByHeader) {
  char path[] = "/tmp/capture_testXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EmulatedPlaybackDevice::Options o = options(3, 64, EmulatedPlaybackDevice::Consumer::kImmediate);
  o.captureFile = path;
  {
    EmulatedPlaybackDevice device(o);
    DeviceClient client(device);
    ASSERT_EQ(0, client.queue(0, ""));  // a set-up buffer: belongs to no file
    ASSERT_EQ(0, client.queue(1, "HDR", kStreamResetFlag));
    ASSERT_EQ(0, client.queue(2, "abc"));
    ASSERT_EQ(0, client.dequeue());
    ASSERT_EQ(0, client.queue(0, "de"));
    ASSERT_EQ(1, client.dequeue());
    ASSERT_EQ(0, client.queue(1, "HDR", kStreamResetFlag));
  }
  std::vector<CapturedBuffer> buffers;
  ASSERT_TRUE(readCaptureFile(path, &buffers));
  ::unlink(path);
  ASSERT_EQ(5u, buffers.size());
  EXPECT_EQ(2, buffers[2].index);
  EXPECT_EQ(kStreamResetFlag, buffers[4].flags);
  EXPECT_EQ((std::vector<std::string>{"abcde", ""}), splitCaptureByFile(buffers));
}

// Playing goes on; the capture keeps the whole records written before the
// failure and says so once.
TEST(EmulatedPlaybackDeviceTest, ACaptureWriteThatFailsIsOneErrorLineAndEndsTheCapture) {
  std::string dir = qel_test::makeTempDir("capture_test");
  EmulatedPlaybackDevice::Options o = options(3, 64, EmulatedPlaybackDevice::Consumer::kImmediate);
  o.captureFile = dir + "/playback.cap";
  qel_test::LogCapture log;
  {
    EmulatedPlaybackDevice device(o);
    ASSERT_EQ("", device.captureError());
    DeviceClient client(device);
    qel_test::FileSizeLimit limit(40);  // the 12-byte record of a set-up buffer fits, twice
    ASSERT_TRUE(limit.ok());
    ASSERT_EQ(0, client.queue(0, ""));
    ASSERT_EQ(0, client.queue(1, ""));
    for (int i = 0; i < 6; ++i) {
      int index = client.dequeue();
      ASSERT_GE(index, 0);
      ASSERT_EQ(0, client.queue(index, std::string(30, 'x')));
    }
    EXPECT_EQ(8, device.counters().queued);
  }
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    if (line.first == qel_util::Severity::kError) errors.push_back(line.second);
  }
  EXPECT_EQ((std::vector<std::string>{"can't write the capture file " + o.captureFile +
                                      ": File too large; capture stopped"}),
            errors);
  std::vector<CapturedBuffer> buffers;
  ASSERT_TRUE(readCaptureFile(o.captureFile, &buffers));
  EXPECT_EQ(2u, buffers.size());
  qel_test::removeTree(dir);
}

TEST(EmulatedPlaybackDeviceTest, ParsesSettings) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},
      {"buffers=4,length=4096,consumer=stalled,keep=0,capture=/tmp/x,opens=1", true},
      {"rate=1000000", true},
      {"buffers=0", false},
      {"length=-1", false},
      {"consumer=fast", false},
      {"opens=x", false},
      {"colour=blue", false},
  };
  for (const Case& c : cases) {
    EmulatedPlaybackDevice::Options o;
    std::string error;
    EXPECT_EQ(c.ok, EmulatedPlaybackDevice::Options::parse(c.text, &o, &error)) << c.text;
  }
  EmulatedPlaybackDevice::Options o;
  std::string error;
  ASSERT_TRUE(EmulatedPlaybackDevice::Options::parse(
      "buffers=4,length=4096,rate=5000,keep=0,capture=/tmp/x", &o, &error));
  EXPECT_EQ(4, o.buffers);
  EXPECT_EQ(4096u, o.length);
  EXPECT_EQ(EmulatedPlaybackDevice::Consumer::kRate, o.consumer);
  EXPECT_EQ(5000u, o.bytesPerSecond);
  EXPECT_FALSE(o.keepCapture);
  EXPECT_EQ("/tmp/x", o.captureFile);
}

}  // namespace
