#include "SpoolerThread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "qel_util/command.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/log.h"
#include "qel_util/monotonic_clock.h"

namespace {

// The source name our exceptions carry.
constexpr char kSourceFile[] = "SpoolerThread";

SpoolerThread* theSpooler = nullptr;

// How long a spool step waits for a free device buffer, and how long the idle
// body sleeps in its command queue.
constexpr int kDequeueWaitMs = 200;
constexpr int kIdleWaitMs = 1200;
// The shortest round of a looping queue: a shorter one whose data the device
// has played rests for the rest.
constexpr int64_t kShortestRoundMs = 1000;
// How long the end of such a round waits, in waits of 1 ms, for the device to
// play what it still holds: a round the device plays out within this counts
// as played when it ended (its last buffer was queued only just before).
constexpr int kPlayOutWaits = 20;

int64_t nowMs() { return qel_util::MonotonicClock::current().nowMs(); }

}  // namespace

void SpoolerThread::init(PlaybackBackend* backend) {
  if (theSpooler != nullptr) throw qel_util::Bug(kSourceFile, __LINE__, "Already initialized");
  theSpooler = new SpoolerThread(backend != nullptr ? *backend : processPlaybackBackend());
}

void SpoolerThread::uninit() {
  if (theSpooler == nullptr) throw qel_util::Bug(kSourceFile, __LINE__, "Not initialized");
  SpoolerThread* spooler = theSpooler;
  theSpooler = nullptr;
  delete spooler;
}

SpoolerThread* SpoolerThread::instance() { return theSpooler; }

SpoolerThread::SpoolerThread(PlaybackBackend& backend)
    : qel_util::CommandableThread("SpoolerThread"), backend_(backend), cursor_(files_.end()) {
  openDevice();
}

SpoolerThread::~SpoolerThread() {
  // The body uses this object's members: it must have ended before they go.
  while (!stop(60000)) {
  }
  closeDevice();
}

void SpoolerThread::addFile(const std::string& path) {
  qel_util::AutoRefCount<qel_util::Command> command(
      new qel_util::CallbackCommand1<SpoolerThread, std::string>(this, &SpoolerThread::doAddFile,
                                                                 path));
  enqueueCommand_(command);
}

void SpoolerThread::flush() {
  qel_util::AutoRefCount<qel_util::Command> command(
      new qel_util::CallbackCommand<SpoolerThread>(this, &SpoolerThread::doFlush));
  enqueueCommand_(command);
}

std::vector<std::string> SpoolerThread::queuedFiles() const {
  return std::vector<std::string>(files_.begin(), files_.end());
}

void SpoolerThread::run() {
  cursor_ = files_.end();
  while (!shouldStop_()) {
    if (!spoolPass()) rest_();
  }
}

void SpoolerThread::setLooping(bool looping) {
  looping_.store(looping);
  loopingRequests_.fetch_add(1);
  // Ends a rest under way.
  commandQueue_.wake();
}

bool SpoolerThread::spoolPass() {
  if (cursor_ == files_.end() && !files_.empty()) awaitPlayOut_();
  if (files_.empty()) {
    // Whatever is added next starts a new round.
    roundOpenedFile_ = false;
    roundStarted_ = false;
    restUntilMs_ = nowMs() + kIdleWaitMs;
    return false;
  }
  if (cursor_ == files_.end() && !rewind_()) {
    // The body rests now; the round after it may start.
    roundOpenedFile_ = false;
    roundStarted_ = false;
    return false;
  }
  spoolBuffer();
  serveCommands(0);
  return true;
}

bool SpoolerThread::rewind_() {
  int64_t now = nowMs();
  if (looping_.load() && roundOpenedFile_ && !roundPlayedData_) {
    if (!restLogged_) {
      qel_util::Log::primary().warning("The looping queue played no data; resting between rounds");
      restLogged_ = true;
    }
    restUntilMs_ = now + kIdleWaitMs;
    return false;
  }
  // Tiny files, which the device plays faster than a round can feed them,
  // would otherwise spin the thread, the device and the log. Media the device
  // is still playing go straight on: a rest would starve it.
  if (restsAfterRound_(now) && !deviceHoldsUnplayedData_()) {
    restUntilMs_ = roundStartMs_ + kShortestRoundMs;
    return false;
  }
  cursor_ = files_.begin();
  roundOpenedFile_ = false;
  roundPlayedData_ = false;
  roundStarted_ = true;
  roundStartMs_ = now;
  roundRequests_ = requestCount_();
  return true;
}

bool SpoolerThread::restsAfterRound_(int64_t now) const {
  return looping_.load() && roundStarted_ && now - roundStartMs_ < kShortestRoundMs &&
         requestCount_() == roundRequests_;
}

bool SpoolerThread::deviceHoldsUnplayedData_() const {
  // Without a device nothing plays, and nothing waits for a free buffer.
  if (deviceFd_ < 0) return false;
  // A device that can't tell may still be playing.
  return backend_.unplayedBuffers(deviceFd_) != 0;
}

void SpoolerThread::awaitPlayOut_() {
  if (!roundPlayedData_) return;
  for (int wait = 0; wait < kPlayOutWaits && !shouldStop_(); ++wait) {
    if (!restsAfterRound_(nowMs()) || !deviceHoldsUnplayedData_()) return;
    serveCommands(1);
  }
}

void SpoolerThread::rest_() {
  const uint64_t requests = requestCount_();
  while (!shouldStop_() && requestCount_() == requests) {
    int64_t left = restUntilMs_ - nowMs();
    if (left <= 0) return;
    serveCommands(static_cast<int>(std::min<int64_t>(left, kIdleWaitMs)));
  }
}

void SpoolerThread::serveCommands(int waitMs) {
  if (waitMs > 0) {
    commandQueue_.waitAndExecute(waitMs);
  } else {
    commandQueue_.executeAll();
  }
  // The command queue only logs what a command raises; a flush that lost the
  // device must end the body.
  if (deviceFailure_) {
    std::exception_ptr failure = deviceFailure_;
    deviceFailure_ = nullptr;
    std::rethrow_exception(failure);
  }
}

void SpoolerThread::doAddFile(std::string path) {
  files_.push_back(std::move(path));
  ++requestsRun_;
}

void SpoolerThread::doFlush() {
  ++requestsRun_;
  closeDevice();
  files_.clear();
  cursor_ = files_.end();
  roundOpenedFile_ = false;
  roundStarted_ = false;
  restLogged_ = false;
  bufferIndex_ = -1;
  try {
    openDevice();
  } catch (const qel_util::InitException&) {
    deviceFailure_ = std::current_exception();
  }
}

void SpoolerThread::spoolBuffer() {
  if (fileFd_ < 0) {
    openNextFile();
    if (fileFd_ < 0) return;
  }
  if (bufferIndex_ < 0) {
    bufferIndex_ = dequeueBuffer();
    if (bufferIndex_ < 0) return;
  }
  BufferRecord& record = bufferRecords_[static_cast<size_t>(bufferIndex_)];
  unsigned char* address = bufferAddresses_[static_cast<size_t>(bufferIndex_)];
  bool endOfFile = false;
  if (headerDue_) {
    std::memcpy(address, streamResetHeader, kStreamResetHeaderSize);
    record.bytesused = kStreamResetHeaderSize;
    record.flags = kStreamResetFlag;
  } else {
    record.flags = 0;
    ssize_t got;
    do {
      got = ::read(fileFd_, address, record.length);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      qel_util::Log::primary().warning("Could not read from file; skipping");
      closeCurrentFile(true);
      return;
    }
    endOfFile = static_cast<size_t>(got) != record.length;
    record.bytesused = static_cast<uint32_t>(got);
  }
  if (backend_.ioctl(deviceFd_, kQueueBuffer, &record) != 0) {
    // The buffer is still ours and serves the next file; this one can't play
    // whole without its header or its data.
    int error = errno;
    qel_util::Log::primary().warning(
        "The playback device refused a buffer of %s (errno = %d); skipping", cursor_->c_str(),
        error);
    closeCurrentFile(true);
    return;
  }
  bufferIndex_ = -1;
  if (headerDue_) {
    headerDue_ = false;
  } else if (record.bytesused > 0) {
    roundPlayedData_ = true;
    restLogged_ = false;
  }
  if (endOfFile) closeCurrentFile(false);
}

void SpoolerThread::openNextFile() {
  while (fileFd_ < 0) {
    if (files_.empty()) return;
    if (cursor_ == files_.end() && (!looping_.load() || !rewind_())) return;
    bool notRegular = false;
    // Media paths come from any CORBA client: only a regular file is
    // played, and a device is never opened.
    fileFd_ = qel_util::openRegularForReading(*cursor_, &notRegular);
    if (fileFd_ < 0) {
      if (notRegular) {
        qel_util::Log::primary().warning("%s is not a regular file; removing", cursor_->c_str());
      } else {
        qel_util::Log::primary().warning("Could not open %s (errno = %d), removing",
                                         cursor_->c_str(), errno);
      }
      closeCurrentFile(true);
    } else {
      qel_util::Log::primary().info("Opened %s for spooling", cursor_->c_str());
      headerDue_ = true;
      roundOpenedFile_ = true;
    }
  }
}

void SpoolerThread::closeCurrentFile(bool remove) {
  if (fileFd_ >= 0) {
    ::close(fileFd_);
    fileFd_ = -1;
  }
  headerDue_ = false;
  if (cursor_ == files_.end()) return;
  if (remove || !looping_.load()) {
    cursor_ = files_.erase(cursor_);
  } else {
    ++cursor_;
  }
}

// --- The device. ---

void SpoolerThread::openDevice() {
  deviceFd_ = backend_.open(kPlaybackDevicePath, O_RDWR);
  if (deviceFd_ < 0) {
    deviceFd_ = -1;
    throw qel_util::InitException(kSourceFile, __LINE__, "Failed to open /dev/playback");
  }
  try {
    setUpBuffers_();
  } catch (...) {
    // Leave nothing half set up: unmap, free and close what we have.
    closeDevice();
    throw;
  }
}

void SpoolerThread::setUpBuffers_() {
  BufferRequest request;
  std::memset(&request, 0, sizeof(request));
  request.count = kRequestedBufferCount;
  request.type = kBufferType;
  if (backend_.ioctl(deviceFd_, kRequestBuffers, &request) != 0) {
    throw qel_util::InitException(kSourceFile, __LINE__, "failed to request buffers");
  }
  // Never trust the grant beyond what we asked for.
  size_t count = request.count > 0 ? static_cast<size_t>(request.count) : 0;
  if (count > static_cast<size_t>(kRequestedBufferCount)) count = kRequestedBufferCount;
  bufferRecords_.assign(count, BufferRecord());
  bufferAddresses_.assign(count, nullptr);
  mappedLengths_.assign(count, 0);
  mappedCount_ = 0;
  for (size_t i = 0; i < count; ++i) {
    BufferRecord& record = bufferRecords_[i];
    std::memset(&record, 0, sizeof(record));
    record.index = static_cast<int32_t>(i);
    if (backend_.ioctl(deviceFd_, kQueryBuffer, &record) != 0) {
      throw qel_util::InitException(kSourceFile, __LINE__, "Couldn't query buf");
    }
    record.index = static_cast<int32_t>(i);
    // Every file starts with the header in one buffer.
    if (record.length < kStreamResetHeaderSize) {
      throw qel_util::InitException(
          kSourceFile, __LINE__,
          "Buffer " + std::to_string(i) + " holds " + std::to_string(record.length) +
              " bytes, fewer than the " + std::to_string(kStreamResetHeaderSize) +
              "-byte stream-reset header");
    }
    void* address = backend_.mmap(record.length, PROT_READ | PROT_WRITE, MAP_SHARED, deviceFd_,
                                  static_cast<off_t>(record.offset));
    if (address == MAP_FAILED) {
      throw qel_util::InitException(kSourceFile, __LINE__, "Couldn't map buf");
    }
    bufferAddresses_[i] = static_cast<unsigned char*>(address);
    mappedLengths_[i] = record.length;
    mappedCount_ = i + 1;
    record.bytesused = 0;
    backend_.ioctl(deviceFd_, kQueueBuffer, &record);
  }
}

void SpoolerThread::closeDevice() {
  for (size_t i = 0; i < mappedCount_; ++i) {
    backend_.munmap(bufferAddresses_[i], mappedLengths_[i]);
  }
  mappedCount_ = 0;
  bufferRecords_.clear();
  bufferAddresses_.clear();
  mappedLengths_.clear();
  if (deviceFd_ >= 0) {
    backend_.close(deviceFd_);
    deviceFd_ = -1;
  }
  closeCurrentFile(false);
}

int SpoolerThread::dequeueBuffer() {
  if (deviceFd_ < 0) return -1;
  struct pollfd ready;
  ready.fd = deviceFd_;
  ready.events = POLLIN;
  ready.revents = 0;
  if (::poll(&ready, 1, kDequeueWaitMs) <= 0) return -1;
  BufferRecord record;
  std::memset(&record, 0, sizeof(record));
  if (backend_.ioctl(deviceFd_, kDequeueBuffer, &record) != 0) return -1;
  // An index that names none of our buffers can't be written to; the buffer
  // is lost until the next set-up.
  if (record.index < 0 || static_cast<size_t>(record.index) >= mappedCount_) return -1;
  size_t index = static_cast<size_t>(record.index);
  bufferRecords_[index] = record;
  // The buffer is as large as its mapping, whatever the driver now says.
  bufferRecords_[index].length = mappedLengths_[index];
  return record.index;
}
