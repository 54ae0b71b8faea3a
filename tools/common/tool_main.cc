#include "tools/common/tool_main.h"

#include <cstdio>

#include "qel_util/corba_helper.h"

namespace qel_tools {

int runTool(const char* name, const char* usage, int argc, char** argv,
            const std::function<bool(const std::vector<std::string>& words)>& parse,
            const std::function<int()>& run) {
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
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return kUsage;
  }
  int status = run();
  orb_shutdown(true);
  return status;
}

}  // namespace qel_tools
