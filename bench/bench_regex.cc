// The pattern compiler (src/regex/regex.h): what compiling a large pattern holds, against RE2 alone, and the
// compile time of ordinary patterns.
//
// Built with the C++ tests (target bench_regex); run
//     build/cpp/bench_regex memory [--bytes N] [--only SHAPE]
//     build/cpp/bench_regex speed [--repeat R]
// memory: for each shape of pattern, N bytes long (default 10,000,000), two fresh processes (this program run
// again) each build the pattern, reset their peak resident set (/proc/self/clear_refs), then one compiles it with
// compile_regex and the other hands it to RE2 alone (our options, no rewriting); each prints how far its peak
// grew over what it held before, per byte of the pattern, and what became of the pattern. The Unicode forms of
// the Perl classes are built once per process (a few MiB, whatever the pattern); both children build them before
// the reset, so that only what the pattern itself costs shows.
// speed: compiles each of a few ordinary patterns R times (default 2000) and prints the median microseconds per
// compile over 9 such runs.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "regex/regex.h"

namespace {

struct Shape {
  const char* name;
  const char* unit;  // repeated up to the length
  const char* head;  // written once before the units
  const char* tail;  // written once after them
};

// Literal runs, items that each make a node of a parse (repetitions, groups, classes, Perl classes, branches),
// counted repetitions past RE2's cap, flag groups that RE2 keeps nothing of, and an unclosed group (whose
// message quotes the whole pattern).
const Shape kShapes[] = {
    {"literal", "a", "", ""},
    {"stars", "a*", "", ""},
    {"groups", "(a)", "", ""},
    {"classes", "[a]", "", ""},
    {"perl", "\\d", "", ""},
    {"branches", "a|", "", "a"},
    {"counted", "a{1001}", "", ""},
    {"flags", "(?i)", "", "\\d"},
    {"unclosed", "a", "(", ""},
};

std::string make_pattern(const Shape& shape, size_t bytes) {
  std::string pattern = shape.head;
  const size_t unit = std::strlen(shape.unit), tail = std::strlen(shape.tail);
  while (pattern.size() + unit + tail <= bytes) pattern += shape.unit;
  pattern += shape.tail;
  return pattern;
}

int64_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
  }
  return -1;
}

std::string outcome_of(const std::string& pattern, bool re2_alone) {
  if (re2_alone) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_case_sensitive(true);
    options.set_log_errors(false);
    options.set_max_mem(static_cast<int64_t>((qv::kRegexSizeLimit + qv::kRegexCacheLimit) * 3 / 2));
    RE2 re2(pattern, options);
    return re2.ok() ? "accepted" : "refused: " + re2.error().substr(0, 40);
  }
  try {
    (void)qv::compile_regex(pattern);
    return "accepted";
  } catch (const qv::EngineError& error) {
    return "refused: " + qv::error_message(error).substr(0, 40);
  }
}

int child(const char* shape_name, size_t bytes, bool re2_alone) {
  (void)qv::compile_regex("\\d");  // the Perl classes' tables, built once per process
  for (const Shape& shape : kShapes) {
    if (std::strcmp(shape.name, shape_name) != 0) continue;
    const std::string pattern = make_pattern(shape, bytes);
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t held = status_bytes("VmRSS:");
    const std::string outcome = outcome_of(pattern, re2_alone);
    const int64_t grown = status_bytes("VmHWM:") - held;
    std::printf("%.2f\t%s\n", static_cast<double>(grown) / static_cast<double>(pattern.size()), outcome.c_str());
    return 0;
  }
  return 2;
}

std::string run_child(const char* self, const char* shape, size_t bytes, const char* side) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], 1);
    close(pipe_ends[0]);
    // RE2 logs what its walkers cut short, once per item for some of the shapes.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    const std::string size = std::to_string(bytes);
    execl(self, self, "child", shape, size.c_str(), side, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out.empty() ? "child failed" : out;
}

int memory(const char* self, size_t bytes, const char* only) {
  std::printf("patterns of %zu bytes; peak growth of a fresh process per byte of pattern\n", bytes);
  std::printf("%-10s %10s %10s  %s\n", "shape", "compiler", "RE2 alone", "compiler's outcome / RE2's");
  for (const Shape& shape : kShapes) {
    if (only != nullptr && std::strstr(shape.name, only) == nullptr) continue;
    const std::string ours = run_child(self, shape.name, bytes, "ours");
    const std::string theirs = run_child(self, shape.name, bytes, "re2");
    const size_t ours_tab = ours.find('\t'), theirs_tab = theirs.find('\t');
    std::printf("%-10s %10s %10s  %s / %s\n", shape.name, ours.substr(0, ours_tab).c_str(),
                theirs.substr(0, theirs_tab).c_str(), ours.substr(ours_tab + 1).c_str(),
                theirs.substr(theirs_tab + 1).c_str());
    std::fflush(stdout);
  }
  return 0;
}

// Patterns as contracts write them: identifiers, codes, dates, e-mail addresses, with and without Perl classes.
const char* const kOrdinary[] = {
    "^[A-Z]{2}-[0-9]{4}$",
    "^\\d{4}-\\d{2}-\\d{2}$",
    "^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$",
    "^(?:GB|DE|FR)[0-9]{9,12}$",
    "\\w+\\s\\w+",
    "^(\\+\\d{1,3})?[ -]?\\(?\\d{3}\\)?[ -]?\\d{3}[ -]?\\d{4}$",
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$",
};

int speed(int repeat) {
  (void)qv::compile_regex("\\d");
  std::printf("%-62s %12s\n", "pattern", "us/compile");
  for (const char* pattern : kOrdinary) {
    std::vector<double> runs;
    for (int run = 0; run < 9; ++run) {
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < repeat; ++k) (void)qv::compile_regex(pattern);
      const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
      runs.push_back(took.count() / repeat);
    }
    std::nth_element(runs.begin(), runs.begin() + 4, runs.end());
    std::printf("%-62s %12.2f\n", pattern, runs[4]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "child") == 0) {
    return child(argv[2], std::strtoull(argv[3], nullptr, 10), std::strcmp(argv[4], "re2") == 0);
  }
  size_t bytes = 10000000;
  int repeat = 2000;
  const char* only = nullptr;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  if (argc >= 2 && std::strcmp(argv[1], "memory") == 0) return memory("/proc/self/exe", bytes, only);
  if (argc >= 2 && std::strcmp(argv[1], "speed") == 0) return speed(repeat);
  std::fprintf(stderr, "usage: bench_regex memory [--bytes N] [--only SHAPE] | speed [--repeat R]\n");
  return 2;
}
