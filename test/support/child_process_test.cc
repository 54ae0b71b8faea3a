#include "test/support/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace {

// The child runs in the folder it is given; a folder that can't be entered
// makes start() fail, like a program that can't be run.
TEST(ChildProcessTest, RunsInTheGivenFolder) {
  char pattern[] = "/tmp/child_process.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;

  qel_test::ChildProcess child;
  ASSERT_TRUE(child.start({"/bin/sh", "-c", "pwd > here"}, "", {}, dir));
  int status = -1;
  ASSERT_TRUE(child.wait(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(dir + "/here");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), dir + "\n");

  qel_test::ChildProcess lost;
  EXPECT_FALSE(lost.start({"/bin/true"}, "", {}, dir + "/missing"));
  EXPECT_EQ(lost.pid(), -1);

  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
