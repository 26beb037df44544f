#include "hashtable/open_table.h"

namespace qv {
namespace {

// Relaxed: a count for tests, read after the tables it counts have reported; the partitioned checks' workers
// report into it too.
std::atomic<uint64_t> g_table_probes{0};

}  // namespace

uint64_t table_probes() { return g_table_probes.load(std::memory_order_relaxed); }

void add_table_probes(uint64_t probes) noexcept { g_table_probes.fetch_add(probes, std::memory_order_relaxed); }

}  // namespace qv
