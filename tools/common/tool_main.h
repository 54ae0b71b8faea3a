// What every command-line tool does before and after its own work: -h and
// --help answered with the usage on stdout before the ORB starts, a command
// line read whole (and refused with the usage on stderr) before the first
// call, one line when the ORB refuses its options, and the ORB shut down at
// the end. The exit statuses below are the same for every tool; a tool adds
// its own from 3 up. Failures are told as one line "TOOL: why" on stderr.
#ifndef QEL_TOOLS_TOOL_MAIN_H_
#define QEL_TOOLS_TOOL_MAIN_H_

#include <omniORB4/CORBA.h>

#include <functional>
#include <string>
#include <vector>

#include "qel_util/object_lookup.h"

namespace qel_tools {

enum ExitStatus { kDone = 0, kFailed = 1, kUsage = 2 };

// Runs a tool named `name` whose usage text is `usage`. `parse` gets the
// command line's words that are not ORB options and returns false to refuse
// them; `run` does the tool's work once the ORB is up and returns the exit
// status. Returns the exit status for main.
int runTool(const char* name, const char* usage, int argc, char** argv,
            const std::function<bool(const std::vector<std::string>& words)>& parse,
            const std::function<int()>& run);

// Reads `text` whole as a decimal number (as strtol reads it: white space
// and a sign may lead) within `low` to `high`. False, `*value` untouched,
// for anything else.
bool parseNumber(const std::string& text, long low, long high, long* value);

// Writes "TOOL: text" on stderr, TOOL being the name runTool was given.
void report(const std::string& text);

// Reports why a call on the object bound under `name`, or on an object it
// handed out, failed.
void reportCallFailure(const std::string& name, const CORBA::Exception& e);

// find_object for a tool: the object bound under `name`, narrowed to T, or
// nil once report() told why it can't be had.
template <class T>
typename T::_ptr_type findObject(const std::string& name, const char* kind) {
  std::string error;
  typename T::_ptr_type object = find_object<T>(name, kind, &error);
  if (CORBA::is_nil(object)) report(error);
  return object;
}

}  // namespace qel_tools

#endif  // QEL_TOOLS_TOOL_MAIN_H_
