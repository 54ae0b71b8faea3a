// Sends one request to the corbeld registered as "Corbeld" in the naming
// service.
//
//   corbeld_ctl [ORB options] add PATH...   queue files
//   corbeld_ctl [ORB options] loop FLAG     0: looping off, other: on
//   corbeld_ctl [ORB options] flush         empty the queue
//
// Exit status 0 on success, 1 for a bad command line, 2 when corbeld can't be
// reached.
#include <errno.h>

#include <cstdint>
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

// FLAG of "loop": a whole number that fits the request's 32-bit flag, so a
// large value can't wrap to 0 and turn looping off.
bool parseFlag(const char* text, CORBA::Long* flag) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *flag = static_cast<CORBA::Long>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, kOrbId, orbOptions());
  corba_helper_init(orb);
  // The command line is checked before corbeld is looked up.
  std::string command = argc >= 2 ? argv[1] : "";
  CORBA::Long flag = 0;
  bool valid = (command == "add" && argc >= 3) ||
               (command == "loop" && argc == 3 && parseFlag(argv[2], &flag)) ||
               (command == "flush" && argc == 2);
  if (!valid) {
    orb_shutdown(true);
    return usage();
  }
  int status = 0;
  try {
    ClientCore::Corbeld_var corbeld = lookup_object<ClientCore::Corbeld>("Corbeld");
    if (CORBA::is_nil(corbeld)) {
      std::fprintf(stderr, "corbeld_ctl: no Corbeld in the naming service\n");
      status = 2;
    } else if (command == "add") {
      for (int i = 2; i < argc; ++i) corbeld->addFile(argv[i]);
    } else if (command == "loop") {
      corbeld->setLooping(flag);
    } else {
      corbeld->flush();
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "corbeld_ctl: CORBA exception %s\n", e._name());
    status = 2;
  }
  orb_shutdown(true);
  return status;
}
