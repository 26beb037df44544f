// Kept while the exact store still names the old place; byte order lives in base/.
#pragma once

#include "base/byte_order.h"
