#include "test/support/file_size_limit.h"

namespace qel_test {

FileSizeLimit::FileSizeLimit(size_t bytes) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &oldAction_);
  if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
  struct rlimit limit = old_;
  limit.rlim_cur = bytes;
  ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (ok_) setrlimit(RLIMIT_FSIZE, &old_);
  sigaction(SIGXFSZ, &oldAction_, nullptr);
}

}  // namespace qel_test
