// A file bound to a target path.
//
// Every operation reports its result; nothing throws. write() may write less
// than asked (callers loop on `written`). rename() stays on one filesystem;
// moveTo() also crosses filesystems. A copy (copyTo(), and moveTo() across
// filesystems) goes to a new file of its own beside the destination (created
// exclusively, never through a link), is synced, and only then renamed into
// place; moveTo() then removes the source. A copy that fails leaves the
// destination and the source as they were. After a successful rename() or
// moveTo() the target is the new path.
// Not thread-safe: one owner at a time.
#ifndef QEL_UTIL_FILE_H_
#define QEL_UTIL_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qel_util {

// The system calls that put a file's data on the disk and give it its name:
// writes (File's and writeFully()'s), data syncs, File's renames and the
// folder syncs of syncParentDirectory() go through the FileIo in use, and
// code that works on a bare descriptor calls current() for the same; so do
// the creation and the removal of the new file that a copy writes beside its
// destination. The base class calls the system; a test derives from it,
// overrides the call it wants to watch or fail and leaves the rest to the
// base, and so does a program that must know that file (to remove it when a
// signal ends the program).
// Thread-safety: the calls are safe from any thread; install() is for tests,
// made before the calls they watch and undone after them.
class FileIo {
 public:
  FileIo() = default;
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;
  virtual ~FileIo() = default;

  // As write(2): the count written, else -1 with errno set.
  virtual ssize_t write(int fd, const void* data, size_t length);
  // As fdatasync(2) and rename(2): 0 on success, else -1 with errno set.
  virtual int dataSync(int fd);
  virtual int rename(const char* from, const char* to);
  // As fsync(2): 0 on success, else -1 with errno set.
  virtual int sync(int fd);
  // As open(2) with O_CREAT, retried on EINTR: the descriptor, else -1 with
  // errno set. And as unlink(2): 0 on success, else -1 with errno set.
  virtual int create(const char* path, int flags, mode_t mode);
  virtual int unlink(const char* path);

  // The FileIo in use: the installed one, else the system's.
  static FileIo& current();
  // Makes `io` the FileIo in use and returns the one it replaces (null: the
  // system's). `io` stays owned by the caller and must outlive its use; null
  // restores the system's calls.
  static FileIo* install(FileIo* io);
};

class File {
 public:
  File();
  explicit File(const std::string& path);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if it is open.
  ~File();

  // REQUIRES: not open.
  void setTarget(const std::string& path);
  const std::string& getTarget() const { return path_; }

  // write=false: opens for reading. write=true, append=false: creates or
  // truncates. write=true, append=true: creates or appends. Missing files
  // are created with mode 0644 (less the umask).
  bool open(bool write, bool append);
  // Opens for writing a file that must not exist yet (O_CREAT|O_EXCL|
  // O_NOFOLLOW): the safe way to make a temporary file.
  bool openExclusive();
  // Opens for appending as the free openRegularForAppend() does. False,
  // with errno set, when that refused the target or failed.
  bool openRegularForAppend();
  bool isOpen() const { return fd_ >= 0; }
  // Writes up to `length` bytes; `written` gets how many were written.
  // Returns false on error (then `written` is 0).
  bool write(const void* data, size_t length, size_t& written);
  // Writes all `length` bytes, looping on short writes.
  bool writeAll(const void* data, size_t length);
  // Reads up to `length` bytes; `got` is 0 at the end of the file.
  bool read(void* data, size_t length, size_t& got);
  // Nothing is buffered here; kept for callers that flush before close.
  bool flush();
  // Forces written data to the disk (fdatasync).
  bool sync();
  // Truncates the open file to `length` bytes.
  bool truncate(off_t length);
  bool close();

  // Size of the target in bytes, or -1 when it can't be read.
  long long size() const;
  bool exists() const;
  bool remove();
  bool rename(const std::string& path);
  // True once the file is at `path`. Across filesystems, a source that can't
  // be removed afterwards is logged as a warning and the move still succeeds;
  // any earlier failure leaves the destination and the source as they were.
  bool moveTo(const std::string& path);
  // Copies the target's contents to `path`, replacing a file there (a link
  // there is replaced, not written through); the copy keeps the permission
  // bits of the file that `path` named, and its owner and group as far as
  // the caller may set them (root: always; others: the group when they
  // belong to it). A set-user-id or set-group-id bit is kept only together
  // with that owner or group. False, with `path` as it was, when the copy
  // failed, and when `path` is the target itself under any name.
  bool copyTo(const std::string& path) const;

  // The descriptor while open, else -1. Belongs to this object.
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
};

// A lock on a folder (flock(2) on the folder itself) that the system drops
// when the holder's process ends, however it ends: a killed holder never
// leaves it behind. The locks of two objects conflict, also within one
// process; programs that the process runs do not inherit them.
// Not thread-safe: one owner at a time.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Drops the lock.
  ~FolderLock();

  // Opens the folder `path` (a link to one is followed). False, with errno
  // set, when it can't be opened as a folder. REQUIRES: not open.
  bool open(const std::string& path);
  // Takes the lock, exclusive or shared, or changes the one held to that,
  // without waiting. False when it can't: errno EWOULDBLOCK when a lock of
  // another holder conflicts (a failed change may have dropped the lock
  // held), else as the system set it. REQUIRES: open.
  bool tryLock(bool exclusive);
  // The folder's descriptor while open, else -1. Belongs to this object.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The names that `path` leads through: `path` itself, then the target of
// each symbolic link in turn (a relative target taken from its link's
// folder; only the last part of each name is followed), up to the first
// name that is not a link: a file, a folder, nothing yet, or a name that
// can't be looked at. False, with errno set, on a loop of links (ELOOP,
// after as many links as the system follows in one name) or a link that
// can't be read; `*chain` then holds the names up to there.
bool followLinks(const std::string& path, std::vector<std::string>* chain);

// Writes all `length` bytes to the descriptor `fd`, looping on short writes
// and EINTR. False on an error, with errno set (EIO when write() took
// nothing); part of the data may have been written then.
bool writeFully(int fd, const void* data, size_t length);

// Opens `path` for reading when it names a regular file. Anything else is
// refused before it is opened (opening a device can have effects of its
// own) and again after the open, in case the name changed in between; the
// open never waits, so a FIFO can't hold the caller until a writer comes,
// and a FIFO or a device, which could be read without end, is never read.
// Returns the descriptor (the caller owns it), or -1: with `*notRegular`
// set when `path` names something other than a regular file (errno EISDIR
// for a folder, else EINVAL), otherwise with errno set by the system.
int openRegularForReading(const std::string& path, bool* notRegular);

// Opens `path` for appending when it is a regular file, creating it if
// missing, without ever waiting: a symbolic link at `path` is not followed
// (ELOOP), and a FIFO, device or folder there is refused instead of being
// written to or blocking until a reader comes. Returns the descriptor (the
// caller owns it), or -1: with `*notRegular` set when `path` names a FIFO
// or another file that is not regular (errno ENXIO or EINVAL), otherwise
// with errno set by the system (EISDIR for a folder).
int openRegularForAppend(const std::string& path, bool* notRegular);

// Copies everything from the descriptor `in`, from where it stands, to
// `out` (its writes through writeFully()) and forces it to the disk (a data
// sync through FileIo). False on an error, with errno set; part of the data
// may have been written then.
bool copyAndSync(int in, int out);

// fsyncs the directory holding `path` (through FileIo), so a rename, link,
// creation or removal in it is durable.
bool syncParentDirectory(const std::string& path);

}  // namespace qel_util

#endif  // QEL_UTIL_FILE_H_
