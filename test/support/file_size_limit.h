// Lowers this process's file size limit (RLIMIT_FSIZE) for the life of the
// object, so that writes past `bytes` fail with EFBIG instead of killing the
// process: SIGXFSZ is ignored meanwhile. The destructor restores the old
// limit and the old SIGXFSZ action. Not thread-safe: the limit and the
// signal action belong to the whole process.
#ifndef QEL_TEST_SUPPORT_FILE_SIZE_LIMIT_H_
#define QEL_TEST_SUPPORT_FILE_SIZE_LIMIT_H_

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace qel_test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False when the limit could not be set (the writes would then succeed).
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ = {};
  struct sigaction oldAction_ = {};
  bool ok_ = false;
};

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_FILE_SIZE_LIMIT_H_
