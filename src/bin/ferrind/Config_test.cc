#include "src/bin/ferrind/Config.h"
