#include "qel_util/exception.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qel_util {
namespace {

// Stands in for a program's own Exception subclass (like a dropped message).
class ProgramException : public Exception {
 public:
  ProgramException(const std::string& file, unsigned line, const std::string& message)
      : Exception(file, line, message, "ProgramException") {}
};

template <class Caught, class Raised>
bool caughtAs(const Raised& raised) {
  try {
    throw raised;
  } catch (const Caught&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(Exception, HandlersTakeExactlyTheClassesBelowThem) {
  InitException init("a.cc", 1, "init");
  Bug bug("a.cc", 2, "bug");
  Panic panic("a.cc", 3, "panic");
  ProgramException program("a.cc", 4, "program");

  EXPECT_TRUE(caughtAs<BaseException>(init));
  EXPECT_TRUE(caughtAs<BaseException>(bug));
  EXPECT_TRUE(caughtAs<BaseException>(panic));
  EXPECT_TRUE(caughtAs<BaseException>(program));

  EXPECT_TRUE(caughtAs<Exception>(init));
  EXPECT_TRUE(caughtAs<Exception>(program));
  EXPECT_FALSE(caughtAs<Exception>(bug));
  EXPECT_FALSE(caughtAs<Exception>(panic));

  // A message that says "BUG:" is still what its class says.
  EXPECT_FALSE(caughtAs<Bug>(InitException("a.cc", 5, "BUG: DataStoreManager Already initialized")));
}

TEST(Exception, CopyKeepsTextsAfterTheOriginalIsGone) {
  auto original = std::make_unique<InitException>("/src/bin/ferrind/InputThread.cc", 42,
                                                  "listener " + std::string("udp-a") + " port " +
                                                      std::to_string(5000));
  InitException copy(*original);
  std::string where = original->where();
  original.reset();
  EXPECT_STREQ("listener udp-a port 5000", copy.what());
  EXPECT_EQ(where, copy.where());
  EXPECT_STREQ("InputThread.cc:42 (InitException)", copy.where());
  EXPECT_EQ("InitException", copy.type());
}

}  // namespace
}  // namespace qel_util
