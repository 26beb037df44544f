// Entry points of the module functions, one family per file (fingerprint_functions.cc, ...).
#pragma once

#include "python/py.h"

namespace qv::py {}  // namespace qv::py
