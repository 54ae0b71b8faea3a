// The thread that owns corbeld's CORBA side.
//
// Its body sets the Corbeld servant up (activation and naming-service
// registration), keeps it serving until the thread is asked to stop, and then
// takes it down. The ORB dispatches requests on its own threads, so the body
// needs no event loop of its own; taking the servant down before the ORB is
// shut down is what lets the root POA still be reached. A failed set-up ends
// the body by its exception, which the exit callback of main reports; a
// serving callback tells main when the set-up has succeeded.
//
// One instance per process, created and destroyed by main; its command queue
// is only used to wait for the stop.
#ifndef CORBELD_CONTROL_THREAD_H_
#define CORBELD_CONTROL_THREAD_H_

#include <atomic>

#include "qel_util/thread.h"

class ControlThread : public qel_util::CommandableThread {
 public:
  // qel_util::Bug "Already initialized!" when one exists.
  static void init();
  // Stops and destroys it; qel_util::Bug "Not initialized yet" when none.
  static void uninit();
  // qel_util::Bug "Not initialized" when none.
  static ControlThread* instance();

  typedef void (*ServingCallback)();

  ControlThread();
  // Stops the body and waits for it.
  ~ControlThread() override;

  // `callback` is called on the control thread once the servant is set up
  // and registered with the naming service. Null removes it. Any thread.
  void setServingCallback(ServingCallback callback) { servingCallback_.store(callback); }

 protected:
  void run() override;

 private:
  std::atomic<ServingCallback> servingCallback_{nullptr};
};

#endif  // CORBELD_CONTROL_THREAD_H_
