// Keeps holmd's data file and transaction log to one process.
//
// Two daemons on the same files would both replay and append to the one log
// and save over the one data file, and whichever saved last would drop the
// commits the other acknowledged. So each file is held by an exclusive
// flock() on "<name>.lock" beside it, which holds the pid of the holder that
// made or could write it (for an operator) and stays when the daemon ends;
// the file's folder is locked shared as well. The system drops the locks
// when the holder's last descriptor closes, however the process ends, so a
// killed daemon never blocks its successor. A lock belongs to the open file,
// not the process: a fork keeps it for the process that runs on.
//
// Names are followed to their files: a relative and an absolute name of one
// file meet at one lock, and a name that is a symbolic link is locked both
// beside itself and beside each link's target, down to the file (or the
// name it will have), so daemons on one file through links from other
// folders meet there too, and a link that is later replaced or pointed
// elsewhere stays held. A hard link from elsewhere is another name: it is
// not seen.
//
// Where the lock file can neither be made nor found (a folder read-only to
// this process, or a full disk), the folder itself is locked exclusively
// instead: coarser, as it keeps out every other daemon with files there.
//
// Not thread-safe; main takes it once, before the files are read.
#ifndef HOLMD_DATA_FILES_LOCK_H_
#define HOLMD_DATA_FILES_LOCK_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace holmd {

class DataFilesLock {
 public:
  DataFilesLock() = default;
  // Releases every lock held.
  ~DataFilesLock();
  DataFilesLock(const DataFilesLock&) = delete;
  DataFilesLock& operator=(const DataFilesLock&) = delete;

  // Locks the files `names` for this process. Throws qel_util::InitException
  // when another process holds one of them ("ds.dat and ds.log are held by
  // another holmd (pid 1234)", the pid where the system's lock table lists
  // it), or when a lock can't be taken ("couldn't lock ds.dat: ds.dat.lock is
  // a folder", or a loop of links); nothing stays locked then. A folder that
  // can be neither written nor read can't be locked: a warning says so, and
  // the rest is locked.
  void lock(const std::vector<std::string>& names);

 private:
  enum class Outcome { kTaken, kHeldElsewhere, kFailed };
  struct Held {
    int fd;
    dev_t device;
    ino_t inode;
    bool exclusive;
  };

  // Locks the file `file` (`name` or one of the links it leads through) by
  // its lock file, or its folder where no lock file can be made. Throws (as
  // lock()) where it can't be locked; `holder` gets the holder's pid, or 0,
  // when it is held elsewhere.
  Outcome lockBeside(const std::string& name, const std::string& file, long* holder);
  // Locks the open `fd` (taking it over: kept, or closed), exclusively or
  // shared. A file already held (under another name) is not locked twice;
  // its lock is made exclusive when asked. kFailed leaves errno set;
  // kHeldElsewhere sets `holder` to the holder's pid, or 0.
  Outcome take(int fd, bool exclusive, long* holder);
  // Releases every lock held, then throws qel_util::InitException.
  [[noreturn]] void fail(const std::string& what);
  void releaseAll();

  std::vector<Held> held_;
};

}  // namespace holmd

#endif  // HOLMD_DATA_FILES_LOCK_H_
