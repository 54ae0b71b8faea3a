// Sends one request to the corbeld registered as "Corbeld" in the naming
// service.
//
//   corbeld_ctl [ORB options] add PATH...   queue files
//   corbeld_ctl [ORB options] loop FLAG     0: looping off, other: on
//   corbeld_ctl [ORB options] flush         empty the queue
//
// Exit status 0 on success, 1 for a bad command line, 2 when corbeld can't be
// reached.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ClientCore/Corbeld.hh"
#include "qel_util/corba_helper.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: corbeld_ctl [ORB options] add PATH... | loop FLAG | flush\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, kOrbId);
  corba_helper_init(orb);
  if (argc < 2) return usage();
  std::string command = argv[1];
  int status = 0;
  try {
    ClientCore::Corbeld_var corbeld = lookup_object<ClientCore::Corbeld>("Corbeld");
    if (CORBA::is_nil(corbeld)) {
      std::fprintf(stderr, "corbeld_ctl: no Corbeld in the naming service\n");
      status = 2;
    } else if (command == "add" && argc >= 3) {
      for (int i = 2; i < argc; ++i) corbeld->addFile(argv[i]);
    } else if (command == "loop" && argc == 3) {
      corbeld->setLooping(static_cast<CORBA::Long>(std::strtol(argv[2], nullptr, 10)));
    } else if (command == "flush" && argc == 2) {
      corbeld->flush();
    } else {
      status = usage();
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "corbeld_ctl: CORBA exception %s\n", e._name());
    status = 2;
  }
  orb_shutdown(true);
  return status;
}
