// Periodic jobs.
//
// JobScheduler runs each added job's execute() on its own thread, once per
// period (seconds). It keeps its own reference to every job, so the caller
// may drop its own at once. A job that throws is logged and runs again next
// period. shutdown() stops the thread; it is also called at process exit.
#ifndef QEL_UTIL_JOB_SCHEDULER_H_
#define QEL_UTIL_JOB_SCHEDULER_H_

#include "qel_util/command.h"

namespace QEL_Corba {

class Job : public qel_util::Command {};

class JobScheduler {
 public:
  // The process's scheduler; belongs to the library.
  static JobScheduler* instance();

  // Runs `job` every `period` seconds, the first time `firstDelay` seconds
  // from now. A period of 0 or less never runs the job. Takes a reference.
  void add(int period, int firstDelay, Job* job);
  // Stops the scheduler thread and drops every job. Waits for a running job.
  void shutdown();

  virtual ~JobScheduler() {}

 protected:
  JobScheduler() {}
};

}  // namespace QEL_Corba

#endif  // QEL_UTIL_JOB_SCHEDULER_H_
