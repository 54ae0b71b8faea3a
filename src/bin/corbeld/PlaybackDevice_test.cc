// The driver's ABI: record layouts, request numbers and the stream-reset
// header must stay byte for byte what the device expects.
#include "PlaybackDevice.h"

#include <cstddef>
#include <memory>
#include <string>

#include "EmulatedPlaybackDevice.h"
#include "SpoolerThread.h"
#include "gtest/gtest.h"
#include "qel_util/exception.h"

namespace {

// A read-write request in BSD encoding.
constexpr unsigned long bsdReadWrite(char group, unsigned number, size_t length) {
  return 0xC0000000UL | ((length & 0x1FFFUL) << 16) |
         (static_cast<unsigned long>(group) << 8) | number;
}

TEST(PlaybackDeviceAbiTest, RecordsAndRequestNumbers) {
  EXPECT_EQ(0u, offsetof(BufferRequest, count));
  EXPECT_EQ(4u, offsetof(BufferRequest, type));
  const struct {
    const char* field;
    size_t offset;
    size_t expected;
  } fields[] = {
      {"index", offsetof(BufferRecord, index), 0},
      {"type", offsetof(BufferRecord, type), 4},
      {"offset", offsetof(BufferRecord, offset), 8},
      {"length", offsetof(BufferRecord, length), 12},
      {"bytesused", offsetof(BufferRecord, bytesused), 16},
      {"flags", offsetof(BufferRecord, flags), 20},
  };
  for (const auto& f : fields) EXPECT_EQ(f.expected, f.offset) << f.field;

  const struct {
    unsigned long request;
    char group;
    unsigned number;
    size_t length;
  } requests[] = {
      {kRequestBuffers, 'V', 8, sizeof(BufferRequest)},
      {kQueryBuffer, 'V', 9, sizeof(BufferRecord)},
      {kQueueBuffer, 'A', 15, sizeof(BufferRecord)},
      {kDequeueBuffer, 'A', 17, sizeof(BufferRecord)},
  };
  for (const auto& r : requests) {
    EXPECT_EQ(bsdReadWrite(r.group, r.number, r.length), r.request) << r.group << r.number;
  }
  EXPECT_EQ(0xC0105608UL, kRequestBuffers);
  EXPECT_EQ(0xC0404111UL, kDequeueBuffer);

  EXPECT_EQ(0x22Bu, kBufferType);
  EXPECT_EQ(0x200u, kStreamResetFlag);
  EXPECT_STREQ("/dev/playback", kPlaybackDevicePath);
}

TEST(PlaybackDeviceAbiTest, StreamResetHeaderIsAnEmptyPesPacketWithZeroTimeStamps) {
  const unsigned char expected[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x0E, 0x80,
                                    0xC0, 0x0B, 0x31, 0x00, 0x01, 0x00, 0x01,
                                    0x11, 0x00, 0x01, 0x00, 0x01, 0xFF};
  ASSERT_EQ(sizeof(expected), kStreamResetHeaderSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), sizeof(expected)),
            std::string(reinterpret_cast<const char*>(streamResetHeader), kStreamResetHeaderSize));
}

TEST(PlaybackDeviceAbiTest, TheSpoolerAsksForTenBuffers) {
  EmulatedPlaybackDevice::Options options;
  options.buffers = 12;
  options.length = 100;
  EmulatedPlaybackDevice device(options);
  SpoolerThread spooler(device);
  EXPECT_EQ(10, spooler.bufferCount());
}

// QEL_PLAYBACK: the real device only when nothing else was asked for.
TEST(PlaybackBackendSettingTest, AnythingButRealOrAGoodEmulatedSettingIsRefused) {
  const struct {
    const char* setting;
    const char* expected;  // the back end made ("real", "emulated") or the refusal
  } cases[] = {
      {nullptr, "real"},
      {"", "real"},
      {"real", "real"},
      {"emulated", "emulated"},
      {"emulated:", "emulated"},
      {"emulated:length=100,buffers=2", "emulated"},
      {"emulated:length=0", "QEL_PLAYBACK: bad playback setting 'length=0'"},
      {"emulated:buffers=0", "QEL_PLAYBACK: bad playback setting 'buffers=0'"},
      {"emulated:colour=red", "QEL_PLAYBACK: bad playback setting 'colour=red'"},
      {"emulated:capture=", "QEL_PLAYBACK: bad playback setting 'capture='"},
      {"emulated:length", "QEL_PLAYBACK: bad playback setting 'length'"},
      {"emulatd:length=100",
       "QEL_PLAYBACK: unknown value 'emulatd:length=100' (real, or emulated[:key=value,...])"},
      {"emulated,length=100",
       "QEL_PLAYBACK: unknown value 'emulated,length=100' (real, or emulated[:key=value,...])"},
      {"Real", "QEL_PLAYBACK: unknown value 'Real' (real, or emulated[:key=value,...])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    std::string got;
    try {
      std::unique_ptr<PlaybackBackend> backend(makePlaybackBackend(c.setting));
      if (dynamic_cast<RealPlaybackBackend*>(backend.get()) != nullptr) got = "real";
      if (dynamic_cast<EmulatedPlaybackDevice*>(backend.get()) != nullptr) got = "emulated";
    } catch (const qel_util::InitException& e) {
      got = e.what();
      EXPECT_EQ(0, std::string(e.where()).find("PlaybackDevice:"));
    }
    EXPECT_EQ(c.expected, got);
  }
}

}  // namespace
