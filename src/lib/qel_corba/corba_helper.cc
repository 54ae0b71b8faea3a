#include "qel_util/corba_helper.h"

const char* const kOrbId = "omniORB4";
