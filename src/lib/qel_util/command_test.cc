#include "qel_util/command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_util/command_queue.h"

namespace qel_util {
namespace {

class Counted : public RefCountBase {
 public:
  explicit Counted(int* deletions) : deletions_(deletions) {}
  ~Counted() override { ++*deletions_; }

 private:
  int* deletions_;
};

TEST(AutoRefCount, CountsCopiesAndDeletesOnce) {
  int deletions = 0;
  {
    AutoRefCount<Counted> empty;
    AutoRefCount<Counted> copyOfEmpty(empty);  // null: nothing to call
    EXPECT_FALSE(copyOfEmpty);
  }
  {
    AutoRefCount<Counted> only(new Counted(&deletions));
    EXPECT_EQ(1, only->refCount());
  }
  EXPECT_EQ(1, deletions);

  deletions = 0;
  {
    AutoRefCount<Counted> first(new Counted(&deletions));
    {
      AutoRefCount<Counted> second(first);
      EXPECT_EQ(2, first->refCount());
      AutoRefCount<Counted> third;
      third = second;
      third = third;  // self-assignment neither drops nor adds
      EXPECT_EQ(3, first->refCount());
    }
    EXPECT_EQ(0, deletions);
  }
  EXPECT_EQ(1, deletions);
}

class Recorder {
 public:
  void note(const std::string text) { seen.push_back(text); }
  void pair(int a, unsigned long b) { seen.push_back(std::to_string(a) + ":" + std::to_string(b)); }
  std::vector<std::string> seen;
};

TEST(CallbackCommand, CopiesArgumentsWhenMade) {
  Recorder recorder;
  CommandQueue queue;
  std::string text = "before";
  {
    AutoRefCount<Command> cmd(
        new CallbackCommand1<Recorder, const std::string>(&recorder, &Recorder::note, text));
    queue.enqueue(cmd);
  }  // the creator's reference is gone before the command runs
  text = "after";
  AutoRefCount<Command> second(new CallbackCommand2<Recorder, int, unsigned long>(
      &recorder, &Recorder::pair, -1, 4294967295ul));
  queue.enqueue(second);
  EXPECT_EQ(2, second->refCount());
  EXPECT_EQ(2u, queue.size());

  queue.executeAll();
  EXPECT_EQ((std::vector<std::string>{"before", "-1:4294967295"}), recorder.seen);
  EXPECT_EQ(1, second->refCount());  // the queue released its reference after running it
  EXPECT_EQ(0u, queue.size());
}

class Throwing : public Command {
 public:
  void execute() override { throw std::runtime_error("boom"); }
};

TEST(CommandQueue, ACommandThatThrowsDoesNotStopTheOthers) {
  Recorder recorder;
  CommandQueue queue;
  queue.enqueue(AutoRefCount<Command>(new Throwing));
  queue.enqueue(AutoRefCount<Command>(
      new CallbackCommand1<Recorder, const std::string>(&recorder, &Recorder::note, "ran")));
  queue.waitAndExecute(1000);
  EXPECT_EQ(std::vector<std::string>{"ran"}, recorder.seen);
}

}  // namespace
}  // namespace qel_util
