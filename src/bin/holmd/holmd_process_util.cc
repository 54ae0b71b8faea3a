#include "holmd_process_util.h"

#include <gtest/gtest.h>

#include "test/support/wait_for.h"

namespace holmd_test {

bool waitFor(const std::function<bool()>& ready, int timeoutMs) {
  return qel_test::waitFor(ready, timeoutMs, 10);
}

int exitStatus(qel_test::ChildProcess& child, int timeoutMs) {
  int status = -1;
  return child.wait(timeoutMs, &status) ? status : -1;
}

qel_test::CorbaServices& sharedServices() {
  static qel_test::CorbaServices services;
  static bool started = false;
  if (!started) {
    started = true;
    if (!services.start()) ADD_FAILURE() << "CORBA services: " << services.error();
  }
  return services;
}

std::string nameServiceInitRef() { return "NameService=" + sharedServices().nameServiceUri(); }

void initOrbOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  CORBA::ORB_var orb = qel_test::initTestOrb(sharedServices().orbArgs());
}

}  // namespace holmd_test
