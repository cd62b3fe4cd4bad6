// The upper layer, using the lower one as it may.
#pragma once

#include "low/Low.h"
