// The store lock: the one process-wide lock under which all work on the table
// and the transaction log runs, one piece at a time.
//
// omniORB serves requests on many threads, the job scheduler runs jobs on its
// own thread, and main runs start-up, signal work and shutdown: each of them
// holds this lock for the whole of a request, a job run, a save or a start-up
// or shutdown step. DataMap, Transaction and TransactionLog take no lock
// themselves; their callers hold this one. Recursive, so that main can hold
// it across several start-up steps whose clean-ups take it again when an
// exception unwinds them.
#ifndef HOLMD_STORE_LOCK_H_
#define HOLMD_STORE_LOCK_H_

#include <mutex>

namespace holmd {

std::recursive_mutex& storeLock();

typedef std::lock_guard<std::recursive_mutex> StoreLockGuard;

}  // namespace holmd

#endif  // HOLMD_STORE_LOCK_H_
