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

// A text in one of omniORB's log lines that says why a start-up step failed.
struct FailureMarker {
  const char* text;
  bool keepText;  // the reason starts with the marker, else right after it
};

// omniORB logs why ORB_init failed on a line of its own, just before it
// raises INITIALIZE.
const FailureMarker kInitMarkers[] = {{"ORB_init failed: ", false}};
// Opening the endpoints: a transport may first say what it could not do
// ("Failed to bind to address 127.0.0.1 port 5000. Address in use?"), then
// the object adapter names the endpoint ("Error: Unable to create an
// endpoint of this description: garbage"). The first is the reason.
const FailureMarker kEndpointMarkers[] = {{"Failed to ", true},
                                          {"Unable to create an endpoint", true}};

// What the log function does while a start-up step runs.
struct Capture {
  const FailureMarker* markers;
  size_t markerCount;
  std::string reason;             // from the first line held
  std::vector<std::string> held;  // the whole lines that held a marker
};

std::mutex g_mutex;
Capture* g_capture = nullptr;  // while a step runs, else null
std::string g_namingAddress;

// The reason that `line` gives by one of `capture`'s markers, or null.
const char* reasonIn(const Capture& capture, const char* line) {
  for (size_t i = 0; i < capture.markerCount; ++i) {
    const FailureMarker& marker = capture.markers[i];
    const char* at = std::strstr(line, marker.text);
    if (at != nullptr) return marker.keepText ? at : at + std::strlen(marker.text);
  }
  return nullptr;
}

// omniORB's log: its lines go to stderr as they would without us, except
// those that say why the step in progress failed, which its caller reports
// itself in one line.
void captureOrbLog(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const char* reason = g_capture != nullptr ? reasonIn(*g_capture, line) : nullptr;
  if (reason == nullptr) {
    std::fputs(line, stderr);
    return;
  }
  if (g_capture->held.empty()) g_capture->reason = reason;
  g_capture->held.push_back(line);
}

// Takes omniORB's failure lines of one start-up step while it lives.
class LogCapture {
 public:
  template <size_t N>
  explicit LogCapture(const FailureMarker (&markers)[N]) {
    capture_.markers = markers;
    capture_.markerCount = N;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_capture = &capture_;
    }
    omniORB::setLogFunction(&captureOrbLog);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { stop(); }

  // Gives omniORB its own log back. Returns the first reason caught, or "".
  std::string stop() {
    omniORB::setLogFunction(nullptr);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_capture = nullptr;
    return capture_.reason;
  }
  // The step succeeded after all: the lines held back go to stderr.
  void releaseHeld() {
    stop();
    for (const std::string& line : capture_.held) std::fputs(line.c_str(), stderr);
  }

 private:
  Capture capture_;
};

// What a start-up step raised: a system exception with its minor code.
std::string raisedText(const CORBA::Exception& e) {
  const CORBA::SystemException* system = CORBA::SystemException::_downcast(&e);
  return system != nullptr ? system_exception_text(*system) : e._name();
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

// The one line of a start that failed: omniORB's reason, else (without its
// log line, -ORBtraceLevel 0) the exception it raised.
std::string startFailure(const std::string& reason, const std::string& raised) {
  return "cannot start the ORB: " + oneLine(reason.empty() ? raised : reason);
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
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_namingAddress = namingAddressOf(argc, argv);
  }
  LogCapture capture(kInitMarkers);
  CORBA::ORB_var orb;
  std::string raised;
  try {
    orb = CORBA::ORB_init(argc, argv, kOrbId, orbOptions());
  } catch (const CORBA::Exception& e) {
    raised = raisedText(e);
  }
  const std::string reason = capture.stop();
  if (CORBA::is_nil(orb)) {
    *error = startFailure(reason, raised);
    return CORBA::ORB::_nil();
  }
  corba_helper_init(orb);
  return orb._retn();
}

bool open_orb_endpoints(std::string* error) {
  CORBA::ORB_var orb = get_orb();
  if (CORBA::is_nil(orb)) {
    *error = "cannot start the ORB: it was not created";
    return false;
  }
  LogCapture capture(kEndpointMarkers);
  try {
    // The root POA's creation opens the endpoints.
    CORBA::Object_var poa = orb->resolve_initial_references("RootPOA");
    capture.releaseHeld();
    return true;
  } catch (const CORBA::Exception& e) {
    *error = startFailure(capture.stop(), raisedText(e));
    return false;
  }
}

std::string naming_service_address() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_namingAddress;
}
