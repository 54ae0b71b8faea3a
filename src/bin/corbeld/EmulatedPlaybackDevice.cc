#include "EmulatedPlaybackDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qel_util/file.h"
#include "qel_util/log.h"

namespace {

size_t pageSize() {
  long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

size_t roundUpToPage(size_t length) {
  size_t page = pageSize();
  size_t rounded = (length + page - 1) / page * page;
  return rounded == 0 ? page : rounded;
}

int fail(int error) {
  errno = error;
  return -1;
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

// A capture file record: index, flags, bytesused (each 32 bits, host order),
// then bytesused bytes.
constexpr size_t kCaptureRecordHeader = 12;

}  // namespace

bool EmulatedPlaybackDevice::Options::parse(const std::string& text, Options* options,
                                            std::string* error) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t equals = item.find('=');
    std::string key = item.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
    uint64_t number = 0;
    if (key == "buffers" && parseNumber(value, 1024, &number) && number > 0) {
      options->buffers = static_cast<int>(number);
    } else if (key == "length" && parseNumber(value, 1 << 30, &number) && number > 0) {
      options->length = static_cast<uint32_t>(number);
    } else if (key == "rate" && parseNumber(value, UINT64_MAX, &number) && number > 0) {
      options->consumer = Consumer::kRate;
      options->bytesPerSecond = number;
    } else if (key == "opens" && parseNumber(value, 1000000, &number)) {
      options->maxOpens = static_cast<int>(number);
    } else if (key == "keep" && (value == "0" || value == "1")) {
      options->keepCapture = value == "1";
    } else if (key == "capture" && !value.empty()) {
      options->captureFile = value;
    } else if (key == "consumer" && value == "immediate") {
      options->consumer = Consumer::kImmediate;
    } else if (key == "consumer" && value == "stalled") {
      options->consumer = Consumer::kStalled;
    } else if (key == "consumer" && value == "manual") {
      options->consumer = Consumer::kManual;
    } else if (key == "consumer" && value == "rate") {
      options->consumer = Consumer::kRate;
    } else {
      *error = "bad playback setting '" + item + "'";
      return false;
    }
  }
  return true;
}

EmulatedPlaybackDevice::EmulatedPlaybackDevice() : EmulatedPlaybackDevice(Options()) {}

EmulatedPlaybackDevice::EmulatedPlaybackDevice(const Options& options)
    : options_(options),
      stride_(roundUpToPage(options.length)),
      consumer_(options.consumer),
      bytesPerSecond_(options.bytesPerSecond) {
  if (!options_.captureFile.empty()) openCaptureFile_();
  consumerThread_ = std::thread(&EmulatedPlaybackDevice::consumerLoop_, this);
}

// Only a regular file will do: a FIFO would block the open until it has a
// reader and then every write while the reader lags.
void EmulatedPlaybackDevice::openCaptureFile_() {
  const std::string& path = options_.captureFile;
  bool notRegular = false;
  const int fd = qel_util::openRegularForAppend(path, &notRegular);
  if (notRegular) {
    captureError_ = "capture file " + path + " is not a regular file";
  } else if (fd < 0) {
    captureError_ = "can't write the capture file " + path + ": " + std::strerror(errno);
  }
  captureFd_ = fd;
}

EmulatedPlaybackDevice::~EmulatedPlaybackDevice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  consumerThread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  releaseBuffersLocked_();
  if (fd_ >= 0) ::close(fd_);
  if (captureFd_ >= 0) ::close(captureFd_);
  for (const auto& mapping : mappings_) ::munmap(mapping.first, mapping.second);
}

int EmulatedPlaybackDevice::open(const char* /*path*/, int /*flags*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_.failOpen) return fail(ENOENT);
  if (options_.maxOpens > 0 && counters_.opens >= options_.maxOpens) return fail(ENXIO);
  if (fd_ >= 0) return fail(EBUSY);
  // Semaphore mode: one count per completed buffer, one read per dequeue.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (fd_ < 0) return -1;
  ++counters_.opens;
  return fd_;
}

int EmulatedPlaybackDevice::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd < 0 || fd != fd_) return fail(EBADF);
  releaseBuffersLocked_();
  ::close(fd_);
  fd_ = -1;
  changed_.notify_all();
  return 0;
}

int EmulatedPlaybackDevice::unplayedBuffers(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd < 0 || fd != fd_) return fail(EBADF);
  int unplayed = 0;
  for (int index : pending_) {
    if (slots_[static_cast<size_t>(index)].bytesused > 0) ++unplayed;
  }
  return unplayed;
}

int EmulatedPlaybackDevice::ioctl(int fd, unsigned long request, void* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd < 0 || fd != fd_) return fail(EBADF);
  if (record == nullptr) return fail(EFAULT);
  switch (request) {
    case kRequestBuffers:
      return requestBuffers_(static_cast<BufferRequest*>(record));
    case kQueryBuffer:
      return queryBuffer_(static_cast<BufferRecord*>(record));
    case kQueueBuffer:
      return queueBuffer_(static_cast<BufferRecord*>(record));
    case kDequeueBuffer:
      return dequeueBuffer_(static_cast<BufferRecord*>(record));
    default:
      ++counters_.badRequest;
      return fail(ENOTTY);
  }
}

int EmulatedPlaybackDevice::requestBuffers_(BufferRequest* request) {
  if (faults_.failRequest) return fail(EINVAL);
  if (request->type != kBufferType || request->count < 0 || !slots_.empty()) {
    ++counters_.badRequest;
    return fail(request->type != kBufferType || request->count < 0 ? EINVAL : EBUSY);
  }
  int granted = std::min(request->count, options_.buffers);
  if (granted > 0) {
    size_t total = stride_ * static_cast<size_t>(granted);
    if (total > UINT32_MAX) return fail(ENOMEM);  // offsets are 32-bit
    memfd_ = ::memfd_create("playback", MFD_CLOEXEC);
    if (memfd_ < 0) return -1;
    if (::ftruncate(memfd_, static_cast<off_t>(total)) != 0) {
      int error = errno;
      releaseBuffersLocked_();
      return fail(error);
    }
    void* view = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (view == MAP_FAILED) {
      int error = errno;
      releaseBuffersLocked_();
      return fail(error);
    }
    view_ = static_cast<unsigned char*>(view);
    slots_.resize(static_cast<size_t>(granted));
  }
  request->count = granted;
  ++counters_.grants;
  return 0;
}

void EmulatedPlaybackDevice::fillRecord_(int index, BufferRecord* record) const {
  const Slot& slot = slots_[static_cast<size_t>(index)];
  std::memset(record, 0, sizeof(*record));
  record->index = index;
  record->type = kBufferType;
  record->offset = static_cast<uint32_t>(stride_ * static_cast<size_t>(index));
  record->length = options_.length;
  record->bytesused = slot.bytesused;
  record->flags = slot.flags;
}

int EmulatedPlaybackDevice::queryBuffer_(BufferRecord* record) {
  int index = record->index;
  if (index < 0 || static_cast<size_t>(index) >= slots_.size()) {
    ++counters_.badIndex;
    return fail(EINVAL);
  }
  if (index == faults_.failQueryAt) return fail(EIO);
  fillRecord_(index, record);
  return 0;
}

int EmulatedPlaybackDevice::queueBuffer_(BufferRecord* record) {
  if (faults_.refuseQueues > 0) {
    --faults_.refuseQueues;
    return fail(EIO);
  }
  int index = record->index;
  if (index < 0 || static_cast<size_t>(index) >= slots_.size()) {
    ++counters_.badIndex;
    return fail(EINVAL);
  }
  Slot& slot = slots_[static_cast<size_t>(index)];
  if (slot.state != SlotState::kIdle) {
    ++counters_.queuedTwice;
    return fail(EINVAL);
  }
  if (record->bytesused > options_.length) {
    ++counters_.beyondLength;
    return fail(EINVAL);
  }
  slot.state = SlotState::kQueued;
  slot.bytesused = record->bytesused;
  slot.flags = record->flags;
  slot.queuedAt = std::chrono::steady_clock::now();
  ++counters_.queued;
  captureLocked_(index);
  if (consumer_ == Consumer::kImmediate) {
    completeLocked_(index);
  } else {
    pending_.push_back(index);
    changed_.notify_all();
  }
  return 0;
}

int EmulatedPlaybackDevice::dequeueBuffer_(BufferRecord* record) {
  if (done_.empty()) return fail(EAGAIN);
  int index = done_.front();
  done_.pop_front();
  uint64_t one = 0;
  ssize_t got = ::read(fd_, &one, sizeof(one));  // takes one readiness count
  (void)got;
  slots_[static_cast<size_t>(index)].state = SlotState::kIdle;
  ++counters_.dequeued;
  fillRecord_(index, record);
  if (faults_.badIndexDequeues > 0) {
    --faults_.badIndexDequeues;
    record->index = static_cast<int32_t>(slots_.size()) + 5;
  }
  if (faults_.dequeueLength != 0) record->length = faults_.dequeueLength;
  return 0;
}

void EmulatedPlaybackDevice::captureLocked_(int index) {
  const Slot& slot = slots_[static_cast<size_t>(index)];
  const char* bytes = reinterpret_cast<const char*>(view_) + stride_ * static_cast<size_t>(index);
  if (options_.keepCapture) {
    CapturedBuffer buffer;
    buffer.index = index;
    buffer.flags = slot.flags;
    buffer.bytesused = slot.bytesused;
    buffer.data.assign(bytes, slot.bytesused);
    capture_.push_back(std::move(buffer));
  }
  if (captureFd_ < 0) return;
  std::string record(kCaptureRecordHeader, '\0');
  uint32_t header[3] = {static_cast<uint32_t>(index), slot.flags, slot.bytesused};
  std::memcpy(&record[0], header, sizeof(header));
  record.append(bytes, slot.bytesused);
  if (qel_util::writeFully(captureFd_, record.data(), record.size())) return;
  // The capture is a test aid: playing goes on without it. A record cut short
  // would garble every one after it, so the capture ends here.
  int error = errno;
  qel_util::Log::primary().error("can't write the capture file %s: %s; capture stopped",
                                 options_.captureFile.c_str(), std::strerror(error));
  ::close(captureFd_);
  captureFd_ = -1;
}

void EmulatedPlaybackDevice::completeLocked_(int index) {
  slots_[static_cast<size_t>(index)].state = SlotState::kDone;
  done_.push_back(index);
  ++counters_.completed;
  uint64_t one = 1;
  ssize_t put = ::write(fd_, &one, sizeof(one));  // makes the descriptor readable
  (void)put;
}

void EmulatedPlaybackDevice::releaseBuffersLocked_() {
  if (view_ != nullptr) ::munmap(view_, stride_ * slots_.size());
  view_ = nullptr;
  if (memfd_ >= 0) ::close(memfd_);
  memfd_ = -1;
  slots_.clear();
  pending_.clear();
  done_.clear();
  playingData_ = false;
  ++generation_;
  // Drop the readiness of buffers nobody will take back.
  uint64_t count = 0;
  if (fd_ >= 0) {
    while (::read(fd_, &count, sizeof(count)) > 0) {
    }
  }
}

void* EmulatedPlaybackDevice::mmap(size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd < 0 || fd != fd_) {
    errno = EBADF;
    return MAP_FAILED;
  }
  size_t index = offset >= 0 ? static_cast<size_t>(offset) / stride_ : slots_.size();
  bool shared = (flags & (MAP_SHARED | MAP_PRIVATE)) == MAP_SHARED;
  if (!shared || offset < 0 || static_cast<size_t>(offset) % stride_ != 0 ||
      index >= slots_.size() || length == 0 || length > options_.length) {
    ++counters_.badMapping;
    errno = EINVAL;
    return MAP_FAILED;
  }
  if (static_cast<int>(index) == faults_.failMapAt) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* address = ::mmap(nullptr, length, prot, flags, memfd_, offset);
  if (address != MAP_FAILED) mappings_[address] = length;
  return address;
}

int EmulatedPlaybackDevice::munmap(void* address, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = mappings_.find(address);
  if (it == mappings_.end() || it->second != length) {
    ++counters_.badMapping;
    return fail(EINVAL);
  }
  mappings_.erase(it);
  return ::munmap(address, length);
}

void EmulatedPlaybackDevice::setConsumer(Consumer consumer, uint64_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumer_ = consumer;
  if (bytesPerSecond > 0) bytesPerSecond_ = bytesPerSecond;
  if (consumer_ == Consumer::kImmediate) {
    while (!pending_.empty()) {
      completeLocked_(pending_.front());
      pending_.pop_front();
    }
  }
  changed_.notify_all();
}

int EmulatedPlaybackDevice::complete(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  int completed = 0;
  while (completed < count && !pending_.empty()) {
    completeLocked_(pending_.front());
    pending_.pop_front();
    ++completed;
  }
  return completed;
}

void EmulatedPlaybackDevice::setFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

std::vector<CapturedBuffer> EmulatedPlaybackDevice::capture() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_;
}

void EmulatedPlaybackDevice::clearCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_.clear();
}

EmulatedPlaybackDevice::Counters EmulatedPlaybackDevice::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

int EmulatedPlaybackDevice::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(pending_.size());
}

int EmulatedPlaybackDevice::liveMappings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(mappings_.size());
}

bool EmulatedPlaybackDevice::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

// Plays pending buffers at bytesPerSecond_: each buffer takes bytesused / rate
// seconds after the previous one ended (or after it was queued, when the
// consumer was idle). A data buffer queued after the previous data buffer had
// finished playing is an underrun; a header buffer starts a new stream and is
// never one.
void EmulatedPlaybackDevice::consumerLoop_() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (consumer_ != Consumer::kRate || pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    int index = pending_.front();
    unsigned long generation = generation_;
    const Slot& slot = slots_[static_cast<size_t>(index)];
    bool data = slot.bytesused > 0 && (slot.flags & kStreamResetFlag) == 0;
    Clock::time_point queuedAt = slot.queuedAt;
    Clock::time_point deadline =
        std::max(playedUntil_, queuedAt) +
        std::chrono::nanoseconds(static_cast<int64_t>(
            slot.bytesused * 1000000000.0 / static_cast<double>(bytesPerSecond_)));
    bool interrupted = changed_.wait_until(lock, deadline, [&] {
      return stopping_ || generation_ != generation || consumer_ != Consumer::kRate ||
             pending_.empty() || pending_.front() != index;
    });
    if (interrupted) continue;
    if (data && playingData_ && queuedAt > playedUntil_) ++counters_.underruns;
    if (data) playingData_ = true;
    pending_.pop_front();
    playedUntil_ = deadline;
    completeLocked_(index);
  }
}

bool readCaptureFile(const std::string& path, std::vector<CapturedBuffer>* buffers) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  buffers->clear();
  size_t pos = 0;
  while (content.size() - pos >= kCaptureRecordHeader) {
    uint32_t header[3];
    std::memcpy(header, content.data() + pos, sizeof(header));
    if (content.size() - pos - kCaptureRecordHeader < header[2]) break;
    CapturedBuffer buffer;
    buffer.index = static_cast<int32_t>(header[0]);
    buffer.flags = header[1];
    buffer.bytesused = header[2];
    buffer.data = content.substr(pos + kCaptureRecordHeader, header[2]);
    buffers->push_back(std::move(buffer));
    pos += kCaptureRecordHeader + header[2];
  }
  return true;
}

std::vector<std::string> splitCaptureByFile(const std::vector<CapturedBuffer>& buffers) {
  std::vector<std::string> files;
  for (const CapturedBuffer& buffer : buffers) {
    if (buffer.flags & kStreamResetFlag) {
      files.emplace_back();
    } else if (!files.empty()) {
      files.back() += buffer.data;
    }
  }
  return files;
}
