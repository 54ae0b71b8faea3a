// Prints the monitored values that a daemon serves through its monitor
// target, bound in the naming service under the daemon's application name.
//
//   qel_monitor [ORB options] <appname>          every value, "name=value" a line
//   qel_monitor [ORB options] <appname> <value>  that value's text alone
//
// The naming service comes from the ORB options, for example
//   -ORBInitRef NameService=corbaloc::127.0.0.1:2809/NameService
// Exit status: 0 done, 1 the target is not reachable (or not bound), 2 bad
// command line, 3 the target has no such value.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "QEL_Monitor/QelMonitor.hh"
#include "tools/common/tool_main.h"

namespace {

using qel_tools::kDone;
using qel_tools::kFailed;
const int kNoValue = 3;  // the target has no value of that name

const char kUsageText[] = "usage: qel_monitor [ORB options] <appname> [value]\n";

// One or two words, none an option: a word starting with "-" (an option
// this tool does not have) makes a bad command line, not a name.
bool parse(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > 2) return false;
  return std::none_of(words.begin(), words.end(),
                      [](const std::string& word) { return word[0] == '-'; });
}

int query(const std::vector<std::string>& words) {
  const std::string& app = words[0];
  QEL_Monitor::MonitorTarget_var target =
      qel_tools::findObject<QEL_Monitor::MonitorTarget>(app, "a monitor target");
  if (CORBA::is_nil(target)) return kFailed;
  try {
    if (words.size() == 2) {
      CORBA::String_var value;
      if (!target->getValue(words[1].c_str(), value.out())) {
        qel_tools::report("'" + app + "' has no value '" + words[1] + "'");
        return kNoValue;
      }
      std::printf("%s\n", value.in());
      return kDone;
    }
    QEL_Monitor::NamedValueList_var all = target->getAll();
    for (CORBA::ULong i = 0; i < all->length(); ++i) {
      std::printf("%s=%s\n", all[i].name.in(), all[i].value.in());
    }
    return kDone;
  } catch (const CORBA::Exception& e) {
    qel_tools::reportCallFailure(app, e);
    return kFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  return qel_tools::runTool(
      "qel_monitor", kUsageText, argc, argv,
      [&](const std::vector<std::string>& given) {
        words = given;
        return parse(words);
      },
      [&] { return query(words); });
}
