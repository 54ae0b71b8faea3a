// Prints the monitored values that a daemon serves through its monitor
// target, bound in the naming service under the daemon's application name.
//
//   qel_monitor [ORB options] <appname>          every value, "name=value" a line
//   qel_monitor [ORB options] <appname> <value>  that value's text alone
//
// The naming service comes from the ORB options, for example
//   -ORBInitRef NameService=corbaloc::127.0.0.1:2809/NameService
// Exit status: 0 done, 1 no such value, 2 usage or the target is unreachable.
#include <cstdio>
#include <string>

#include "QEL_Monitor/QelMonitor.hh"
#include "qel_util/corba_helper.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qel_monitor [ORB options] <appname> [value]\n");
  return 2;
}

int query(int argc, char** argv) {
  QEL_Monitor::MonitorTarget_var target = lookup_object<QEL_Monitor::MonitorTarget>(argv[1]);
  if (CORBA::is_nil(target)) {
    std::fprintf(stderr, "qel_monitor: no monitor target named '%s'\n", argv[1]);
    return 2;
  }
  if (argc == 3) {
    CORBA::String_var value;
    if (!target->getValue(argv[2], value.out())) {
      std::fprintf(stderr, "qel_monitor: '%s' has no value '%s'\n", argv[1], argv[2]);
      return 1;
    }
    std::printf("%s\n", value.in());
    return 0;
  }
  QEL_Monitor::NamedValueList_var all = target->getAll();
  for (CORBA::ULong i = 0; i < all->length(); ++i) {
    std::printf("%s=%s\n", all[i].name.in(), all[i].value.in());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 2;
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, kOrbId, orbOptions());
    corba_helper_init(orb);
    if (argc == 2 || argc == 3) {
      status = query(argc, argv);
    } else {
      status = usage();
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "qel_monitor: CORBA %s\n", e._name());
    status = 2;
  }
  orb_shutdown(true);
  return status;
}
