#include "src/bin/ferrind/InputThread.h"
