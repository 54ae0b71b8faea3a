// Test helpers: run the built tool or an oracle program and collect what it
// printed and logged.
#ifndef TESSICK_TEST_UTIL_TOOL_RUNNER_H_
#define TESSICK_TEST_UTIL_TOOL_RUNNER_H_

#include <map>
#include <string>
#include <vector>

#include "test/support/files.h"
#include "test/support/run_program.h"

namespace tessick_test {

struct RunResult {
  int status = -1;  // exit status as the parent sees it (0..255)
  std::string out;  // standard output
  std::string err;  // standard error
  std::vector<std::string> log;  // "severity: message", in order
  long maxRssKiB = 0;            // the program's peak resident memory

  bool logged(const std::string& severity, const std::string& message) const;
};

// Runs the tessick binary with `args` (after the program name) in
// directory `cwd`, with QEL_LOG_FILE pointing into `cwd`. `env` entries are
// set (an empty value sets the variable empty); names in `unset` are
// removed. `wrapper` (a full path and its arguments) runs the program;
// `program` is the binary to run (a copy of the built one, say).
RunResult runTessick(const std::vector<std::string>& args, const std::string& cwd,
                     const std::map<std::string, std::string>& env = {},
                     const std::vector<std::string>& unset = {"QELPERSDIR"},
                     const std::vector<std::string>& wrapper = {},
                     const std::string& program = TESSICK_BINARY);

// Runs `argv` and returns its exit status; its standard output goes to
// `out` when not null.
using qel_test::runProgram;

using qel_test::readFile;
bool fileExists(const std::string& path);

}  // namespace tessick_test

#endif  // TESSICK_TEST_UTIL_TOOL_RUNNER_H_
