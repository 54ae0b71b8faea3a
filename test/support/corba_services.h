// The CORBA services a test needs, started by the test itself.
//
//   qel_test::CorbaServices services;          // in a fixture's SetUp
//   ASSERT_TRUE(services.start()) << services.error();
//   CORBA::ORB_var orb = qel_test::initTestOrb(services.orbArgs());
//   ... register_object / lookup_object / get_push_consumer ...
//   qel_test::shutdownTestOrb();               // in TearDown
//
// start() runs omniNames and omniEvents on free 127.0.0.1 ports with their
// data in a fresh temporary folder, and creates the event channel
// "SystemEventChannel", bound under that name in the naming service. The
// services are stopped by pid when the object is destroyed (also when the
// test fails; they die with the test process too). To run a daemon against
// them, put orbArgs() on its command line.
#ifndef QEL_TEST_SUPPORT_CORBA_SERVICES_H_
#define QEL_TEST_SUPPORT_CORBA_SERVICES_H_

#include <omniORB4/CORBA.h>

#include <string>
#include <vector>

#include "test/support/child_process.h"
#include "test/support/files.h"
#include "test/support/ports.h"

namespace qel_test {

class CorbaServices {
 public:
  static constexpr const char* kChannel = "SystemEventChannel";

  CorbaServices() = default;
  CorbaServices(const CorbaServices&) = delete;
  CorbaServices& operator=(const CorbaServices&) = delete;
  ~CorbaServices();

  // Starts both services and creates the channel. False, with the reason in
  // error(), when any step failed (what was started is stopped again).
  bool start();
  // Stops both services and removes the folder. Also run by the destructor.
  void stop();

  // Creates one more event channel with eventc, bound under `name` in the
  // naming service. False when eventc failed.
  bool createChannel(const std::string& name);

  // Stops omniNames (its bindings stay on disk) / starts it again on the same
  // port and data, so earlier bindings are back.
  void stopNaming();
  bool restartNaming();

  // "-ORBInitRef" "NameService=corbaloc::127.0.0.1:PORT/NameService".
  std::vector<std::string> orbArgs() const;
  // A program's command line: `argv` (the program and any leading words),
  // then orbArgs() and a loopback endpoint, then `rest`.
  std::vector<std::string> withOrb(std::vector<std::string> argv,
                                   const std::vector<std::string>& rest) const;
  std::string nameServiceUri() const;
  int namingPort() const { return namingPort_; }
  // omniNames' pid (for a test that stalls it), -1 when it does not run.
  pid_t namingPid() const { return naming_.pid(); }
  int eventsPort() const { return eventsPort_; }
  // The temporary folder; tests may put their own files in it.
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  bool startNaming_(bool firstTime);
  // Starts omniNames once on namingPort_; true once it answers.
  bool startNamingOnce_(bool firstTime);
  // True once the naming service answers a call.
  bool namingAnswers_();
  bool startEvents_();
  bool createChannelOnce_(const std::string& name);

  bool fail_(const std::string& message);

  std::string dir_;
  std::string error_;
  int namingPort_ = 0;
  int eventsPort_ = 0;
  ChildProcess naming_;
  ChildProcess events_;
};

// Creates the process ORB (kOrbId) with `orbArgs`, a loopback endpoint on a
// free port and a generous call time-out, hands it to corba_helper_init and
// returns a new reference. An ORB left from an earlier call is destroyed
// first. The root POA's manager is not activated.
CORBA::ORB_ptr initTestOrb(const std::vector<std::string>& orbArgs);
// orb_shutdown(true) of the process ORB; safe when there is none.
void shutdownTestOrb();

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_CORBA_SERVICES_H_
