#include "ControlThread.h"

#include <string>

#include "Corbeld_impl.h"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"

namespace {

// The source name our exceptions carry.
constexpr char kSourceFile[] = "ControlThread";

ControlThread* theControlThread = nullptr;

// How often the idle body looks at its stop flag; a stop also wakes it.
constexpr int kStopCheckMs = 1000;

}  // namespace

void ControlThread::init() {
  if (theControlThread != nullptr) {
    throw qel_util::Bug(kSourceFile, __LINE__, "Already initialized!");
  }
  theControlThread = new ControlThread;
}

void ControlThread::uninit() {
  if (theControlThread == nullptr) {
    throw qel_util::Bug(kSourceFile, __LINE__, "Not initialized yet");
  }
  ControlThread* thread = theControlThread;
  theControlThread = nullptr;
  delete thread;
}

ControlThread* ControlThread::instance() {
  if (theControlThread == nullptr) throw qel_util::Bug(kSourceFile, __LINE__, "Not initialized");
  return theControlThread;
}

ControlThread::ControlThread() : qel_util::CommandableThread("ControlThread") {}

ControlThread::~ControlThread() {
  while (!stop(60000)) {
  }
}

void ControlThread::run() {
  CORBA::ORB_var orb = get_orb();
  try {
    Corbeld_impl::init();
  } catch (const CORBA::Exception& e) {
    throw qel_util::InitException(
        kSourceFile, __LINE__,
        std::string("CORBA exception while setting the servant up: ") + e._name());
  }
  ServingCallback serving = servingCallback_.load();
  if (serving != nullptr) serving();
  while (!shouldStop_()) commandQueue_.waitAndExecute(kStopCheckMs);
  Corbeld_impl::uninit();
}
