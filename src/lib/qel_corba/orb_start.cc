// Starting the process ORB from a command line: the ORB's options come off
// the command line, and a start that fails is reported in one line instead
// of an exception that nobody catches.
#include <omniORB4/CORBA.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qel_util/corba_helper.h"
#include "qel_util/object_lookup.h"

namespace {

// omniORB logs why ORB_init failed on a line of its own, just before it
// raises INITIALIZE; the reason follows this text.
const char kFailureMarker[] = "ORB_init failed: ";

std::mutex g_mutex;
// While init_orb runs: where the reason of a failed ORB_init goes.
std::string* g_failureReason = nullptr;
std::string g_namingAddress;

// omniORB's log while ORB_init runs: its lines go to stderr as they would
// without us, except the one that says why the start failed, which init_orb
// reports itself.
void captureOrbLog(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const char* reason = g_failureReason != nullptr ? std::strstr(line, kFailureMarker) : nullptr;
  if (reason == nullptr) {
    std::fputs(line, stderr);
    return;
  }
  *g_failureReason = reason + std::strlen(kFailureMarker);
}

// `text` on one line: trailing line ends dropped, other control bytes (from
// the command line, say) shown as '?'.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// "-ORB" followed by a name; a bare "-ORB" is left to the program.
bool isOrbOption(const char* word) { return std::strncmp(word, "-ORB", 4) == 0 && word[4] != '\0'; }

// -ORBhelp is the one ORB option without a value.
bool takesValue(const char* option) { return std::strcmp(option, "-ORBhelp") != 0; }

// The naming service's address as -ORBInitRef NameService=URI or
// -ORBDefaultInitRef PREFIX give it. As in the ORB, the last of each wins,
// and -ORBInitRef wins over -ORBDefaultInitRef.
std::string namingAddressOf(int argc, char** argv) {
  static const char kInitRef[] = "NameService=";
  std::string fromInitRef;
  std::string fromDefault;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!isOrbOption(argv[i])) continue;
    if (std::strcmp(argv[i], "-ORBInitRef") == 0 &&
        std::strncmp(argv[i + 1], kInitRef, sizeof kInitRef - 1) == 0) {
      fromInitRef = argv[i + 1] + sizeof kInitRef - 1;
    } else if (std::strcmp(argv[i], "-ORBDefaultInitRef") == 0) {
      fromDefault = std::string(argv[i + 1]) + "/NameService";
    }
    if (takesValue(argv[i])) ++i;
  }
  return fromInitRef.empty() ? fromDefault : fromInitRef;
}

}  // namespace

std::vector<std::string> non_orb_arguments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    if (!isOrbOption(argv[i])) {
      words.push_back(argv[i]);
    } else if (takesValue(argv[i])) {
      ++i;
    }
  }
  return words;
}

CORBA::ORB_ptr init_orb(int& argc, char** argv, std::string* error) {
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_namingAddress = namingAddressOf(argc, argv);
    g_failureReason = &reason;
  }
  CORBA::ORB_var orb;
  std::string raised;
  omniORB::setLogFunction(&captureOrbLog);
  try {
    orb = CORBA::ORB_init(argc, argv, kOrbId, orbOptions());
  } catch (const CORBA::SystemException& e) {
    raised = system_exception_text(e);
  } catch (const CORBA::Exception& e) {
    raised = e._name();
  }
  omniORB::setLogFunction(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failureReason = nullptr;
  }
  if (CORBA::is_nil(orb)) {
    // Without its log line (-ORBtraceLevel 0) only the exception tells.
    *error = "cannot start the ORB: " + oneLine(reason.empty() ? raised : reason);
    return CORBA::ORB::_nil();
  }
  corba_helper_init(orb);
  return orb._retn();
}

std::string naming_service_address() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_namingAddress;
}
