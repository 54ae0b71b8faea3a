#include "test/support/child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "test/support/files.h"

namespace {

// The child runs in the folder it is given; a folder that can't be entered
// makes start() fail, like a program that can't be run.
TEST(ChildProcessTest, RunsInTheGivenFolder) {
  const std::string dir = qel_test::makeTempDir("child_process");
  ASSERT_FALSE(dir.empty());

  qel_test::ChildProcess child;
  ASSERT_TRUE(child.start({"/bin/sh", "-c", "pwd > here"}, "", {}, dir));
  int status = -1;
  ASSERT_TRUE(child.wait(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(qel_test::readFile(dir + "/here"), dir + "\n");

  qel_test::ChildProcess lost;
  EXPECT_FALSE(lost.start({"/bin/true"}, "", {}, dir + "/missing"));
  EXPECT_EQ(lost.pid(), -1);

  EXPECT_TRUE(qel_test::removeTree(dir));
}

}  // namespace
