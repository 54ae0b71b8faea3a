#include "tools/common/tool_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qel_util/corba_helper.h"

namespace qel_tools {

namespace {

const char* g_name = "";  // the running tool's, for report

}  // namespace

int runTool(const char* name, const char* usage, int argc, char** argv,
            const std::function<bool(const std::vector<std::string>& words)>& parse,
            const std::function<int()>& run) {
  g_name = name;
  const std::vector<std::string> words = non_orb_arguments(argc, argv);
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    std::fputs(usage, stdout);
    return kDone;
  }
  if (!parse(words)) {
    std::fputs(usage, stderr);
    return kUsage;
  }
  std::string error;
  CORBA::ORB_var orb = init_orb(argc, argv, &error);
  if (CORBA::is_nil(orb)) {
    report(error);
    return kUsage;
  }
  int status = run();
  orb_shutdown(true);
  return status;
}

bool parseNumber(const std::string& text, long low, long high, long* value) {
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < low || parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

void report(const std::string& text) { std::fprintf(stderr, "%s: %s\n", g_name, text.c_str()); }

void reportCallFailure(const std::string& name, const CORBA::Exception& e) {
  if (const CORBA::SystemException* system = CORBA::SystemException::_downcast(&e)) {
    report(call_failure(name, *system));
  } else {
    report("\"" + name + "\": CORBA exception " + e._name());
  }
}

}  // namespace qel_tools
