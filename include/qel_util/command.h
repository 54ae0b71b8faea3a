// Units of work handed between threads.
//
// A Command is reference counted; a CommandQueue keeps its own reference until
// the command has run. CallbackCommand to CallbackCommand5 bind a target
// object, one of its member functions and copies of up to five arguments,
// taken when the command is made. The target is not counted: it must outlive
// the command, and the bound member runs only on the thread owning the queue.
//
// The pattern every binder follows:
//
//   qel_util::AutoRefCount<qel_util::Command> cmd(
//       new qel_util::CallbackCommand2<InputThread, int, unsigned long>(
//           this, &InputThread::handleAbortMsg, receiverId, msgId));
//   enqueueCommand_(cmd);
#ifndef QEL_UTIL_COMMAND_H_
#define QEL_UTIL_COMMAND_H_

#include <tuple>
#include <type_traits>
#include <utility>

#include "qel_util/ref_count.h"

namespace qel_util {

class Command : public virtual RefCountBase {
 public:
  virtual void execute() = 0;
};

// Calls target->member(args...) with copies stored at construction.
template <class T, class... A>
class BoundCallCommand : public Command {
 public:
  typedef void (T::*Member)(A...);

  BoundCallCommand(T* target, Member member, const std::decay_t<A>&... args)
      : target_(target), member_(member), args_(args...) {}

  void execute() override {
    std::apply([this](auto&... a) { (target_->*member_)(a...); }, args_);
  }

 private:
  T* target_;
  Member member_;
  std::tuple<std::decay_t<A>...> args_;
};

template <class T>
class CallbackCommand : public BoundCallCommand<T> {
 public:
  using BoundCallCommand<T>::BoundCallCommand;
};
template <class T, class A1>
class CallbackCommand1 : public BoundCallCommand<T, A1> {
 public:
  using BoundCallCommand<T, A1>::BoundCallCommand;
};
template <class T, class A1, class A2>
class CallbackCommand2 : public BoundCallCommand<T, A1, A2> {
 public:
  using BoundCallCommand<T, A1, A2>::BoundCallCommand;
};
template <class T, class A1, class A2, class A3>
class CallbackCommand3 : public BoundCallCommand<T, A1, A2, A3> {
 public:
  using BoundCallCommand<T, A1, A2, A3>::BoundCallCommand;
};
template <class T, class A1, class A2, class A3, class A4>
class CallbackCommand4 : public BoundCallCommand<T, A1, A2, A3, A4> {
 public:
  using BoundCallCommand<T, A1, A2, A3, A4>::BoundCallCommand;
};
template <class T, class A1, class A2, class A3, class A4, class A5>
class CallbackCommand5 : public BoundCallCommand<T, A1, A2, A3, A4, A5> {
 public:
  using BoundCallCommand<T, A1, A2, A3, A4, A5>::BoundCallCommand;
};

}  // namespace qel_util

#endif  // QEL_UTIL_COMMAND_H_
