// A test binary whose outcome the environment chooses, for the test of how
// test binaries report their results (skip_status_test.cc): PROBE_FIRST and
// PROBE_SECOND say "pass" (also when unset or empty), "skip" or "fail" for its
// two tests; PROBE_SETUP=fail fails the global set-up.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

void act(const char* variable) {
  const char* what = getenv(variable);
  if (what == nullptr || what[0] == '\0' || strcmp(what, "pass") == 0) return;
  if (strcmp(what, "skip") == 0) GTEST_SKIP() << "asked to skip";
  ADD_FAILURE() << "asked to fail";
}

TEST(Probe, First) { act("PROBE_FIRST"); }
TEST(Probe, Second) { act("PROBE_SECOND"); }

class ProbeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* what = getenv("PROBE_SETUP");
    if (what != nullptr && strcmp(what, "fail") == 0) ADD_FAILURE() << "set-up failed";
  }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProbeEnvironment);

}  // namespace
