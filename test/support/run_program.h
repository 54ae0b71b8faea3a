// Runs a program to its end and collects what it wrote to standard output.
//
//   std::string out;
//   ASSERT_EQ(qel_test::runProgram({"/usr/bin/tiffinfo", path}, &out), 0);
//
// argv[0] is searched on PATH when it has no slash. The program's standard
// error goes to this process's. Safe to call from any thread; blocks until
// the program ends.
#ifndef QEL_TEST_SUPPORT_RUN_PROGRAM_H_
#define QEL_TEST_SUPPORT_RUN_PROGRAM_H_

#include <string>
#include <vector>

namespace qel_test {

// The program's exit status, or -1 when it could not be started or was
// ended by a signal (127 when the exec failed). Its standard output goes to
// `out` when that is not null.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_RUN_PROGRAM_H_
