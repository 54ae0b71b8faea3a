// The options every program hands to ORB_init: a message size limit that
// holds large data store values, and a native char code set that refuses
// strings with a NUL byte before their end.
#include <omniORB4/CORBA.h>
#include <omniORB4/codeSets.h>

#include <cstring>
#include <string>

#include "qel_util/corba_helper.h"

namespace {

using omni::omniCodeSet;

// Our servants take strings as NUL-terminated char*, so a string that holds
// a NUL before its declared end would reach them cut short: a data store key
// "zz\0yy" would be stored as "zz". This code set is ISO-8859-1, the ORB's
// default, with the same id and tables (so nothing changes on the wire); it
// only refuses such strings while they are unmarshalled, with BAD_PARAM,
// before any servant sees the call.
class NulRefusingCodeSet : public omniCodeSet::NCS_C_8bit {
 public:
  static constexpr const char* kName = "ISO-8859-1-without-NUL";

  explicit NulRefusingCodeSet(const omniCodeSet::NCS_C_8bit& base)
      : NCS_C_8bit(base.id(), kName, base.toU(), base.fromU()) {}

  CORBA::ULong unmarshalString(cdrStream& stream, omniCodeSet::TCS_C* tcs, CORBA::ULong bound,
                               char*& s) override {
    CORBA::ULong length = NCS_C_8bit::unmarshalString(stream, tcs, bound, s);
    if (std::memchr(s, '\0', length) != nullptr) {
      CORBA::string_free(s);
      s = nullptr;
      throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    }
    return length;
  }
};

// Registers the code set with omniORB once per process (ORB_init looks it up
// by name); it lives until exit.
const char* nulRefusingCodeSetName() {
  static const char* name = [] {
    omniCodeSet::NCS_C* base = omniCodeSet::getNCS_C(omniCodeSet::ID_8859_1);
    omniCodeSet::registerNCS_C(
        new NulRefusingCodeSet(*static_cast<omniCodeSet::NCS_C_8bit*>(base)));
    return NulRefusingCodeSet::kName;
  }();
  return name;
}

}  // namespace

const unsigned long kMaxOrbMessageBytes = 256ul * 1024 * 1024;

OrbOption* orbOptions() {
  static const std::string maxMessage = std::to_string(kMaxOrbMessageBytes);
  static OrbOption options[] = {
      {"giopMaxMsgSize", maxMessage.c_str()},
      {"nativeCharCodeSet", nulRefusingCodeSetName()},
      {nullptr, nullptr},
  };
  return options;
}
