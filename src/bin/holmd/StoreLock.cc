#include "StoreLock.h"

namespace holmd {

StoreLock& storeLock() {
  static StoreLock* lock = new StoreLock();
  return *lock;
}

}  // namespace holmd
