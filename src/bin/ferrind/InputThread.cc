#include "src/bin/ferrind/InputThread.h"

#include <errno.h>

#include <exception>

#include "qel_util/command.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "src/bin/ferrind/Config.h"

namespace ferrind {

namespace {

// The source name that this unit's exceptions carry.
constexpr char kSourceFile[] = "InputThread";

}  // namespace

InputThread* InputThread::instance_ = nullptr;

void InputThread::init() {
  if (instance_ != nullptr) throw qel_util::Bug(kSourceFile, __LINE__, "InputThread already initialized");
  instance_ = new InputThread();
}

void InputThread::uninit() {
  if (instance_ == nullptr) throw qel_util::Bug(kSourceFile, __LINE__, "InputThread not initialized");
  delete instance_;
  instance_ = nullptr;
}

InputThread::InputThread() : qel_util::CommandableThread("Unnamed CommandableThread") {
  // A listener that cannot be opened throws; the ones made so far are
  // released with the vector.
  for (const PortListener& listener : getPortListeners()) {
    processors_.emplace_back(new PacketProcessor(listener.description, listener.group,
                                                 listener.port, listener.interfaceAddress));
    struct pollfd entry;
    entry.fd = processors_.back()->getSocket();
    entry.events = POLLIN;
    entry.revents = 0;
    pollSet_.push_back(entry);
  }
}

InputThread::~InputThread() {
  // The body uses this object's members: it must end before they go.
  while (!stop(1000)) {
  }
  processors_.clear();
}

void InputThread::run() {
  while (!shouldStop_()) {
    // Nothing received or requested may end this thread.
    try {
      waitForInput();
      for (const auto& processor : processors_) processor->flushFecLossesOfQuietMsgs();
    } catch (const qel_util::BaseException& e) {
      qel_util::Log::primary().error("input thread: %s: %s", e.where(), e.what());
    } catch (const std::exception& e) {
      qel_util::Log::primary().error("input thread: %s", e.what());
    }
    commandQueue_.executeAll();
  }
  processors_.clear();
}

void InputThread::waitForInput() {
  if (waitTimeoutMs_ < 0) waitTimeoutMs_ = getUDPDatagramTimeout();
  // Datagrams that a listener read in the last turn and has not processed
  // yet are served without waiting.
  bool buffered = false;
  for (const auto& processor : processors_) buffered = buffered || processor->hasBuffered();
  // poll takes the full time-out every call and has no descriptor limit.
  const int ready = poll(pollSet_.data(), nfds_t(pollSet_.size()), buffered ? 0 : waitTimeoutMs_);
  if (ready < 0) {
    if (errno != EINTR) {
      qel_util::Log::primary().error("error %d while waiting for activity on socket(s)", errno);
    }
  }
  if (ready <= 0 && !buffered) return;
  serving_.clear();
  for (size_t i = 0; i < processors_.size(); ++i) {
    if ((ready > 0 && pollSet_[i].revents != 0) || processors_[i]->hasBuffered()) {
      serving_.push_back(i);
    }
  }
  // One datagram per listener a round; a listener that has run dry is done
  // for this turn.
  for (int round = 0; round < kMaxRoundsPerTurn && !serving_.empty(); ++round) {
    size_t kept = 0;
    for (size_t i : serving_) {
      if (processors_[i]->receive()) serving_[kept++] = i;
    }
    serving_.resize(kept);
  }
}

void InputThread::abortMsg(int receiverId, unsigned long msgId) {
  qel_util::AutoRefCount<qel_util::Command> command(
      new qel_util::CallbackCommand2<InputThread, int, unsigned long>(
          this, &InputThread::handleAbortMsg, receiverId, msgId));
  enqueueCommand_(command);
}

void InputThread::setMsgDesc(int receiverId, unsigned long msgId, const std::string& description) {
  qel_util::AutoRefCount<qel_util::Command> command(
      new qel_util::CallbackCommand3<InputThread, int, unsigned long, const std::string>(
          this, &InputThread::handleSetMsgDesc, receiverId, msgId, description));
  enqueueCommand_(command);
}

void InputThread::cullMsgs() {
  qel_util::AutoRefCount<qel_util::Command> command(
      new qel_util::CallbackCommand<InputThread>(this, &InputThread::handleCullMsgs));
  enqueueCommand_(command);
}

PacketProcessor* InputThread::findProcessor_(int receiverId) const {
  for (const auto& processor : processors_) {
    if (processor->getSocket() == receiverId) return processor.get();
  }
  return nullptr;
}

void InputThread::handleAbortMsg(int receiverId, unsigned long msgId) {
  PacketProcessor* processor = findProcessor_(receiverId);
  if (processor == nullptr) {
    qel_util::Log::primary().error("attempt to abort an undefined message");
    return;
  }
  processor->abortMsg(uint32_t(msgId));
}

void InputThread::handleSetMsgDesc(int receiverId, unsigned long msgId,
                                   const std::string description) {
  PacketProcessor* processor = findProcessor_(receiverId);
  if (processor == nullptr) {
    qel_util::Log::primary().error("attempt to describe an undefined message");
    return;
  }
  processor->setMsgDesc(uint32_t(msgId), description);
}

void InputThread::handleCullMsgs() {
  for (const auto& processor : processors_) processor->cullTimedOut();
}

}  // namespace ferrind
