// Process-wide set-up shared by the client library's tests, and small
// helpers for them.
//
// Linking client_test_environment.cc into a test binary registers a
// GoogleTest environment that, before the first test, starts omniNames and
// omniEvents on free loopback ports (with "SystemEventChannel" bound), sets
// up the process ORB to reach them (corba_helper_init) and starts the
// interpreter with _datastore and _MiscCorba registered (their start-up
// texts run); after the last test it shuts the ORB down, finalises the
// interpreter and stops the services. Tests run on the main thread, which
// holds the GIL throughout.
#ifndef QEL_CLIENT_CLIENT_TEST_ENVIRONMENT_H_
#define QEL_CLIENT_CLIENT_TEST_ENVIRONMENT_H_

#include <string>
#include <vector>

namespace qel_test {

// `prefix` followed by a number new in this process: a naming-service name
// no other test uses.
std::string uniqueName(const std::string& prefix);
// The ORB options that point a daemon at this naming service.
std::vector<std::string> namingOrbArgs();
// Stops the naming service (lookups then raise a CORBA system exception) /
// starts it again with the bindings it had.
void stopNaming();
bool restartNaming();
// Creates a new event channel and binds it under `name`.
bool createChannel(const std::string& name);
// Destroys the event channel bound under `name` (the name stays bound).
bool destroyChannel(const std::string& name);
// Runs `code` as a module in a fresh namespace. Returns "" on success, else
// the error text (traceback, then "Type: message").
std::string runPython(const std::string& code);

}  // namespace qel_test

#endif  // QEL_CLIENT_CLIENT_TEST_ENVIRONMENT_H_
