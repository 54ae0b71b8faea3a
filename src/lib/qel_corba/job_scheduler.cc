#include "qel_util/job_scheduler.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <omniORB4/CORBA.h>

#include "qel_util/exception.h"
#include "qel_util/log.h"

namespace QEL_Corba {
namespace {

typedef std::chrono::steady_clock Clock;

class ThreadedJobScheduler : public JobScheduler {
 public:
  ~ThreadedJobScheduler() override { stop_(); }

  void add(int period, int firstDelay, Job* job) {
    if (job == nullptr || period <= 0) return;
    job->add_ref();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      job->remove_ref();
      return;
    }
    Scheduled entry;
    entry.job = qel_util::AutoRefCount<Job>(job);
    entry.period = std::chrono::seconds(period);
    entry.next = Clock::now() + std::chrono::seconds(firstDelay > 0 ? firstDelay : 0);
    jobs_.push_back(entry);
    if (!thread_.joinable()) thread_ = std::thread(&ThreadedJobScheduler::run_, this);
    wake_.notify_all();
  }

  void stop_() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::vector<Scheduled> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(jobs_);
    }
  }

 private:
  struct Scheduled {
    qel_util::AutoRefCount<Job> job;
    Clock::duration period;
    Clock::time_point next;
  };

  void run_() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
      Clock::time_point now = Clock::now();
      Clock::time_point earliest = Clock::time_point::max();
      qel_util::AutoRefCount<Job> due;
      for (Scheduled& entry : jobs_) {
        if (entry.next <= now) {
          due = entry.job;
          // Skips missed periods instead of running a burst of them.
          while (entry.next <= now) entry.next += entry.period;
          break;
        }
        if (entry.next < earliest) earliest = entry.next;
      }
      if (due) {
        lock.unlock();
        execute_(due.get());
        due.reset();
        lock.lock();
        continue;
      }
      if (earliest == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, earliest);
      }
    }
  }

  static void execute_(Job* job) {
    try {
      job->execute();
    } catch (const qel_util::BaseException& e) {
      qel_util::Log::primary().error("scheduled job failed: %s %s", e.where(), e.what());
    } catch (const CORBA::Exception& e) {
      qel_util::Log::primary().error("scheduled job failed: CORBA %s", e._name());
    } catch (const std::exception& e) {
      qel_util::Log::primary().error("scheduled job failed: %s", e.what());
    } catch (...) {
      qel_util::Log::primary().error("scheduled job failed: unknown exception");
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::vector<Scheduled> jobs_;
  std::thread thread_;
};

ThreadedJobScheduler& theScheduler() {
  // Destroyed at exit, which stops the thread before the process ends.
  static ThreadedJobScheduler scheduler;
  return scheduler;
}

}  // namespace

JobScheduler* JobScheduler::instance() { return &theScheduler(); }

void JobScheduler::add(int period, int firstDelay, Job* job) {
  static_cast<ThreadedJobScheduler*>(this)->add(period, firstDelay, job);
}

void JobScheduler::shutdown() { static_cast<ThreadedJobScheduler*>(this)->stop_(); }

}  // namespace QEL_Corba
