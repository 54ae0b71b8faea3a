// ferrind, the data receiver daemon.
//
//   ferrind [ORB options] CONFIG_FILE
//
// Receives messages on the UDP ports that the Python configuration file sets
// up, runs their command segments as Python code and stores the files they
// carry. Ends in order with status 0 on SIGTERM, SIGUSR1, SIGINT (Ctrl-C in
// the foreground) or SIGHUP, and with 255 when it cannot start (the failure
// is logged at critical level). Without
// QEL_FOREGROUND=1 it detaches once it runs; the caller's process ends with
// the start-up status.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qel_client/DataStoreIntrinsics.h"
#include "qel_client/DataStoreManager.h"
#include "qel_client/MiscCorbaIntrinsics.h"
#include "qel_util/cleanup_guard.h"
#include "qel_util/configuration.h"
#include "qel_util/corba_helper.h"
#include "qel_util/daemon.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/monitor_target.h"
#include "qel_util/python.h"
#include "qel_util/semaphore.h"
#include "src/bin/ferrind/ChannelEventSink.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/FileTransfers.h"
#include "src/bin/ferrind/InputThread.h"
#include "src/bin/ferrind/ReceiverIntrinsics.h"
#include "src/bin/ferrind/SystemClock.h"
#include "src/bin/ferrind/TmpDirClaim.h"

namespace {

using qel_util::CleanupGuard;

// How long each worker thread gets to end at shutdown.
const int kStopTimeoutMs = 5000;
// When the execution thread did not end: how long each clean-up that
// needs something that thread may hold waits for it.
const int kAbandonTimeoutMs = 2000;
// How long the data store session's end may take there: the manager gives
// up on a silent store after 2 s a call.
const int kSessionEndTimeoutMs = 5000;

qel_util::Semaphore terminationSemaphore(0);

qel_util::Log& log() { return qel_util::Log::primary(); }

void installSignalHandlers() {
  static const int signals[] = {SIGTERM, SIGUSR1, SIGINT, SIGHUP, 0};
  qel_util::SignalBridge::install(signals, &terminationSemaphore);
}

// Destroys the input thread, waiting for its body, unless that happened
// already.
void uninitInputThread() {
  if (ferrind::InputThread::instance() != nullptr) ferrind::InputThread::uninit();
}

// Sleeps until a handled signal arrives; the handler only records it, the
// line for it is logged here.
void waitForTermination() {
  terminationSemaphore.wait(0);
  int signal = qel_util::SignalBridge::lastSignal();
  if (signal != SIGTERM) log().critical("caught signal %d -- terminating.", signal);
}

// Ends the data store session from a thread of its own, unless that thread
// can't have the interpreter lock within `timeoutMs`. Received code calls
// the store with the interpreter lock held, so holding it keeps that code
// out of the store's client while the session ends; code that never lets
// the lock go (stuck in a call to the store, or in native code) keeps the
// session, which the store then holds until it stops. The manager bounds
// the end itself and logs why it failed. Null when the session end ran,
// else why it did not.
const char* endDataStoreSession(int timeoutMs) {
  auto locked = std::make_shared<qel_util::Semaphore>(0);
  auto ended = std::make_shared<qel_util::Semaphore>(0);
  try {
    std::thread([locked, ended] {
      qel_util::GilLock gil;
      locked->post();
      QEL_Client::DataStoreManager::uninit();
      ended->post();
    }).detach();
  } catch (const std::system_error&) {
    return "no thread to end it";
  }
  if (!locked->wait(timeoutMs)) return "the running code holds the interpreter";
  if (!ended->wait(kSessionEndTimeoutMs)) return "the data store did not answer";
  return nullptr;
}

// Names the complete messages whose code was queued behind the running
// one: the cut-off leaves them unrun.
void logCodeNotRun(ferrind::ExecutionThread* thread) {
  const std::string warning =
      ferrind::ExecutionThread::codeNotRunWarning(thread->abandonQueuedCode());
  if (!warning.empty()) log().warning("%s", warning.c_str());
}

// The shutdown when the execution thread still runs received code after
// its time to stop: nothing may wait for that thread, which may run for
// ever. What does not need it is done here: the running message is named,
// the temporary files of unfinished transfers are removed and the data
// store session is ended when the interpreter lock can be had. Then the
// process ends with _exit: exit() would run the interpreter's, the ORB's
// and the libraries' clean-ups under a thread that may hold the
// interpreter lock or be inside a CORBA call, and hang or crash there.
// Every log line has been written out as it was logged.
[[noreturn]] void endWithoutExecutionThread() {
  log().error("execution thread did not stop within %d ms", kStopTimeoutMs);
  ferrind::ExecutionThread* thread = ferrind::ExecutionThread::instance();
  int receiverId = 0;
  uint32_t msgId = 0;
  if (thread->runningMsg(&receiverId, &msgId)) {
    log().warning("msg %d cut off: its code was still running", static_cast<int32_t>(msgId));
  }
  logCodeNotRun(thread);
  if (!thread->abandonTransfers(kAbandonTimeoutMs)) {
    log().error("temporary files of unfinished transfers left in %s",
                ferrind::getTmpDir().c_str());
  }
  if (const char* cause = endDataStoreSession(kAbandonTimeoutMs)) {
    log().warning("data store session left open: %s", cause);
  }
  fflush(nullptr);
  _exit(0);
}

// Start-up, running and shutdown. Each guard undoes its step when this
// function is left, however that happens.
int runDaemon(int argc, char** argv) {
  qel_util::Python::init(true);
  CleanupGuard pythonGuard(qel_util::Python::uninit);
  QEL_Client::DataStoreIntrinsics::init();
  CleanupGuard dataStoreIntrinsicsGuard(QEL_Client::DataStoreIntrinsics::uninit);
  QEL_Client::MiscCorbaIntrinsics::init();
  CleanupGuard miscCorbaGuard(QEL_Client::MiscCorbaIntrinsics::uninit);
  if (argc <= 1) {
    log().critical("no config. file specified");
    return -1;
  }
  // A configuration file that can't be read is named as such, before the
  // data store connection could fail for want of it.
  qel_util::Configuration::checkReadable(argv[1]);
  QEL_Client::DataStoreManager::init("DataStore");
  CleanupGuard dataStoreManagerGuard(QEL_Client::DataStoreManager::uninit);
  ferrind::initIntrinsics();
  CleanupGuard intrinsicsGuard(ferrind::uninitIntrinsics);

  ferrind::initConfig(argv[1]);
  CleanupGuard configGuard(ferrind::uninitConfig);

  std::string appName = qel_util::Configuration::getAppName();
  if (!appName.empty()) {
    log().info("getAppName returned %s", appName.c_str());
  } else {
    appName = argv[0];
    log().info("getAppName returned nothing using %s", appName.c_str());
  }
  QEL_Corba::MonitorTarget_impl::init(appName);
  CleanupGuard monitorGuard(QEL_Corba::MonitorTarget_impl::destroy);

  installSignalHandlers();
  // Held until the end: temporary files of a run that was killed (the stop
  // of their transfers never came) go unless another ferrind uses the folder.
  ferrind::TmpDirClaim tmpDirClaim(ferrind::getTmpDir());

  ferrind::ChannelEventSink eventSink;
  ferrind::setEventSink(&eventSink);
  CleanupGuard eventSinkGuard([] { ferrind::setEventSink(nullptr); });

  ferrind::InputThread::init();
  CleanupGuard inputGuard(uninitInputThread);
  ferrind::ExecutionThread::init();
  // The input thread reports to the execution thread until its body has
  // ended (its listeners' last messages too), so it goes first, also when
  // its stop timed out.
  CleanupGuard executionGuard([] {
    uninitInputThread();
    ferrind::ExecutionThread::uninit();
  });

  // From here on the worker threads take the interpreter lock as they need it.
  qel_util::Python::releaseGil();
  ferrind::InputThread::instance()->start();
  ferrind::ExecutionThread::instance()->start();
  qel_util::daemon();
  log().info("running");

  waitForTermination();

  log().info("terminating");
  ferrind::InputThread::instance()->stop(kStopTimeoutMs);
  if (!ferrind::ExecutionThread::instance()->stop(kStopTimeoutMs)) endWithoutExecutionThread();
  // The data store session and the event consumers are ended while the
  // ORB still carries calls.
  eventSink.release();
  QEL_Client::DataStoreManager::uninit();
  orb_shutdown(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Detach before any thread exists: the ORB starts threads of its own.
  qel_util::daemonPrepare();
  ferrind::SystemClock& clock = ferrind::SystemClock::current();
  clock.setEffectiveUid(clock.realUid());
  qel_util::SysLog::init();
  log().info("initializing");

  std::string orbError;
  CORBA::ORB_var orb = init_orb(argc, argv, &orbError);
  if (CORBA::is_nil(orb) || !open_orb_endpoints(&orbError)) {
    log().critical("%s", orbError.c_str());
    return -1;
  }

  try {
    return runDaemon(argc, argv);
  } catch (const qel_util::BaseException& e) {
    log().critical("Uncaught Exception:  %s: %s", e.where(), e.what());
    return -1;
  }
}
