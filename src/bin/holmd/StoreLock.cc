#include "StoreLock.h"

namespace holmd {

std::recursive_mutex& storeLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace holmd
