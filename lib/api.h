// The exported interface (api.cpp): start-up, clean-up, last error and the
// started check in front of every socket call. Its state is the ground's.
#pragma once
#include "ground.h"
