// The native char code set of the ORB options every program uses: strings
// with a NUL inside are refused.
#include <omniORB4/CORBA.h>
#include <omniORB4/codeSets.h>

#include <string>

#include <gtest/gtest.h>

#include "qel_util/corba_helper.h"

namespace {

using omni::CONV_FRAME;
using omni::omniCodeSet;

std::string option(const char* name) {
  for (OrbOption* o = orbOptions(); (*o)[0] != nullptr; ++o) {
    if (std::string((*o)[0]) == name) return (*o)[1];
  }
  return "<absent>";
}

// Unmarshals `text` sent as a CORBA string (length, bytes, NUL) in the code
// set `tcsId` into the options' native code set. The string read, or the
// name of the exception raised.
std::string unmarshal(const std::string& text, CONV_FRAME::CodeSetId tcsId) {
  omniCodeSet::NCS_C* ncs = omniCodeSet::getNCS_C(option("nativeCharCodeSet").c_str());
  GIOP::Version giop12 = {1, 2};
  omniCodeSet::TCS_C* tcs = omniCodeSet::getTCS_C(tcsId, giop12);
  if (ncs == nullptr || tcs == nullptr) return "<no code set>";
  cdrMemoryStream stream;
  CORBA::ULong length = static_cast<CORBA::ULong>(text.size() + 1);
  length >>= stream;
  stream.put_octet_array(reinterpret_cast<const CORBA::Octet*>(text.c_str()),
                         static_cast<int>(length));
  stream.rewindInputPtr();
  char* s = nullptr;
  try {
    ncs->unmarshalString(stream, tcs, 0, s);
  } catch (const CORBA::SystemException& e) {
    return e._name();
  }
  std::string result(s);
  CORBA::string_free(s);
  return result;
}

// Whatever code set the peer transmits in, a string with a NUL before its
// end is refused, and other strings pass unchanged.
TEST(OrbOptionsTest, StringsWithANulInsideAreRefusedInEveryTransmissionCodeSet) {
  for (CONV_FRAME::CodeSetId tcs : {omniCodeSet::ID_8859_1, omniCodeSet::ID_UTF_8}) {
    SCOPED_TRACE(tcs);
    EXPECT_EQ(unmarshal("plain text", tcs), "plain text");
    EXPECT_EQ(unmarshal("", tcs), "");
    EXPECT_EQ(unmarshal(std::string("zz\0yy", 5), tcs), "BAD_PARAM");
    EXPECT_EQ(unmarshal(std::string("zz\0", 3), tcs), "BAD_PARAM");
  }
}

}  // namespace
