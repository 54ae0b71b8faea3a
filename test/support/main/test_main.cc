// main() of every test binary.
//
// GoogleTest reports a failed global test environment by printing SKIPPED for
// every test, and CTest counts such output as a skip, not a failure. A
// listener ends the process with status 1 right after a failed set-up, before
// anything is printed as skipped, so the run fails visibly.
//
// A binary run whole (not one test at a time) reports a test that skipped
// itself through its exit status: with QEL_TEST_SKIP_STATUS=N in the
// environment, a run where no test failed and some skipped ends with N, which
// CTest is told to count as a skip. Failures still end with 1.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class FailedEnvironmentEndsTheRun : public ::testing::EmptyTestEventListener {
 public:
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& unit) override {
    if (!unit.ad_hoc_test_result().Failed()) return;
    fprintf(stderr, "the test environment could not be set up: failing every test\n");
    fflush(stdout);
    fflush(stderr);
    _exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedEnvironmentEndsTheRun);
  int status = RUN_ALL_TESTS();
  const char* skipStatus = getenv("QEL_TEST_SKIP_STATUS");
  if (status == 0 && skipStatus != nullptr && skipStatus[0] != '\0' &&
      ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return atoi(skipStatus);
  }
  return status;
}
