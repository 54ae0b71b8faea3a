#include "SpoolerThread.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedPlaybackDevice.h"
#include "gtest/gtest.h"
#include "qel_util/exception.h"
#include "qel_util/monotonic_clock.h"
#include "test/support/fifo_wait.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace {

using Consumer = EmulatedPlaybackDevice::Consumer;
using qel_util::Severity;

constexpr uint32_t kLength = 100;
const std::string kHeader(reinterpret_cast<const char*>(streamResetHeader),
                          kStreamResetHeaderSize);

std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

class TempDir {
 public:
  TempDir() : path_(qel_test::makeTempDir("spooler_test")) {}
  ~TempDir() { qel_test::removeTree(path_); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string path = path_ + "/" + name;
    qel_test::writeFile(path, bytes);
    return path;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

EmulatedPlaybackDevice::Options deviceOptions(Consumer consumer, int buffers = 4) {
  EmulatedPlaybackDevice::Options o;
  o.buffers = buffers;
  o.length = kLength;
  o.consumer = consumer;
  return o;
}

// The buffers queued after the set-up's empty ones.
std::vector<CapturedBuffer> played(const EmulatedPlaybackDevice& device, size_t setUps = 1,
                                   size_t buffers = 4) {
  std::vector<CapturedBuffer> all = device.capture();
  size_t skip = setUps * buffers;
  return std::vector<CapturedBuffer>(all.begin() + static_cast<long>(std::min(skip, all.size())),
                                     all.end());
}

// Passes until nothing is left to play (bounded).
void playOut(SpoolerThread& spooler, int maxPasses = 1000) {
  for (int i = 0; i < maxPasses && spooler.spoolPass(); ++i) {
  }
}

bool eventually(const std::function<bool()>& predicate, int timeoutMs = qel_test::kPatientMs) {
  return qel_test::waitFor(predicate, timeoutMs, 2);
}

// Each reading a second after the one before: every round of a looping queue
// takes a second or more, as rounds of real media do.
class MediaPacedClock : public qel_util::MonotonicClock {
 public:
  int64_t nowMs() const override { return now_.fetch_add(1000); }

 private:
  mutable std::atomic<int64_t> now_{0};
};

// Puts `clock` in place of the spooler's clock for the life of the object.
class ScopedClock {
 public:
  explicit ScopedClock(const qel_util::MonotonicClock* clock)
      : previous_(qel_util::MonotonicClock::setForTesting(clock)) {}
  ~ScopedClock() { qel_util::MonotonicClock::setForTesting(previous_); }

 private:
  const qel_util::MonotonicClock* previous_;
};

class SpoolerTest : public ::testing::Test {
 protected:
  explicit SpoolerTest(Consumer consumer = Consumer::kImmediate)
      : device_(deviceOptions(consumer)) {}
  MediaPacedClock mediaClock_;
  ScopedClock clock_{&mediaClock_};
  TempDir dir_;
  EmulatedPlaybackDevice device_;
  qel_test::LogCapture log_;
};

TEST_F(SpoolerTest, SetUpQueuesEveryGrantedBufferEmptyInIndexOrder) {
  EmulatedPlaybackDevice small(deviceOptions(Consumer::kImmediate, 3));
  SpoolerThread spooler(small);
  EXPECT_EQ(3, spooler.bufferCount());
  std::vector<CapturedBuffer> capture = small.capture();
  ASSERT_EQ(3u, capture.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i, capture[i].index);
    EXPECT_EQ(0u, capture[i].bytesused);
  }
}

TEST_F(SpoolerTest, EachFileIsItsHeaderThenItsBytesBufferByBuffer) {
  const size_t sizes[] = {0, 1, kLength - 1, kLength, 3 * kLength, 3 * kLength + 7};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    device_.clearCapture();
    SpoolerThread spooler(device_);
    std::string bytes = pattern(size, 'a');
    spooler.doAddFile(dir_.write("f", bytes));
    playOut(spooler);
    EXPECT_TRUE(spooler.queuedFiles().empty());
    EXPECT_FALSE(spooler.fileOpen());

    std::vector<CapturedBuffer> buffers = played(device_);
    // Header, full buffers, then the rest (an empty buffer for a whole multiple).
    ASSERT_EQ(1 + size / kLength + 1, buffers.size());
    EXPECT_EQ(kStreamResetFlag, buffers[0].flags);
    EXPECT_EQ(kHeader, buffers[0].data);
    std::string joined;
    for (size_t i = 1; i < buffers.size(); ++i) {
      EXPECT_EQ(0u, buffers[i].flags);
      EXPECT_EQ(i + 1 < buffers.size() ? kLength : size % kLength, buffers[i].bytesused);
      joined += buffers[i].data;
    }
    EXPECT_EQ(bytes, joined);
  }
  EXPECT_EQ(0, device_.counters().protocolErrors());
}

TEST_F(SpoolerTest, LoopingOffPlaysTheQueueOnceThenIdles) {
  SpoolerThread spooler(device_);
  std::string a = pattern(150, 'a'), b = pattern(30, 'b');
  spooler.doAddFile(dir_.write("a", a));
  spooler.doAddFile(dir_.write("b", b));
  playOut(spooler);
  EXPECT_EQ((std::vector<std::string>{a, b}), splitCaptureByFile(device_.capture()));
  EXPECT_TRUE(spooler.queuedFiles().empty());
  EXPECT_FALSE(spooler.spoolPass());
  EXPECT_TRUE(log_.contains(Severity::kInfo, "Opened " + dir_.path("a") + " for spooling"));
}

TEST_F(SpoolerTest, LoopingOnReplaysTheQueueWithAHeaderInFrontOfEachFile) {
  SpoolerThread spooler(device_);
  spooler.setLooping(true);
  std::string a = pattern(150, 'a'), b = pattern(30, 'b');
  spooler.doAddFile(dir_.write("a", a));
  spooler.doAddFile(dir_.write("b", b));
  // a: header + 2 buffers, b: header + 1 buffer; two rounds.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(spooler.spoolPass());
  std::vector<std::string> files = splitCaptureByFile(device_.capture());
  ASSERT_GE(files.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{a, b, a, b}),
            std::vector<std::string>(files.begin(), files.begin() + 4));
  EXPECT_EQ(2u, spooler.queuedFiles().size());
}

TEST_F(SpoolerTest, LoopingTurnedOnDuringTheLastFileKeepsTheQueue) {
  SpoolerThread spooler(device_);
  std::string a = pattern(150, 'a');
  spooler.doAddFile(dir_.write("a", a));
  ASSERT_TRUE(spooler.spoolPass());  // header of a
  spooler.setLooping(true);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spooler.spoolPass());
  EXPECT_EQ((std::vector<std::string>{a, a}), splitCaptureByFile(device_.capture()));
  EXPECT_EQ(1u, spooler.queuedFiles().size());
}

TEST_F(SpoolerTest, LoopingTurnedOffDuringTheLastFileEmptiesTheQueueAtItsEnd) {
  SpoolerThread spooler(device_);
  spooler.setLooping(true);
  std::string a = pattern(50, 'a'), b = pattern(50, 'b');
  spooler.doAddFile(dir_.write("a", a));
  spooler.doAddFile(dir_.write("b", b));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spooler.spoolPass());  // a played, b's header
  spooler.setLooping(false);
  playOut(spooler);
  // b leaves at its end; the cursor ran off, so the queue restarts with a,
  // which leaves at its end too.
  EXPECT_EQ((std::vector<std::string>{a, b, a}), splitCaptureByFile(device_.capture()));
  EXPECT_TRUE(spooler.queuedFiles().empty());
}

TEST_F(SpoolerTest, FilesThatCantBeOpenedAreRemovedInTheSameStep) {
  SpoolerThread spooler(device_);
  spooler.doAddFile(dir_.path("missing"));
  spooler.doAddFile("");
  ASSERT_TRUE(spooler.spoolPass());
  EXPECT_TRUE(spooler.queuedFiles().empty());
  EXPECT_TRUE(played(device_).empty());
  EXPECT_TRUE(log_.contains(Severity::kWarning,
                            "Could not open " + dir_.path("missing") + " (errno = 2), removing"));
  EXPECT_TRUE(log_.contains(Severity::kWarning, "Could not open  (errno = 2), removing"));
}

TEST_F(SpoolerTest, NonRegularFilesAreDroppedWithAWarningNamingThem) {
  SpoolerThread spooler(device_);
  ASSERT_EQ(0, ::mkfifo(dir_.path("fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir(dir_.path("dir").c_str(), 0700));
  // A FIFO with no writer would block a plain open; a device is never read.
  const std::vector<std::string> paths = {dir_.path("fifo"), dir_.path("dir"), "/dev/null"};
  for (const std::string& path : paths) spooler.doAddFile(path);
  std::string a = pattern(30, 'a');
  spooler.doAddFile(dir_.write("a", a));
  qel_test::returnsWithoutWaiting([&] { playOut(spooler); }, {dir_.path("fifo")});
  EXPECT_EQ((std::vector<std::string>{a}), splitCaptureByFile(device_.capture()));
  for (const std::string& path : paths) {
    EXPECT_TRUE(log_.contains(Severity::kWarning, path + " is not a regular file; removing"))
        << path;
    EXPECT_FALSE(log_.mentions("Opened " + path + " for")) << path;
  }
  EXPECT_FALSE(log_.mentions("Could not read"));
}

TEST_F(SpoolerTest, LoopingWithAFailingLastEntryOpensTheFirstInTheSameStep) {
  SpoolerThread spooler(device_);
  spooler.setLooping(true);
  std::string a = pattern(10, 'a');
  spooler.doAddFile(dir_.write("a", a));
  spooler.doAddFile(dir_.path("missing"));
  ASSERT_TRUE(spooler.spoolPass());  // header of a
  ASSERT_TRUE(spooler.spoolPass());  // a's data; a stays
  ASSERT_TRUE(spooler.spoolPass());  // missing is removed, a opened again: its header
  EXPECT_EQ((std::vector<std::string>{dir_.path("a")}), spooler.queuedFiles());
  EXPECT_EQ((std::vector<std::string>{a, ""}), splitCaptureByFile(device_.capture()));
}

TEST_F(SpoolerTest, AReadErrorSkipsTheFileAndTheHeldBufferServesTheNext) {
  SpoolerThread spooler(device_);
  spooler.setLooping(true);
  std::string b = pattern(20, 'b');
  // A regular file whose read fails: this process's memory, read at address 0.
  spooler.doAddFile("/proc/self/mem");
  spooler.doAddFile(dir_.write("b", b));
  ASSERT_TRUE(spooler.spoolPass());  // header of /proc/self/mem
  ASSERT_TRUE(spooler.spoolPass());  // its read fails
  EXPECT_TRUE(log_.contains(Severity::kWarning, "Could not read from file; skipping"));
  int held = spooler.heldBuffer();
  EXPECT_GE(held, 0);
  ASSERT_TRUE(spooler.spoolPass());  // b's header goes into the held buffer
  std::vector<CapturedBuffer> buffers = device_.capture();
  EXPECT_EQ(held, buffers.back().index);
  EXPECT_EQ(kStreamResetFlag, buffers.back().flags);
  EXPECT_EQ((std::vector<std::string>{dir_.path("b")}), spooler.queuedFiles());
}

TEST_F(SpoolerTest, ABufferTheDeviceRefusesSkipsTheFileAndIsKeptForTheNext) {
  SpoolerThread spooler(device_);
  // More refusals than the device has buffers: none of them may be lost.
  EmulatedPlaybackDevice::Faults faults;
  faults.refuseQueues = 6;
  device_.setFaults(faults);
  std::vector<std::string> refused;
  for (int i = 0; i < 6; ++i) {
    refused.push_back(dir_.write("r" + std::to_string(i), pattern(30, 'r')));
    spooler.doAddFile(refused.back());
  }
  std::string a = pattern(150, 'a');
  spooler.doAddFile(dir_.write("a", a));
  playOut(spooler, 20);
  EXPECT_EQ((std::vector<std::string>{a}), splitCaptureByFile(device_.capture()));
  EXPECT_TRUE(spooler.queuedFiles().empty());
  EXPECT_EQ(-1, spooler.heldBuffer());
  for (const std::string& path : refused) {
    EXPECT_TRUE(log_.contains(Severity::kWarning, "The playback device refused a buffer of " +
                                                      path + " (errno = 5); skipping"))
        << path;
  }
}

TEST_F(SpoolerTest, FlushMidFileEmptiesTheQueueAndSetsTheDeviceUpAgain) {
  SpoolerThread spooler(device_);
  spooler.doAddFile(dir_.write("a", pattern(500, 'a')));
  spooler.doAddFile(dir_.write("b", pattern(10, 'b')));
  ASSERT_TRUE(spooler.spoolPass());
  ASSERT_TRUE(spooler.spoolPass());
  spooler.doFlush();
  EXPECT_TRUE(spooler.queuedFiles().empty());
  EXPECT_FALSE(spooler.fileOpen());
  EXPECT_EQ(2, device_.counters().opens);
  EXPECT_EQ(4, device_.liveMappings());
  device_.clearCapture();
  std::string c = pattern(30, 'c');
  spooler.doAddFile(dir_.write("c", c));
  playOut(spooler);
  EXPECT_EQ((std::vector<std::string>{c}), splitCaptureByFile(device_.capture()));
  EXPECT_EQ(0, device_.counters().protocolErrors());
}

TEST_F(SpoolerTest, QueuedCommandsRunInOrder) {
  SpoolerThread spooler(device_);
  spooler.addFile(dir_.write("a", "a"));
  spooler.flush();  // an empty queue still resets the device
  spooler.serveCommands(0);
  EXPECT_TRUE(spooler.queuedFiles().empty());
  EXPECT_EQ(2, device_.counters().opens);
  spooler.flush();
  spooler.addFile(dir_.path("a"));
  spooler.serveCommands(0);
  EXPECT_EQ((std::vector<std::string>{dir_.path("a")}), spooler.queuedFiles());
}

TEST_F(SpoolerTest, DeviceSetUpFailuresReleaseWhatWasSetUp) {
  struct Case {
    const char* message;
    EmulatedPlaybackDevice::Faults faults;
    uint32_t length = kLength;
  } cases[5];
  cases[0].message = "Failed to open /dev/playback";
  cases[0].faults.failOpen = true;
  cases[1].message = "failed to request buffers";
  cases[1].faults.failRequest = true;
  cases[2].message = "Couldn't query buf";
  cases[2].faults.failQueryAt = 2;
  cases[3].message = "Couldn't map buf";
  cases[3].faults.failMapAt = 2;
  // The stream-reset header must fit in every buffer.
  cases[4].message = "Buffer 0 holds 19 bytes, fewer than the 20-byte stream-reset header";
  cases[4].length = kStreamResetHeaderSize - 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EmulatedPlaybackDevice::Options options = deviceOptions(Consumer::kImmediate);
    options.length = c.length;
    EmulatedPlaybackDevice device(options);
    device.setFaults(c.faults);
    try {
      SpoolerThread spooler(device);
      ADD_FAILURE() << "set-up succeeded";
    } catch (const qel_util::InitException& e) {
      EXPECT_STREQ(c.message, e.what());
      EXPECT_EQ(std::string("InitException"), e.type());
      EXPECT_EQ(0, std::string(e.where()).find("SpoolerThread:"));
    }
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(0, device.liveMappings());
  }
}

TEST_F(SpoolerTest, AFlushThatLosesTheDeviceRaisesOnceAndTheSecondReleaseDoesNothing) {
  auto spooler = std::make_unique<SpoolerThread>(device_);
  spooler->doAddFile(dir_.write("a", pattern(500, 'a')));
  ASSERT_TRUE(spooler->spoolPass());
  EmulatedPlaybackDevice::Faults faults;
  faults.failMapAt = 1;
  device_.setFaults(faults);
  spooler->flush();
  EXPECT_THROW(spooler->serveCommands(0), qel_util::InitException);
  EXPECT_FALSE(spooler->deviceOpen());
  EXPECT_EQ(0, device_.liveMappings());
  EXPECT_EQ(-1, spooler->dequeueBuffer());
  spooler.reset();
  EXPECT_EQ(0, device_.counters().protocolErrors());
}

TEST_F(SpoolerTest, ABadDequeuedIndexOrLengthNeverReachesOutsideTheBuffers) {
  SpoolerThread spooler(device_);
  EmulatedPlaybackDevice::Faults faults;
  faults.badIndexDequeues = 1;
  faults.dequeueLength = 1 << 20;
  device_.setFaults(faults);
  EXPECT_EQ(-1, spooler.dequeueBuffer());
  std::string a = pattern(250, 'a');
  spooler.doAddFile(dir_.write("a", a));
  playOut(spooler);
  EXPECT_EQ((std::vector<std::string>{a}), splitCaptureByFile(device_.capture()));
  EXPECT_EQ(0, device_.counters().beyondLength);
}

TEST_F(SpoolerTest, ALoopingQueueWithNoDataRestsBetweenRounds) {
  SpoolerThread spooler(device_);
  spooler.setLooping(true);
  const std::string empty = dir_.write("empty", "");
  spooler.doAddFile(empty);
  const std::string opened = "Opened " + empty + " for spooling";
  const std::string rest = "The looping queue played no data; resting between rounds";
  auto count = [&](const std::string& line) {
    std::vector<std::string> text = log_.text();
    return std::count(text.begin(), text.end(), line);
  };
  // Each round queues the header and an empty buffer; the device consumed no
  // data, so the pass after it tells the body to rest in its command queue.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    playOut(spooler);
    EXPECT_EQ(round, count("info: " + opened));
    EXPECT_EQ(std::vector<std::string>(static_cast<size_t>(round), ""),
              splitCaptureByFile(device_.capture()));
  }
  EXPECT_EQ(1, count("warning: " + rest));
  // A round that plays data goes straight on to the next.
  std::string a = pattern(10, 'a');
  spooler.doAddFile(dir_.write("a", a));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(spooler.spoolPass());  // two rounds
  EXPECT_EQ(5, count("info: " + opened));
}

// Whatever a looping queue holds, a round shorter than a second rests for the
// rest of it; a round of a second or more goes straight on to the next.
TEST_F(SpoolerTest, ALoopingRoundShorterThanASecondRestsForTheRestOfIt) {
  const struct {
    const char* name;
    std::vector<size_t> sizes;
    int64_t roundMs;  // how long the first round takes
    size_t roundsBeforeRest;
  } cases[] = {
      {"one byte", {1}, 0, 1},
      {"one byte, slowly", {1}, 999, 1},
      {"tiny files", {1, 0, 2}, 400, 1},
      {"more than a buffer", {kLength + 1}, 0, 1},
      {"media", {3 * kLength}, 1000, 2},
      {"tiny files, slowly", {1, 2}, 5000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel_util::ManualClock clock;
    ScopedClock useClock(&clock);
    EmulatedPlaybackDevice device(deviceOptions(Consumer::kImmediate));
    SpoolerThread spooler(device);
    spooler.setLooping(true);
    std::vector<std::string> round;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      round.push_back(pattern(c.sizes[i], static_cast<char>('a' + i)));
      spooler.doAddFile(dir_.write(std::to_string(i), round.back()));
    }
    const int64_t start = clock.nowMs();
    ASSERT_TRUE(spooler.spoolPass());  // the first round starts
    clock.advanceMs(c.roundMs);
    playOut(spooler, 100);
    std::vector<std::string> expected;
    for (size_t r = 0; r < c.roundsBeforeRest; ++r) {
      expected.insert(expected.end(), round.begin(), round.end());
    }
    EXPECT_EQ(expected, splitCaptureByFile(device.capture()));
    // The last round started when the clock last moved.
    EXPECT_EQ((c.roundsBeforeRest == 1 ? start : clock.nowMs()) + 1000, spooler.restUntilMs());
    // The body rests now; the pass after the rest starts the next round.
    ASSERT_TRUE(spooler.spoolPass());
    EXPECT_EQ(expected.size() + 1, splitCaptureByFile(device.capture()).size());
    EXPECT_EQ(0, device.counters().protocolErrors());
  }
}

// A request during a short looping round spares it the rest: the next round
// starts while the clock stands still.
TEST_F(SpoolerTest, ARequestDuringAShortLoopingRoundSparesItTheRest) {
  const struct {
    const char* name;
    std::function<void(SpoolerThread&, const std::string&)> request;
    bool rests;
  } cases[] = {
      {"no request", [](SpoolerThread&, const std::string&) {}, true},
      {"addFile", [](SpoolerThread& s, const std::string& path) { s.addFile(path); }, false},
      {"setLooping", [](SpoolerThread& s, const std::string&) { s.setLooping(true); }, false},
      {"flush, then addFile",
       [](SpoolerThread& s, const std::string& path) {
         s.flush();
         s.addFile(path);
       },
       false},
  };
  const std::string a = dir_.write("a", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel_util::ManualClock clock;
    ScopedClock useClock(&clock);
    EmulatedPlaybackDevice device(deviceOptions(Consumer::kImmediate));
    SpoolerThread spooler(device);
    spooler.setLooping(true);
    spooler.doAddFile(a);
    ASSERT_TRUE(spooler.spoolPass());  // the round starts: a's header
    c.request(spooler, a);
    ASSERT_TRUE(spooler.spoolPass());  // a's byte; the request runs after it
    EXPECT_EQ(!c.rests, spooler.spoolPass());
    EXPECT_EQ(c.rests ? 1u : 2u, splitCaptureByFile(device.capture()).size());
  }
}

// A device that can't tell what it has played (as the real driver can't).
class DeviceThatCantTell : public EmulatedPlaybackDevice {
 public:
  using EmulatedPlaybackDevice::EmulatedPlaybackDevice;
  int unplayedBuffers(int /*fd*/) override {
    errno = ENOTTY;
    return -1;
  }
};

// A device that plays what it holds when asked the second time: while the
// spooler waits for it at the end of a round.
class DeviceThatPlaysWhenAskedAgain : public EmulatedPlaybackDevice {
 public:
  using EmulatedPlaybackDevice::EmulatedPlaybackDevice;
  int unplayedBuffers(int fd) override {
    if (++asked_ == 2) complete(1000);
    return EmulatedPlaybackDevice::unplayedBuffers(fd);
  }

 private:
  int asked_ = 0;
};

// A short looping round rests only when the device has played its data: a
// rest while the device still holds some would leave it silent for the rest
// of the second. The clock stands still, so every round here is short.
TEST_F(SpoolerTest, AShortLoopingRoundRestsOnlyOnceTheDeviceHasPlayedItsData) {
  enum Device { kTells, kCantTell, kPlaysWhenAskedAgain };
  const struct {
    const char* name;
    size_t size;
    bool playOut;  // the device plays every buffer as soon as it is queued
    Device device;
    int64_t restMs;  // from the start of the round; 0: no rest
  } cases[] = {
      {"a clip the device still plays", 100000, false, kTells, 0},
      {"a clip the device has played", 100000, true, kTells, 1000},
      {"one byte, played", 1, true, kTells, 1000},
      // Its last buffer was queued just before the round ended.
      {"one byte, played while the spooler waits", 1, false, kPlaysWhenAskedAgain, 1000},
      {"one byte, on a device that can't tell", 1, true, kCantTell, 0},
      // No data at all: the rest after a round without data, whatever the
      // device holds.
      {"an empty file", 0, false, kTells, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel_util::ManualClock clock;
    ScopedClock useClock(&clock);
    EmulatedPlaybackDevice::Options options;
    options.consumer = Consumer::kManual;
    std::unique_ptr<EmulatedPlaybackDevice> device;
    if (c.device == kTells) device.reset(new EmulatedPlaybackDevice(options));
    if (c.device == kCantTell) device.reset(new DeviceThatCantTell(options));
    if (c.device == kPlaysWhenAskedAgain) device.reset(new DeviceThatPlaysWhenAskedAgain(options));
    SpoolerThread spooler(*device);
    device->complete(spooler.bufferCount());  // the set-up's empty buffers
    spooler.setLooping(true);
    const std::string clip = pattern(c.size, 'c');
    spooler.doAddFile(dir_.write("clip", clip));
    // The header, the full buffers, then the last one.
    const size_t passes = 1 + c.size / options.length + 1;
    for (size_t i = 0; i < passes; ++i) {
      ASSERT_TRUE(spooler.spoolPass());
      if (c.playOut) device->complete(spooler.bufferCount());
    }
    EXPECT_EQ((std::vector<std::string>{clip}), splitCaptureByFile(device->capture()));
    EXPECT_EQ(c.restMs == 0, spooler.spoolPass());
    if (c.restMs != 0) {
      EXPECT_EQ(clock.nowMs() + c.restMs, spooler.restUntilMs());
    } else {
      // The next round has begun, with the clip's header.
      std::vector<CapturedBuffer> buffers = device->capture();
      EXPECT_EQ(kStreamResetFlag, buffers.back().flags);
      EXPECT_EQ(2u, splitCaptureByFile(buffers).size());
    }
    EXPECT_EQ(0, device->counters().protocolErrors());
  }
}

class ManualSpoolerTest : public SpoolerTest {
 protected:
  ManualSpoolerTest() : SpoolerTest(Consumer::kManual) {}
};

TEST_F(ManualSpoolerTest, AHeaderStaysDueUntilABufferIsFree) {
  SpoolerThread spooler(device_);
  std::string a = pattern(10, 'a');
  spooler.doAddFile(dir_.write("a", a));
  ASSERT_TRUE(spooler.spoolPass());  // opens a; every buffer is with the device
  EXPECT_TRUE(spooler.fileOpen());
  EXPECT_EQ(-1, spooler.heldBuffer());
  EXPECT_EQ(4u, device_.capture().size());
  device_.complete(2);
  ASSERT_TRUE(spooler.spoolPass());
  ASSERT_TRUE(spooler.spoolPass());
  std::vector<CapturedBuffer> buffers = played(device_);
  ASSERT_EQ(2u, buffers.size());
  EXPECT_EQ(kHeader, buffers[0].data);
  EXPECT_EQ(a, buffers[1].data);
  EXPECT_LT(spooler.dequeueBuffer(), 0);  // nothing completed: -1 after the wait
}

// The running thread.

class StalledSpoolerTest : public SpoolerTest {
 protected:
  StalledSpoolerTest() : SpoolerTest(Consumer::kStalled) {}
};

std::atomic<int> exitCallbacks{0};
void countExit(qel_util::Thread*) { exitCallbacks++; }

TEST_F(StalledSpoolerTest, AStalledDeviceDoesNotHoldUpCommands) {
  SpoolerThread spooler(device_);
  spooler.start();
  spooler.addFile(dir_.write("a", pattern(1000, 'a')));
  ASSERT_TRUE(eventually([&] { return log_.mentions("for spooling"); }));
  // The spooler now waits for a buffer that never comes; a flush is still
  // served between its waits.
  spooler.flush();
  ASSERT_TRUE(eventually([&] { return device_.counters().opens == 2; }));
  EXPECT_TRUE(spooler.stop(qel_test::kPatientMs));
}

TEST_F(SpoolerTest, TheRunningThreadPlaysAddedFilesAndDiesWhenAFlushLosesTheDevice) {
  exitCallbacks = 0;
  SpoolerThread spooler(device_);
  spooler.setExitCallback(countExit);
  spooler.start();
  std::string a = pattern(1234, 'a');
  spooler.addFile(dir_.write("a", a));
  ASSERT_TRUE(eventually([&] {
    return splitCaptureByFile(device_.capture()) == std::vector<std::string>{a};
  }));
  EmulatedPlaybackDevice::Faults faults;
  faults.failOpen = true;
  device_.setFaults(faults);
  spooler.flush();
  ASSERT_TRUE(eventually([&] { return !spooler.isRunning(); }));
  EXPECT_EQ(1, exitCallbacks.load());
  EXPECT_TRUE(log_.mentions("Failed to open /dev/playback"));
}

// The clock stands still here: only a request (setLooping() too), or the
// clock moved on, ends the rest after a round.
TEST_F(SpoolerTest, TheRunningLoopRestsUntilARequestComesOrTheSecondIsOver) {
  qel_util::ManualClock clock;
  ScopedClock useClock(&clock);
  SpoolerThread spooler(device_);
  spooler.setLooping(true);
  std::string a = pattern(1, 'a'), b = pattern(1, 'b');
  spooler.doAddFile(dir_.write("a", a));
  spooler.start();
  auto played = [&](const std::vector<std::string>& files) {
    return eventually([&] { return splitCaptureByFile(device_.capture()) == files; });
  };
  ASSERT_TRUE(played({a}));
  spooler.addFile(dir_.write("b", b));
  ASSERT_TRUE(played({a, a, b}));
  clock.advanceMs(1000);
  ASSERT_TRUE(played({a, a, b, a, b}));
  spooler.setLooping(true);
  ASSERT_TRUE(played({a, a, b, a, b, a, b}));
  EXPECT_TRUE(spooler.stop(qel_test::kPatientMs));
  EXPECT_EQ((std::vector<std::string>{a, a, b, a, b, a, b}),
            splitCaptureByFile(device_.capture()));
}

TEST(SpoolerSingletonTest, InitTwiceAndUninitWithoutOneAreBugs) {
  EmulatedPlaybackDevice device(deviceOptions(Consumer::kImmediate));
  SpoolerThread::init(&device);
  EXPECT_NE(nullptr, SpoolerThread::instance());
  try {
    SpoolerThread::init(&device);
    ADD_FAILURE();
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ("Already initialized", e.what());
    EXPECT_EQ(0, std::string(e.where()).find("SpoolerThread:"));
  }
  SpoolerThread::uninit();
  EXPECT_EQ(nullptr, SpoolerThread::instance());
  try {
    SpoolerThread::uninit();
    ADD_FAILURE();
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ("Not initialized", e.what());
  }
}

TEST(RealPlaybackBackendTest, AMissingDeviceFailsToOpen) {
  if (::access(kPlaybackDevicePath, F_OK) == 0) GTEST_SKIP() << "this machine has the device";
  RealPlaybackBackend real;
  try {
    SpoolerThread spooler(real);
    ADD_FAILURE();
  } catch (const qel_util::InitException& e) {
    EXPECT_STREQ("Failed to open /dev/playback", e.what());
  }
}

TEST(RealPlaybackBackendTest, TheDriverCantTellWhatItHasPlayed) {
  RealPlaybackBackend real;
  errno = 0;
  EXPECT_EQ(-1, real.unplayedBuffers(STDIN_FILENO));
  EXPECT_EQ(ENOTTY, errno);
}

}  // namespace
