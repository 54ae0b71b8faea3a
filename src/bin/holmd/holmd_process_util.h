// Test helpers for real processes: waiting for a child's exit, the shared
// CORBA services, and polling with a bound.
#ifndef HOLMD_PROCESS_UTIL_H_
#define HOLMD_PROCESS_UTIL_H_

#include <functional>
#include <string>
#include <vector>

#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/run_program.h"

namespace holmd_test {

// Polls `ready` every 10 ms for at most `timeoutMs`.
bool waitFor(const std::function<bool()>& ready, int timeoutMs = 20000);

// Waits at most `timeoutMs` for `child` to end. Returns its wait status, or
// -1 on time-out (the child is then still running).
int exitStatus(qel_test::ChildProcess& child, int timeoutMs = 20000);

// The naming service (and event service) of this test process: started at
// the first call, stopped at exit.
qel_test::CorbaServices& sharedServices();
// "NameService=corbaloc::127.0.0.1:PORT/NameService", for -ORBInitRef.
std::string nameServiceInitRef();
// Creates the process ORB once, pointed at sharedServices().
void initOrbOnce();

// Runs a program to its end; returns its exit status (or -1) and its stdout.
using qel_test::runProgram;

}  // namespace holmd_test

#endif  // HOLMD_PROCESS_UTIL_H_
