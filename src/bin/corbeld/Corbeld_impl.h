// The servant of ClientCore::Corbeld: turns each request into an action of
// the spooler thread and returns at once.
//
// addFile and flush queue commands for the spooler; setLooping writes its
// looping flag. Nothing is reported back: the operations can't fail here.
//
// One servant per process. init() and uninit() run on the control thread;
// requests arrive on the ORB's threads. The servant is reference counted by
// the ORB: uninit() deactivates it and drops the creator's reference, and the
// ORB frees it once requests still running on it have returned.
#ifndef CORBELD_CORBELD_IMPL_H_
#define CORBELD_CORBELD_IMPL_H_

#include "ClientCore/Corbeld.hh"

class Corbeld_impl : public virtual POA_ClientCore::Corbeld {
 public:
  // Creates the servant, activates it in the root POA, activates the POA
  // manager and registers the servant under "Corbeld" in the naming service.
  // Raises qel_util::Bug "Already initialized" when a servant exists, and
  // qel_util::InitException "Failed to register with nameservice" when the
  // registration fails (the servant is taken down again first). CORBA system
  // exceptions of the ORB pass on, also after taking the servant down.
  static void init();
  // Deactivates the servant and drops it. Raises qel_util::Bug "uninit() w/no
  // instance!" when there is none; anything else is absorbed, so it may run
  // as a cleanup after the ORB has gone.
  static void uninit();
  // The servant; qel_util::Bug "instance() called -- none exists" when none.
  static Corbeld_impl* instance();

  ~Corbeld_impl() override;

  void addFile(const char* path) override;
  void setLooping(CORBA::Long flag) override;
  void flush() override;

 private:
  Corbeld_impl() = default;
};

#endif  // CORBELD_CORBELD_IMPL_H_
