// The exact store's sorts alone, over the value shapes their tuned sizes and special cases target
// (src/sort/sort_tuning.h), with entries laid out as the store holds them.
//
// Built with the C++ tests (target bench_sort); run
//     build/cpp/bench_sort [--rows N] [--repeat R] [--only TEXT]
// Each shape is sorted --repeat times from the same unsorted copy; prints the median, least and greatest time of
// one sort. Numeric shapes sort --rows 16-byte entries, byte-string shapes half as many values, through the
// short-values-first sort with a spare word per entry and the chunks kept for the spill's walk, as a spill does.
// The first sort of each shape is checked against the order it must have.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sort/entry_sort.h"

namespace {

using namespace qv::entry_sort;

struct NumericEntry {
  uint64_t value;
  uint64_t row;
};

struct ByteEntry {
  uint64_t word;
  uint64_t row;
  uint32_t offset() const { return static_cast<uint32_t>(word); }
  uint32_t length() const { return static_cast<uint32_t>(word >> 32); }
};

constexpr uint32_t kPackedMax = 7;  // as the store packs short values

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
  double median, least, most;
};

Timing timing_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), times.back()};
}

// ---- Numeric shapes -------------------------------------------------------------------------------------------

using KeyOf = std::function<uint64_t(std::mt19937_64&, size_t)>;

struct NumericShape {
  const char* name;
  KeyOf key;
};

const NumericShape kNumericShapes[] = {
    {"u64 random", [](std::mt19937_64& r, size_t) { return r(); }},
    // Ids below 2^29 (many repeats at 10 M rows): keys share their top bytes, and the byte below takes 32 values.
    {"u64 ids below 2^29", [](std::mt19937_64& r, size_t) { return r() >> 35; }},
    // Values below 2^20: the byte at the top of the range takes only 16 values.
    {"u64 below 2^20", [](std::mt19937_64& r, size_t) { return r() >> 44; }},
    // A dense span in one top byte, a few far outliers.
    {"u64 dense span, far outliers",
     [](std::mt19937_64& r, size_t) { return r() % 97 == 0 ? r() : 0x4200000000000000 | (r() >> 24); }},
    {"u64 sorted", [](std::mt19937_64& r, size_t) { return r(); }},
};

Timing time_numeric(const NumericShape& shape, size_t rows, int repeat, bool& ok) {
  std::mt19937_64 random(7);
  std::vector<NumericEntry> unsorted(rows);
  for (size_t i = 0; i < rows; ++i) unsorted[i] = {shape.key(random, i), i};
  if (std::string_view(shape.name) == "u64 sorted") {
    std::sort(unsorted.begin(), unsorted.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
  }
  std::vector<NumericEntry> entries(rows);
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    entries = unsorted;
    times.push_back(seconds_of([&] {
      sort_keyed_entries(entries.data(), entries.size(), [](const NumericEntry& e) { return e.value; });
    }));
    if (i == 0) {
      ok = std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.value != b.value ? a.value < b.value : a.row < b.row;
      });
    }
  }
  return timing_of(times);
}

// ---- Byte-string shapes ---------------------------------------------------------------------------------------

using ValueOf = std::function<void(std::mt19937_64&, std::string&)>;

struct ByteShape {
  const char* name;
  ValueOf value;
};

void append_hex(std::mt19937_64& r, std::string& out, size_t digits) {
  for (size_t i = 0; i < digits; i += 16) {
    uint64_t bits = r();
    for (size_t k = i; k < digits && k < i + 16; ++k, bits >>= 4) out.push_back("0123456789abcdef"[bits & 15]);
  }
}

const ByteShape kByteShapes[] = {
    {"32-byte hex texts", [](std::mt19937_64& r, std::string& v) { append_hex(r, v, 32); }},
    // As the check benchmark's codes: two capitals, a dash, a number below 2^20.
    {"codes AB-123456",
     [](std::mt19937_64& r, std::string& v) {
       v.push_back(static_cast<char>('A' + r() % 26));
       v.push_back(static_cast<char>('A' + r() % 26));
       v.push_back('-');
       v += std::to_string(r() % (1 << 20));
     }},
    // Decimal texts below 2^22: 1 to 7 bytes, all packed.
    {"short decimal texts", [](std::mt19937_64& r, std::string& v) { v = std::to_string(r() % (1 << 22)); }},
    // Any byte, 8 to 40 of them: two-byte digits take thousands of values.
    {"random bytes, 8 to 40",
     [](std::mt19937_64& r, std::string& v) {
       const size_t length = 8 + r() % 33;
       for (size_t i = 0; i < length; i += 8) {
         uint64_t bits = r();
         for (size_t k = i; k < length && k < i + 8; ++k, bits >>= 8) v.push_back(static_cast<char>(bits));
       }
     }},
    {"24-byte shared prefix, 32 bytes",
     [](std::mt19937_64& r, std::string& v) {
       v = "customer/region-7/order-";
       append_hex(r, v, 8);
     }},
};

Timing time_bytes(const ByteShape& shape, size_t count, int repeat, bool& ok) {
  std::mt19937_64 random(11);
  std::string arena;
  std::vector<ByteEntry> unsorted(count);
  std::string value;
  for (size_t i = 0; i < count; ++i) {
    value.clear();
    shape.value(random, value);
    unsorted[i] = {arena.size() | (uint64_t{value.size()} << 32), i};
    arena += value;
  }
  arena.append(8, '\0');
  const auto* bytes = reinterpret_cast<const uint8_t*>(arena.data());
  auto pack = [bytes](const ByteEntry& e) { return load_chunk(bytes + e.offset(), e.length(), bytes) | e.length(); };
  // A spare word per entry and room past them for the kept ranges, as the store's arena has.
  std::vector<uint64_t> spare(2 * count + 64);
  std::vector<ByteEntry> entries(count);
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    entries = unsorted;
    ShortFirst<decltype(pack)> shorts{kPackedMax, pack};
    times.push_back(seconds_of([&] {
      sort_short_first(entries.data(), count, bytes, shorts, spare.data(), spare.size(), true);
    }));
    if (i != 0) continue;
    // Short values first in packed order, then the longer ones bytewise.
    auto text = [&](const ByteEntry& e) { return std::string_view(arena).substr(e.offset(), e.length()); };
    ok = true;
    for (size_t k = 1; k < count && ok; ++k) {
      const ByteEntry& a = entries[k - 1];
      const ByteEntry& b = entries[k];
      if (k < shorts.count) {
        ok = a.word != b.word ? a.word < b.word : a.row < b.row;
      } else if (k > shorts.count) {
        const int order = text(a).compare(text(b));
        ok = order != 0 ? order < 0 : a.row < b.row;
      }
    }
  }
  return timing_of(times);
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 4 << 20;
  int repeat = 7;
  std::vector<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--rows") {
      rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--only") {
      only.emplace_back(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--repeat R] [--only TEXT]...\n", argv[0]);
      return 2;
    }
  }
  auto chosen = [&only](const char* name) {
    return only.empty() || std::any_of(only.begin(), only.end(), [name](const std::string& part) {
             return std::string_view(name).find(part) != std::string_view::npos;
           });
  };
  std::printf("%zu numeric entries, %zu byte values; one sort, medians of %d\n", rows, rows / 2, repeat);
  std::printf("%-34s %10s %10s %10s\n", "shape", "median ms", "least", "most");
  bool all_ok = true;
  auto print = [&all_ok](const char* name, const Timing& t, bool ok) {
    std::printf("%-34s %10.2f %10.2f %10.2f%s\n", name, 1e3 * t.median, 1e3 * t.least, 1e3 * t.most,
                ok ? "" : "  NOT SORTED");
    std::fflush(stdout);
    all_ok &= ok;
  };
  for (const NumericShape& shape : kNumericShapes) {
    if (!chosen(shape.name)) continue;
    bool ok = false;
    const Timing t = time_numeric(shape, rows, repeat, ok);
    print(shape.name, t, ok);
  }
  for (const ByteShape& shape : kByteShapes) {
    if (!chosen(shape.name)) continue;
    bool ok = false;
    const Timing t = time_bytes(shape, rows / 2, repeat, ok);
    print(shape.name, t, ok);
  }
  return all_ok ? 0 : 1;
}
