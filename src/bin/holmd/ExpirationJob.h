// The scheduled job that removes expired dynamic values, a bounded number per
// run (DataMap::removeExpired). Publishes "ExpirationJob.TimeLastRun".
// execute() takes the store lock for the whole run; it does nothing when the
// table is gone (shutdown has begun).
#ifndef HOLMD_EXPIRATIONJOB_H_
#define HOLMD_EXPIRATIONJOB_H_

#include "qel_util/job_scheduler.h"

namespace holmd {

class ExpirationJob : public QEL_Corba::Job {
 public:
  ExpirationJob();
  ~ExpirationJob() override;
  void execute() override;

  long timeLastRun() const { return __atomic_load_n(&timeLastRun_, __ATOMIC_RELAXED); }

 private:
  long timeLastRun_;
};

}  // namespace holmd

#endif  // HOLMD_EXPIRATIONJOB_H_
