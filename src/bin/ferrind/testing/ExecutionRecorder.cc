#include "src/bin/ferrind/testing/ExecutionRecorder.h"

#include <algorithm>
#include <chrono>

#include "qel_util/exception.h"
#include "src/bin/ferrind/ExecutionThread.h"

namespace ferrind_test {

ExecutionRecorder& ExecutionRecorder::get() {
  static ExecutionRecorder recorder;
  return recorder;
}

void ExecutionRecorder::record(int receiverId, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  lines_.push_back(line);
  if (receiverId >= 0) receiverIds_.push_back(receiverId);
  changed_.notify_all();
}

std::vector<std::string> ExecutionRecorder::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<int> ExecutionRecorder::receiverIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiverIds_;
}

void ExecutionRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  receiverIds_.clear();
}

bool ExecutionRecorder::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void ExecutionRecorder::setEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
}

bool ExecutionRecorder::waitForLines(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return lines_.size() >= count; });
}

bool ExecutionRecorder::waitForLine(const std::string& line, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& recorded : lines_) {
      if (recorded == line) return true;
    }
    return false;
  });
}

}  // namespace ferrind_test

namespace ferrind {

namespace {

ferrind_test::ExecutionRecorder& recorder() { return ferrind_test::ExecutionRecorder::get(); }
bool recording() { return recorder().enabled(); }
std::string id(unsigned long msgId) { return std::to_string(uint32_t(msgId)); }

}  // namespace

ExecutionThread* ExecutionThread::instance_ = nullptr;

ExecutionThread::ExecutionThread(InputLink* input) : input_(input), state_(nullptr) {}
ExecutionThread::~ExecutionThread() {}

void ExecutionThread::init() {
  if (instance_ != nullptr) {
    throw qel_util::Bug(__FILE__, __LINE__, "ExecutionThread already initialized");
  }
  instance_ = new ExecutionThread(nullptr);
}

void ExecutionThread::uninit() {
  if (instance_ == nullptr) throw qel_util::Bug(__FILE__, __LINE__, "ExecutionThread not initialized");
  delete instance_;
  instance_ = nullptr;
}

void ExecutionThread::run() {}

void ExecutionThread::msgStarted(int receiverId, unsigned long msgId) {
  if (!recording()) return;
  recorder().record(receiverId, "start " + id(msgId));
}

void ExecutionThread::msgEnded(int receiverId, unsigned long msgId, bool /*complete*/) {
  if (!recording()) return;
  recorder().record(receiverId, "end " + id(msgId));
}

void ExecutionThread::runCmdSegment(int receiverId, unsigned long msgId, unsigned char encoding,
                                    unsigned char compression, const std::string& data) {
  if (!recording()) return;
  recorder().record(receiverId, "cmd " + id(msgId) + " " + std::to_string(encoding) + " " +
                                    std::to_string(compression) + " " + data);
}

void ExecutionThread::fileStarted(const std::string& fileName, int receiverId,
                                  unsigned long msgId, unsigned long size) {
  if (!recording()) return;
  recorder().record(receiverId,
                    "file-start " + id(msgId) + " " + fileName + " " + std::to_string(size));
}

void ExecutionThread::fileData(const std::string& fileName, int, unsigned long,
                               std::string_view data) {
  if (!recording()) return;
  recorder().record(-1, "file-data " + fileName + " " + std::string(data));
}

void ExecutionThread::fileEnded(const std::string& fileName, int, unsigned long,
                                unsigned char compression, unsigned long lostDatagrams) {
  if (!recording()) return;
  recorder().record(-1, "file-end " + fileName + " " + std::to_string(compression) + " " +
                            std::to_string(lostDatagrams));
}

void ExecutionThread::fileStopped(const std::string& fileName, int, unsigned long msgId) {
  if (!recording()) return;
  recorder().record(-1, "file-stop " + id(msgId) + " " + fileName);
}

}  // namespace ferrind
