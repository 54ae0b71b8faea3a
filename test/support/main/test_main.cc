// main() of every test binary.
//
// GoogleTest reports a failed global test environment by printing SKIPPED for
// every test, and CTest counts such output as a skip, not a failure. A
// listener ends the process with status 1 right after a failed set-up, before
// anything is printed as skipped, so the run fails visibly.
#include <stdio.h>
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
  return RUN_ALL_TESTS();
}
