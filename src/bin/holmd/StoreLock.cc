#include "StoreLock.h"

namespace holmd {

std::mutex& storeLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace holmd
