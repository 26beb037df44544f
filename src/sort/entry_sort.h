// The in-place sorts of the exact store's 16-byte buffer entries into (key, row) order: the integer sort
// (integer_sort.h, with the in-cache sort of in_cache_sort.h for short ranges) and the byte-string sort
// (byte_sort.h). Their tuned sizes are in sort_tuning.h.
#pragma once

#include "sort/byte_sort.h"
#include "sort/in_cache_sort.h"
#include "sort/integer_sort.h"
#include "sort/sort_tuning.h"
