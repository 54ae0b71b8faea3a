#include "src/bin/ferrind/ExecutionThread.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qel_util/command.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/python.h"
#include "qel_util/value_table.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/Decompress.h"
#include "src/bin/ferrind/FileTransfers.h"
#include "src/bin/ferrind/SystemClock.h"

namespace ferrind {

namespace {

// Longest wait for commands in one turn of the body.
const int kTurnWaitMs = 300;
// The clock is read for the cull test once every this many turns.
const int kTurnsPerCullTest = 1000;
// How long a turn that handled file data waits before the next one.
const int kFileDataGatherUs = 500;
// Spent batch buffers kept for reuse, and the largest kept (a batch that
// grew while this thread was held up does not pin its memory).
const size_t kSpareBatchBuffers = 4;
const size_t kMaxSpareBytes = 4 << 20;
const char kModuleName[] = "qel.embedded.ferrind";

qel_util::Log& log() { return qel_util::Log::primary(); }

// Message ids reach Python as signed 32-bit numbers.
long pyMsgId(uint32_t msgId) { return static_cast<long>(static_cast<int32_t>(msgId)); }
int logMsgId(uint32_t msgId) { return static_cast<int>(static_cast<int32_t>(msgId)); }

int64_t nowSeconds() {
  struct timeval now = {0, 0};
  SystemClock::current().getTimeOfDay(&now);
  return static_cast<int64_t>(now.tv_sec);
}

template <class Cmd, class... Args>
qel_util::AutoRefCount<qel_util::Command> makeCommand(Args&&... args) {
  return qel_util::AutoRefCount<qel_util::Command>(new Cmd(std::forward<Args>(args)...));
}

}  // namespace

class ExecutionThread::FileDataBatch : public qel_util::Command {
 public:
  FileDataBatch(ExecutionThread* thread, const std::string& fileName, int receiverId,
                unsigned long msgId)
      : thread_(thread), fileName(fileName), receiverId(receiverId), msgId(msgId) {}

  void execute() override { thread_->handleFileDataBatch_(*this); }

  bool isOf(const std::string& name, int rid, unsigned long mid) const {
    return rid == receiverId && mid == msgId && name == fileName;
  }
  void add(std::string_view data) {
    bytes.append(data.data(), data.size());
    sizes.push_back(data.size());
  }

 private:
  ExecutionThread* const thread_;

 public:
  const std::string fileName;
  const int receiverId;
  const unsigned long msgId;
  // The chunks, one after another, and their sizes; guarded by the
  // thread's batch mutex until the batch runs.
  std::string bytes;
  std::vector<size_t> sizes;
};

struct ExecutionThread::State : public FileTransfers::Owner {
  typedef std::pair<int, uint32_t> MsgKey;

  // Takes a command segment of the message off the queued ones and names
  // the message as the one whose command segment runs, for its lifetime;
  // names none when the queued code has been abandoned.
  class Running {
   public:
    Running(State& state, int receiverId, uint32_t msgId) : state_(state) {
      const MsgKey key(receiverId, msgId);
      std::lock_guard<std::mutex> lock(state_.runningMutex);
      // The first one of the message: the queue keeps their order.
      auto it = std::find(state_.queuedCode.begin(), state_.queuedCode.end(), key);
      if (it != state_.queuedCode.end()) {
        state_.queuedCode.erase(it);
        auto msg = state_.codeMsgs.find(key);
        if (msg != state_.codeMsgs.end() && --msg->second.segments == 0) {
          state_.codeMsgs.erase(msg);
        }
      }
      abandoned_ = state_.codeAbandoned;
      if (abandoned_) return;
      state_.running = true;
      state_.runningMsg = key;
    }
    ~Running() {
      std::lock_guard<std::mutex> lock(state_.runningMutex);
      if (!abandoned_) state_.running = false;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // True when the segment must not run.
    bool abandoned() const { return abandoned_; }

   private:
    State& state_;
    bool abandoned_ = false;
  };

  explicit State(ExecutionThread* thread) : thread(thread), files(this) {}

  bool transferMsgActive(int receiverId, uint32_t msgId) override {
    return thread->isMsgActive(receiverId, msgId);
  }
  void abortTransferMsg(int receiverId, uint32_t msgId) override {
    thread->abortMsg(receiverId, msgId);
  }
  std::string tmpDir() override { return getTmpDir(); }

  // Runs `use` with the transfers under filesMutex, unless they were
  // abandoned.
  template <class Use>
  void useFiles(Use use) {
    std::lock_guard<std::timed_mutex> lock(filesMutex);
    if (!filesAbandoned) use(files);
  }

  ExecutionThread* const thread;
  PyObject* runCmdStringFn = nullptr;
  PyObject* createMsgNamespaceFn = nullptr;
  PyObject* destroyMsgNamespaceFn = nullptr;
  std::set<MsgKey> activeMsgs;
  FileTransfers files;
  int cullTime = 0;
  int64_t lastCullTime = 0;
  int turns = 0;
  uint64_t fileChunks = 0;  // file data handled so far

  // The transfers are used by the file handlers on this thread (through
  // useFiles) and by abandonTransfers() on another one, each under
  // filesMutex. Once abandoned, the handlers leave them alone.
  std::timed_mutex filesMutex;
  bool filesAbandoned = false;

  // Read by runningMsg() on any thread, under runningMutex. With them the
  // messages of the command segments queued and not taken yet, one entry
  // per segment in queue order; for each such message how many it has
  // queued and whether all its datagrams arrived; and whether the code of
  // those is abandoned (the stop cut the body off).
  struct QueuedCode {
    int segments = 0;
    bool complete = false;
  };
  mutable std::mutex runningMutex;
  bool running = false;
  MsgKey runningMsg;
  std::deque<MsgKey> queuedCode;
  std::map<MsgKey, QueuedCode> codeMsgs;
  bool codeAbandoned = false;

  // Shared with the queuing threads, under batchMutex: the batch of chunks
  // that is the last queued command and not taken yet (more chunks of its
  // transfer join it), and the buffers of spent batches kept for the next
  // ones (a batch may be filled while the one before it is written).
  std::mutex batchMutex;
  qel_util::AutoRefCount<FileDataBatch> openBatch;
  std::vector<std::string> spareBytes;
  std::vector<std::vector<size_t>> spareSizes;
};

ExecutionThread* ExecutionThread::instance_ = nullptr;
const char* const ExecutionThread::kInterestingMsgsName = "all_InterestingMsgs";

void ExecutionThread::init() { init(inputThreadLink()); }

void ExecutionThread::init(InputLink* input) {
  if (instance_ != nullptr) {
    throw qel_util::Bug(__FILE__, __LINE__, "ExecutionThread already initialized");
  }
  instance_ = new ExecutionThread(input);
}

void ExecutionThread::uninit() {
  if (instance_ == nullptr) {
    throw qel_util::Bug(__FILE__, __LINE__, "ExecutionThread not initialized");
  }
  ExecutionThread* thread = instance_;
  // Stop the body before the pointer goes: what it runs may still use it.
  while (!thread->stop(1000)) {
  }
  instance_ = nullptr;
  delete thread;
}

ExecutionThread::ExecutionThread(InputLink* input) : input_(input), state_(new State(this)) {
  qel_util::GilLock gil;
  State& st = *state_;
  // Only a module that is already loaded counts; it is never imported here.
  PyObject* modules = PyImport_GetModuleDict();
  if (modules == nullptr) {
    delete state_;
    throw qel_util::InitException(__FILE__, __LINE__, "couldn't locate module qel.embedded.ferrind");
  }
  PyObject* module = PyDict_GetItemString(modules, kModuleName);  // borrowed
  if (module != nullptr) {
    st.runCmdStringFn = PyObject_GetAttrString(module, "_runCmdString");
    if (st.runCmdStringFn == nullptr) PyErr_Clear();
    st.createMsgNamespaceFn = PyObject_GetAttrString(module, "_createMsgNamespace");
    if (st.createMsgNamespaceFn == nullptr) PyErr_Clear();
    st.destroyMsgNamespaceFn = PyObject_GetAttrString(module, "_destroyMsgNamespace");
    if (st.destroyMsgNamespaceFn == nullptr) PyErr_Clear();
  }
  if (st.runCmdStringFn == nullptr || st.createMsgNamespaceFn == nullptr ||
      st.destroyMsgNamespaceFn == nullptr) {
    Py_XDECREF(st.runCmdStringFn);
    Py_XDECREF(st.createMsgNamespaceFn);
    Py_XDECREF(st.destroyMsgNamespaceFn);
    delete state_;
    throw qel_util::InitException(__FILE__, __LINE__,
                                  "couldn't locate all the qel.embedded.ferrind functions");
  }
  QEL_Corba::ValueTable::instance()->addValue(kInterestingMsgsName, &interestingMsgs_);
}

ExecutionThread::~ExecutionThread() {
  while (!stop(1000)) {
  }
  QEL_Corba::ValueTable::instance()->removeValue(kInterestingMsgsName);
  {
    qel_util::GilLock gil;
    Py_XDECREF(state_->runCmdStringFn);
    Py_XDECREF(state_->createMsgNamespaceFn);
    Py_XDECREF(state_->destroyMsgNamespaceFn);
  }
  delete state_;
}

// Queuing entry points.

void ExecutionThread::queueCommand_(const qel_util::AutoRefCount<qel_util::Command>& command) {
  std::lock_guard<std::mutex> lock(state_->batchMutex);
  state_->openBatch.reset();
  enqueueCommand_(command);
}

void ExecutionThread::msgStarted(int receiverId, unsigned long msgId) {
  queueCommand_(makeCommand<qel_util::CallbackCommand2<ExecutionThread, int, unsigned long>>(
      this, &ExecutionThread::handleMsgStarted, receiverId, msgId));
  __atomic_fetch_add(&interestingMsgs_, 1, __ATOMIC_RELAXED);
}

void ExecutionThread::msgEnded(int receiverId, unsigned long msgId, bool complete) {
  if (complete) {
    // Its command segments are all queued by now, before its end.
    std::lock_guard<std::mutex> lock(state_->runningMutex);
    auto msg = state_->codeMsgs.find(State::MsgKey(receiverId, static_cast<uint32_t>(msgId)));
    if (msg != state_->codeMsgs.end()) msg->second.complete = true;
  }
  queueCommand_(makeCommand<qel_util::CallbackCommand2<ExecutionThread, int, unsigned long>>(
      this, &ExecutionThread::handleMsgEnded, receiverId, msgId));
}

void ExecutionThread::runCmdSegment(int receiverId, unsigned long msgId, unsigned char encoding,
                                    unsigned char compression, const std::string& data) {
  {
    std::lock_guard<std::mutex> lock(state_->runningMutex);
    const State::MsgKey key(receiverId, static_cast<uint32_t>(msgId));
    state_->queuedCode.push_back(key);
    ++state_->codeMsgs[key].segments;
  }
  queueCommand_(makeCommand<qel_util::CallbackCommand5<ExecutionThread, int, unsigned long,
                                                       unsigned char, unsigned char, std::string>>(
      this, &ExecutionThread::handleCmdSegment, receiverId, msgId, encoding, compression, data));
}

void ExecutionThread::fileStarted(const std::string& fileName, int receiverId,
                                  unsigned long msgId, unsigned long size) {
  queueCommand_(makeCommand<qel_util::CallbackCommand4<ExecutionThread, const std::string&, int,
                                                       unsigned long, unsigned long>>(
      this, &ExecutionThread::handleFileStarted, fileName, receiverId, msgId, size));
}

void ExecutionThread::fileData(const std::string& fileName, int receiverId, unsigned long msgId,
                               std::string_view data) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.batchMutex);
  if (st.openBatch && st.openBatch->isOf(fileName, receiverId, msgId)) {
    st.openBatch->add(data);
    return;
  }
  qel_util::AutoRefCount<FileDataBatch> batch(
      new FileDataBatch(this, fileName, receiverId, msgId));
  if (!st.spareBytes.empty()) {
    batch->bytes.swap(st.spareBytes.back());
    st.spareBytes.pop_back();
  }
  if (!st.spareSizes.empty()) {
    batch->sizes.swap(st.spareSizes.back());
    st.spareSizes.pop_back();
  }
  batch->add(data);
  st.openBatch = batch;
  enqueueCommand_(qel_util::AutoRefCount<qel_util::Command>(batch));
}

void ExecutionThread::fileEnded(const std::string& fileName, int receiverId, unsigned long msgId,
                                unsigned char compression, unsigned long lostDatagrams) {
  queueCommand_(makeCommand<qel_util::CallbackCommand5<ExecutionThread, const std::string&, int,
                                                       unsigned long, unsigned char, unsigned long>>(
      this, &ExecutionThread::handleFileEnded, fileName, receiverId, msgId, compression,
      lostDatagrams));
}

void ExecutionThread::fileStopped(const std::string& fileName, int receiverId,
                                  unsigned long msgId) {
  queueCommand_(makeCommand<qel_util::CallbackCommand3<ExecutionThread, const std::string&, int,
                                                       unsigned long>>(
      this, &ExecutionThread::handleFileStopped, fileName, receiverId, msgId));
}

// Operations on this thread.

void ExecutionThread::abortMsg(int receiverId, unsigned long msgId) {
  input_->abortMsg(receiverId, static_cast<uint32_t>(msgId));
  handleMsgEnded(receiverId, msgId);
}

void ExecutionThread::setMsgDesc(int receiverId, unsigned long msgId,
                                 const std::string& description) {
  input_->setMsgDesc(receiverId, static_cast<uint32_t>(msgId), description);
}

void ExecutionThread::decrementInterest(int /*receiverId*/, unsigned long /*msgId*/) {
  __atomic_fetch_sub(&interestingMsgs_, 1, __ATOMIC_RELAXED);
}

bool ExecutionThread::isMsgActive(int receiverId, unsigned long msgId) const {
  return state_->activeMsgs.count(State::MsgKey(receiverId, static_cast<uint32_t>(msgId))) != 0;
}

// From any thread.

bool ExecutionThread::runningMsg(int* receiverId, uint32_t* msgId) const {
  std::lock_guard<std::mutex> lock(state_->runningMutex);
  if (!state_->running) return false;
  *receiverId = state_->runningMsg.first;
  *msgId = state_->runningMsg.second;
  return true;
}

std::vector<uint32_t> ExecutionThread::abandonQueuedCode() {
  std::lock_guard<std::mutex> lock(state_->runningMutex);
  state_->codeAbandoned = true;
  std::vector<uint32_t> ids;
  std::set<State::MsgKey> seen;
  if (state_->running) seen.insert(state_->runningMsg);
  for (const State::MsgKey& key : state_->queuedCode) {
    if (!seen.insert(key).second) continue;
    auto msg = state_->codeMsgs.find(key);
    if (msg != state_->codeMsgs.end() && msg->second.complete) ids.push_back(key.second);
  }
  return ids;
}

std::string ExecutionThread::codeNotRunWarning(const std::vector<uint32_t>& ids) {
  if (ids.empty()) return "";
  const bool one = ids.size() == 1;
  std::string text = std::to_string(ids.size()) +
                     (one ? " complete message not run: msg " : " complete messages not run: msgs ");
  for (size_t i = 0; i < ids.size() && i < kMsgIdsNamed; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(logMsgId(ids[i]));
  }
  if (ids.size() > kMsgIdsNamed) {
    text += " and " + std::to_string(ids.size() - kMsgIdsNamed) + " more";
  }
  return text;
}

bool ExecutionThread::abandonTransfers(int timeoutMs) {
  std::unique_lock<std::timed_mutex> lock(state_->filesMutex, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(timeoutMs))) return false;
  state_->filesAbandoned = true;
  state_->files.stopAll();
  return true;
}

// Handlers.

void ExecutionThread::handleMsgStarted(int receiverId, unsigned long msgId) {
  const uint32_t id = static_cast<uint32_t>(msgId);
  state_->activeMsgs.insert(State::MsgKey(receiverId, id));
  qel_util::GilLock gil;
  // A failed create is not fatal: the message stays active.
  qel_util::PyRef result(
      qel_util::Python::invokeCallable(state_->createMsgNamespaceFn, "(il)", receiverId, pyMsgId(id)));
}

void ExecutionThread::handleMsgEnded(int receiverId, unsigned long msgId) {
  const uint32_t id = static_cast<uint32_t>(msgId);
  if (state_->activeMsgs.erase(State::MsgKey(receiverId, id)) == 0) return;
  qel_util::GilLock gil;
  qel_util::PyRef result(
      qel_util::Python::invokeCallable(state_->destroyMsgNamespaceFn, "(il)", receiverId, pyMsgId(id)));
}

void ExecutionThread::handleCmdSegment(int receiverId, unsigned long msgId,
                                       unsigned char encoding, unsigned char compression,
                                       std::string data) {
  const uint32_t id = static_cast<uint32_t>(msgId);
  State::Running running(*state_, receiverId, id);
  if (running.abandoned()) return;
  if (!isMsgActive(receiverId, id)) return;
  bool unpacked = false;
  const char* cause = "";
  try {
    unpacked = decompress(compression, data);
  } catch (const std::bad_alloc&) {
    // A segment may unpack to more than the process can hold.
    cause = " (out of memory)";
  }
  if (!unpacked) {
    log().error("Could not decompress cmd segment%s -- aborting msg id %lu", cause,
                static_cast<unsigned long>(id));
    abortMsg(receiverId, id);
    return;
  }
  bool ran = false;
  {
    qel_util::GilLock gil;
    if (encoding == 0) {
      // Source bytes, up to the first NUL byte: Python decodes them by its
      // own rules (UTF-8 unless a coding line says otherwise), so a text in
      // another declared encoding runs and undecodable bytes fail the
      // compile like any other source error.
      qel_util::PyRef result(qel_util::Python::invokeCallable(
          state_->runCmdStringFn, "(ily)", receiverId, pyMsgId(id), data.c_str()));
      ran = bool(result);
    } else if (encoding == 1) {
      qel_util::PyRef code(qel_util::Python::marshalObjectFromString(data));
      if (code) {
        qel_util::PyRef result(qel_util::Python::invokeCallable(
            state_->runCmdStringFn, "(ilO)", receiverId, pyMsgId(id), code.get()));
        ran = bool(result);
      }
    } else {
      log().error("Invalid cmd segment encoding(%d) -- aborting msg id %lu",
                  static_cast<int>(encoding), static_cast<unsigned long>(id));
      abortMsg(receiverId, id);
      return;
    }
  }
  if (!ran) {
    log().error("error while executing python cmd for msg %d; aborting it", logMsgId(id));
    abortMsg(receiverId, id);
  }
}

void ExecutionThread::handleFileStarted(const std::string& fileName, int receiverId,
                                        unsigned long msgId, unsigned long size) {
  state_->useFiles([&](FileTransfers& files) {
    files.started(fileName, receiverId, static_cast<uint32_t>(msgId), static_cast<uint32_t>(size));
  });
}

void ExecutionThread::handleFileDataBatch_(FileDataBatch& batch) {
  State& st = *state_;
  std::string bytes;
  std::vector<size_t> sizes;
  {
    // Closed from here on: later chunks make a new batch.
    std::lock_guard<std::mutex> lock(st.batchMutex);
    if (st.openBatch.get() == &batch) st.openBatch.reset();
    bytes.swap(batch.bytes);
    sizes.swap(batch.sizes);
  }
  st.fileChunks += sizes.size();
  st.useFiles([&](FileTransfers& files) {
    files.data(batch.fileName, batch.receiverId, static_cast<uint32_t>(batch.msgId), bytes, sizes);
  });
  // The buffers serve the next batches: no allocation per batch while a
  // file streams in.
  bytes.clear();
  sizes.clear();
  std::lock_guard<std::mutex> lock(st.batchMutex);
  if (st.spareBytes.size() < kSpareBatchBuffers && bytes.capacity() <= kMaxSpareBytes) {
    st.spareBytes.push_back(std::move(bytes));
  }
  if (st.spareSizes.size() < kSpareBatchBuffers) st.spareSizes.push_back(std::move(sizes));
}

void ExecutionThread::handleFileEnded(const std::string& fileName, int receiverId,
                                      unsigned long msgId, unsigned char compression,
                                      unsigned long lostDatagrams) {
  state_->useFiles([&](FileTransfers& files) {
    files.ended(fileName, receiverId, static_cast<uint32_t>(msgId), compression,
                static_cast<uint32_t>(lostDatagrams));
  });
}

void ExecutionThread::handleFileStopped(const std::string& fileName, int receiverId,
                                        unsigned long msgId) {
  state_->useFiles([&](FileTransfers& files) {
    files.stopped(fileName, receiverId, static_cast<uint32_t>(msgId));
  });
}

// The body.

void ExecutionThread::run() {
  beginTurns_();
  while (!shouldStop_()) {
    const uint64_t chunksBefore = state_->fileChunks;
    commandQueue_.waitAndExecute(kTurnWaitMs);
    turn_();
    // While file data streams in, let the chunks gather for a moment before
    // the next turn: the input thread then queues them without waking this
    // thread (a system call and a task switch) for every datagram.
    if (state_->fileChunks != chunksBefore) {
      std::this_thread::sleep_for(std::chrono::microseconds(kFileDataGatherUs));
    }
  }
  // What was queued before the stop still runs.
  commandQueue_.executeAll();
}

void ExecutionThread::beginTurns_() {
  state_->cullTime = getCullTime();
  state_->lastCullTime = nowSeconds();
  state_->turns = 0;
}

void ExecutionThread::turn_() {
  // CORBA requests to this process are served by the ORB's own threads, so
  // a turn has no ORB work to do.
  State& st = *state_;
  if (++st.turns < kTurnsPerCullTest) return;
  st.turns = 0;
  int64_t now = nowSeconds();
  // Taken as unsigned, a clock set back since the last cull asks for one.
  if (static_cast<uint64_t>(now - st.lastCullTime) >= static_cast<uint64_t>(st.cullTime)) {
    input_->cullMsgs();
    st.lastCullTime = now;
  }
}

}  // namespace ferrind
