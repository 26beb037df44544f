#include "regex/regex_syntax.h"

#include <algorithm>

namespace qv {
namespace {

constexpr uint64_t kMaxRepeat = 1000;        // RE2's cap on a count and on nested counts multiplied
constexpr uint64_t kWeightCap = 1000000000;  // weights saturate here, far above kMaxRepeat

size_t utf8_length(unsigned char lead) {
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

size_t code_point_end(std::string_view p, size_t pos) {
  return std::min(p.size(), pos + utf8_length(static_cast<unsigned char>(p[pos])));
}

//! The end of the escape whose backslash is at `pos` (\Q excepted).
size_t escape_end(std::string_view p, size_t pos) {
  if (pos + 1 >= p.size()) return p.size();
  const char e = p[pos + 1];
  if ((e == 'p' || e == 'P' || e == 'x') && pos + 2 < p.size() && p[pos + 2] == '{') {
    const size_t close = p.find('}', pos + 3);
    return close == std::string_view::npos ? p.size() : close + 1;
  }
  if (e == 'p' || e == 'P') return pos + 2 < p.size() ? code_point_end(p, pos + 2) : p.size();
  if (e == 'x') return std::min(p.size(), pos + 4);
  if (e >= '0' && e <= '7') {
    size_t end = pos + 2;
    while (end < p.size() && end < pos + 4 && p[end] >= '0' && p[end] <= '7') ++end;
    return end;
  }
  return code_point_end(p, pos + 1);
}

//! The end of the bracket class whose `[` is at `pos` (the pattern's end when it is never closed).
size_t class_end(std::string_view p, size_t pos) {
  size_t i = pos + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // `]` first is a member
  while (i < p.size()) {
    if (p[i] == ']') return i + 1;
    if (p[i] == '\\') {
      i = escape_end(p, i);
      continue;
    }
    if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
    }
    ++i;
  }
  return p.size();
}

int perl_index(char c) {
  switch (c) {
    case 'd': return 0;
    case 'D': return 1;
    case 's': return 2;
    case 'S': return 3;
    case 'w': return 4;
    case 'W': return 5;
    default: return -1;
  }
}

//! RE2's reading of an integer inside a repetition: digits, no leading zero, below 10^9.
bool repeat_integer(std::string_view p, size_t& pos, uint32_t& value) {
  if (pos >= p.size() || p[pos] < '0' || p[pos] > '9') return false;
  if (p[pos] == '0' && pos + 1 < p.size() && p[pos + 1] >= '0' && p[pos + 1] <= '9') return false;
  uint32_t n = 0;
  while (pos < p.size() && p[pos] >= '0' && p[pos] <= '9') {
    if (n >= 100000000) return false;
    n = n * 10 + static_cast<uint32_t>(p[pos] - '0');
    ++pos;
  }
  value = n;
  return true;
}

uint64_t times(uint64_t a, uint64_t b) { return a != 0 && b > kWeightCap / a ? kWeightCap : a * b; }

constexpr uint32_t kUnbounded = UINT32_MAX;

//! What the parse knows of a finished item: its nesting, the product of the counts of the counted repetitions
//! along its heaviest chain (as RE2 checks them) and a lower bound on the instructions RE2 compiles it to.
struct Measure {
  int depth = 0;
  uint64_t weight = 1;
  uint64_t instructions = 0;
};

//! The items that repetitions do not make: text as written (or quoted, written back between \Q and \E of its
//! own), a Perl class, a bracket class.
enum class Item : uint8_t { Text, Quoted, Perl, Class };

struct Repetition {
  std::string_view text;        //!< the operator as written
  uint32_t min = 0, max = 0;    //!< max is kUnbounded for {n,}
  bool counted = false;         //!< the {n,m} form
  bool lazy = false;
  bool expanded = false;        //!< RE2 would refuse it: written as copies of its operand
};

//! The one parse of a pattern, left to right, with a frame per open group. It measures every item and hands it
//! to `sink` in the order of the text: item(kind, text, start), open(text, captures, start), close(closed),
//! repeat(repetition, operand_start), where `start` is the item's offset in the pattern. Each returns false to end
//! the parse there.
template <class Sink>
class SyntaxParser {
 public:
  enum class End { Done, TooDeep, Stopped };

  SyntaxParser(std::string_view pattern, Sink& sink) : p_(pattern), sink_(sink) {}

  End run();

  Measure root;                    //!< the whole pattern's, once run() is Done
  bool uses_perl_classes = false;

 private:
  struct Frame {
    Measure before;                //!< over the children before the last: deepest, heaviest, instructions summed
    Measure last;                  //!< the last child's (a repetition replaces its operand's)
    bool has_last = false;
    bool last_takes_repeat = false;
    size_t last_start = 0;
  };

  //! Makes `measure` the last child of the innermost group, starting at `start`.
  void add(const Measure& measure, size_t start, bool takes_repeat) {
    Frame& frame = frames_.back();
    if (frame.has_last) fold(frame);
    frame.last = measure;
    frame.has_last = true;
    frame.last_takes_repeat = takes_repeat;
    frame.last_start = start;
  }
  static void fold(Frame& frame) {
    frame.before.depth = std::max(frame.before.depth, frame.last.depth);
    frame.before.weight = std::max(frame.before.weight, frame.last.weight);
    frame.before.instructions = std::min(kWeightCap, frame.before.instructions + frame.last.instructions);
    frame.has_last = false;
  }
  //! The group of the innermost frame, ended; the root has no level of its own.
  Measure finish_frame() {
    Frame& frame = frames_.back();
    if (frame.has_last) fold(frame);
    Measure group = frame.before;
    if (frames_.size() > 1) ++group.depth;
    frames_.pop_back();
    return group;
  }

  bool text(size_t from, size_t to, bool atom) {
    const std::string_view t = p_.substr(from, to - from);
    // Assertions may vanish in RE2's simplification; everything else that can repeat consumes text.
    const bool assertion = t == "^" || t == "$" ||
                           (t.size() == 2 && t[0] == '\\' && std::string_view("bBAz").find(t[1]) != std::string_view::npos);
    add(Measure{0, 1, atom && !assertion ? 1u : 0u}, from, atom);
    return sink_.item(Item::Text, t, from);
  }
  bool quoted(size_t from, size_t to, bool atom) {
    const std::string_view t = p_.substr(from, to - from);
    Measure measure;
    for (char byte : t) measure.instructions += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    add(measure, from, atom);
    return sink_.item(Item::Quoted, t, from);
  }

  std::string_view p_;
  Sink& sink_;
  std::vector<Frame> frames_;
};

template <class Sink>
typename SyntaxParser<Sink>::End SyntaxParser<Sink>::run() {
  const std::string_view p = p_;
  frames_.assign(1, Frame{});
  // Ends the innermost group; TooDeep when its nesting passed the limit.
  auto close_group = [&](bool closed) {
    const Measure group = finish_frame();
    Frame& parent = frames_.back();
    parent.last = group;  // opening it made it the parent's last child
    return sink_.close(closed) ? (group.depth <= kRegexNestingLimit ? End::Done : End::TooDeep) : End::Stopped;
  };

  size_t pos = 0;
  while (pos < p.size()) {
    const char c = p[pos];
    if (c == '\\') {
      if (pos + 1 < p.size() && p[pos + 1] == 'Q') {
        const size_t close = p.find("\\E", pos + 2);
        const size_t content_end = close == std::string_view::npos ? p.size() : close;
        const size_t end = close == std::string_view::npos ? p.size() : close + 2;
        // A repetition after \Q...\E applies to its last character alone, so that one stands apart; both parts
        // are written back between \Q and \E of their own.
        size_t last = content_end;
        while (last > pos + 2 && (static_cast<unsigned char>(p[last - 1]) & 0xC0) == 0x80) --last;
        if (last > pos + 2) --last;
        if (last == content_end) {
          // Empty: matches nothing but the empty text, takes no repetition.
          if (!text(pos, end, false)) return End::Stopped;
        } else {
          if (last > pos + 2 && !quoted(pos + 2, last, false)) return End::Stopped;
          if (!quoted(last, content_end, true)) return End::Stopped;
        }
        pos = end;
        continue;
      }
      if (pos + 1 < p.size() && perl_index(p[pos + 1]) >= 0) {
        uses_perl_classes = true;
        add(Measure{0, 1, 1}, pos, true);
        if (!sink_.item(Item::Perl, p.substr(pos, 2), pos)) return End::Stopped;
        pos += 2;
        continue;
      }
      const size_t end = escape_end(p, pos);
      if (!text(pos, end, true)) return End::Stopped;
      pos = end;
      continue;
    }
    if (c == '[') {
      const size_t end = class_end(p, pos);
      for (size_t i = pos + 1; i < end;) {
        if (p[i] != '\\') {
          ++i;
          continue;
        }
        if (i + 1 < end && perl_index(p[i + 1]) >= 0) uses_perl_classes = true;
        i = escape_end(p, i);
      }
      add(Measure{1, 1, 1}, pos, true);
      if (!sink_.item(Item::Class, p.substr(pos, end - pos), pos)) return End::Stopped;
      pos = end;
      continue;
    }
    if (c == '(') {
      bool captures = true;
      size_t end = pos + 1;
      if (end < p.size() && p[end] == '?') {
        size_t at = end + 1;
        if (at < p.size() && (p[at] == '<' || (p[at] == 'P' && at + 1 < p.size() && p[at + 1] == '<'))) {
          const size_t close = p.find('>', at);
          end = close == std::string_view::npos ? p.size() : close + 1;
        } else {
          while (at < p.size() && ((p[at] >= 'a' && p[at] <= 'z') || (p[at] >= 'A' && p[at] <= 'Z') || p[at] == '-')) {
            ++at;
          }
          if (at < p.size() && p[at] == ')') {  // (?flags): a flag change, not a group
            if (!text(pos, at + 1, false)) return End::Stopped;
            pos = at + 1;
            continue;
          }
          if (at >= p.size() || p[at] != ':') {  // not a form RE2 knows: left for RE2 to refuse
            if (!text(pos, pos + 2, false)) return End::Stopped;
            pos += 2;
            continue;
          }
          captures = false;
          end = at + 1;
        }
      }
      add(Measure{}, pos, true);
      if (!sink_.open(p.substr(pos, end - pos), captures, pos)) return End::Stopped;
      frames_.emplace_back();
      if (static_cast<int>(frames_.size()) - 1 > kRegexNestingLimit) return End::TooDeep;
      pos = end;
      continue;
    }
    if (c == ')') {
      if (frames_.size() > 1) {
        if (const End end = close_group(true); end != End::Done) return end;
      } else {
        if (!text(pos, pos + 1, false)) return End::Stopped;
      }
      ++pos;
      continue;
    }
    if (c == '|') {
      if (!text(pos, pos + 1, false)) return End::Stopped;
      ++pos;
      continue;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') {
      size_t end = pos + 1;
      Repetition repeat;
      repeat.max = kUnbounded;
      if (c == '{') {
        size_t at = pos + 1;
        if (!repeat_integer(p, at, repeat.min)) {
          if (!text(pos, pos + 1, true)) return End::Stopped;  // a literal `{`
          ++pos;
          continue;
        }
        repeat.max = repeat.min;
        if (at < p.size() && p[at] == ',') {
          ++at;
          repeat.max = kUnbounded;
          if (at < p.size() && p[at] != '}' && !repeat_integer(p, at, repeat.max)) at = p.size();
        }
        if (at >= p.size() || p[at] != '}') {
          if (!text(pos, pos + 1, true)) return End::Stopped;
          ++pos;
          continue;
        }
        repeat.counted = true;
        end = at + 1;
      } else {
        repeat.min = c == '+' ? 1 : 0;
        repeat.max = c == '?' ? 1 : kUnbounded;
      }
      repeat.lazy = end < p.size() && p[end] == '?';
      if (repeat.lazy) ++end;
      Frame& frame = frames_.back();
      if (!frame.has_last || !frame.last_takes_repeat) {
        if (!text(pos, end, false)) return End::Stopped;  // RE2 refuses it in its own words
        pos = end;
        continue;
      }
      repeat.text = p.substr(pos, end - pos);
      const uint32_t min = repeat.min, max = repeat.max;
      const Measure& operand = frame.last;
      Measure measure;
      measure.depth = operand.depth + 1;
      const uint64_t count = repeat.counted ? (max != kUnbounded ? max : min) : 1;
      measure.weight = times(operand.weight, count == 0 ? 1 : count);
      // RE2 writes X{n,m} out as max(n, m) copies of X (n + 1 for an unbounded one).
      const uint64_t copies = !repeat.counted ? 1 : (max == kUnbounded ? uint64_t{min} + 1 : std::max(min, max));
      measure.instructions = times(operand.instructions, copies);
      repeat.expanded = repeat.counted && (max == kUnbounded || max >= min) && measure.weight > kMaxRepeat;
      if (measure.depth > kRegexNestingLimit) return End::TooDeep;
      frame.last = measure;
      frame.last_takes_repeat = false;
      if (!sink_.repeat(repeat, frame.last_start)) return End::Stopped;
      pos = end;
      continue;
    }
    const size_t end = code_point_end(p, pos);
    if (!text(pos, end, true)) return End::Stopped;
    pos = end;
  }
  while (frames_.size() > 1) {
    if (const End end = close_group(false); end != End::Done) return end;
  }
  root = finish_frame();
  return End::Done;
}

//! The constructor's sink: notes where the operands of the repetitions to expand start.
struct OperandMarks {
  std::vector<uint64_t>& bits;
  size_t size;

  bool item(Item, std::string_view, size_t) { return true; }
  bool open(std::string_view, bool, size_t) { return true; }
  bool close(bool) { return true; }
  bool repeat(const Repetition& repeat, size_t operand_start) {
    if (repeat.expanded) {
      if (bits.empty()) bits.assign(size / 64 + 1, 0);
      bits[operand_start / 64] |= uint64_t{1} << (operand_start % 64);
    }
    return true;
  }
};

//! The rewrite's sink: writes each item as it comes, the Perl classes respelled when `classes` is given. The
//! operand of a repetition to expand is written where it stands, its captures dropped, then taken out and
//! written again as the copies. `out` and the operand being written are counted together against `limit`.
struct Writer {
  Writer(std::string& out, size_t limit, const PerlClassSpelling* classes, const std::vector<uint64_t>& marks)
      : out(out), limit(limit), classes(classes), expanded_operands(marks) {}

  std::string& out;
  size_t limit;
  const PerlClassSpelling* classes;
  const std::vector<uint64_t>& expanded_operands;

  //! The weight of what was written, by open group: the heaviest child before the last, and the last.
  struct Level {
    uint64_t before = 1;
    uint64_t last = 1;
    bool has_last = false;
  };
  std::vector<Level> levels{Level{}};
  std::vector<size_t> operands;  //!< where in `out` each operand being written for an expansion starts

  bool fits() const { return out.size() <= limit; }
  void wrote(uint64_t weight) {
    Level& level = levels.back();
    if (level.has_last) level.before = std::max(level.before, level.last);
    level.last = weight;
    level.has_last = true;
  }
  //! Called where each item starts: an operand of an expansion begins there.
  bool begin(size_t start) {
    if (start / 64 >= expanded_operands.size() || (expanded_operands[start / 64] >> (start % 64) & 1) == 0) {
      return true;
    }
    if (out.size() >= limit) return false;
    operands.push_back(out.size());
    return true;
  }

  bool item(Item kind, std::string_view text, size_t start) {
    if (!begin(start)) return false;
    switch (kind) {
      case Item::Text: out += text; break;
      case Item::Quoted:
        out += "\\Q";
        out += text;
        out += "\\E";
        break;
      case Item::Perl:
        if (classes != nullptr) {
          out += classes->outside[perl_index(text[1])];
        } else {
          out += text;
        }
        break;
      case Item::Class: write_class(text); break;
    }
    wrote(1);
    return fits();
  }
  bool open(std::string_view text, bool captures, size_t start) {
    if (!begin(start)) return false;
    out += !operands.empty() && captures ? std::string_view("(?:") : text;
    levels.emplace_back();
    return true;
  }
  bool close(bool closed) {
    if (closed) out += ')';
    const Level level = levels.back();
    levels.pop_back();
    wrote(level.has_last ? std::max(level.before, level.last) : level.before);
    return fits();
  }
  bool repeat(const Repetition& repeat, size_t) {
    Level& level = levels.back();
    const uint64_t inner = level.last;
    if (!repeat.expanded) {
      out += repeat.text;
      const uint64_t count = repeat.counted ? (repeat.max != kUnbounded ? repeat.max : repeat.min) : 1;
      level.last = times(inner, count == 0 ? 1 : count);
      return fits();
    }
    const std::string operand = out.substr(operands.back());
    out.resize(operands.back());
    operands.pop_back();
    const uint64_t chunk = std::max<uint64_t>(1, kMaxRepeat / inner);
    const std::string_view lazy = repeat.lazy ? "?" : "";
    auto copies = [&](uint64_t count, bool optional) {
      while (count > 0) {
        const uint64_t take = std::min(count, chunk);
        if (out.size() + operand.size() + 16 > limit) return false;
        out += "(?:";
        out += operand;
        out += ')';
        if (optional) {
          out += "{0,";
          out += std::to_string(take);
          out += '}';
          out += lazy;
        } else if (take > 1) {
          out += '{';
          out += std::to_string(take);
          out += '}';
        }
        count -= take;
      }
      return true;
    };
    if (!copies(repeat.min, false)) return false;
    if (repeat.max == kUnbounded) {
      out += "(?:";
      out += operand;
      out += ")*";
      out += lazy;
    } else if (!copies(repeat.max - repeat.min, true)) {
      return false;
    }
    level.last = times(inner, chunk);
    return fits();
  }

  void write_class(std::string_view text) {
    if (classes == nullptr) {
      out += text;
      return;
    }
    size_t i = 0;
    auto copy_to = [&](size_t end) {
      out.append(text.substr(i, end - i));
      i = end;
    };
    copy_to(1);
    if (i < text.size() && text[i] == '^') copy_to(i + 1);
    if (i < text.size() && text[i] == ']') copy_to(i + 1);
    while (i < text.size()) {
      if (text[i] == '\\' && i + 1 < text.size() && perl_index(text[i + 1]) >= 0) {
        out += classes->in_class[perl_index(text[i + 1])];
        i += 2;
        // A `-` after pasted items would join their last code point into a range nobody wrote.
        if (i < text.size() && text[i] == '-') {
          out += "\\-";
          ++i;
        }
        continue;
      }
      if (text[i] == '\\') {
        copy_to(escape_end(text, i));
        continue;
      }
      if (text[i] == '[' && i + 1 < text.size() && text[i + 1] == ':') {
        const size_t close = text.find(":]", i + 2);
        if (close != std::string_view::npos) {
          copy_to(close + 2);
          continue;
        }
      }
      copy_to(code_point_end(text, i));
    }
  }
};

}  // namespace

RegexSyntax::RegexSyntax(std::string_view pattern) : pattern_(pattern) {
  OperandMarks marks{expanded_operands_, pattern.size()};
  SyntaxParser<OperandMarks> parser(pattern, marks);
  const auto end = parser.run();
  uses_perl_classes_ = parser.uses_perl_classes;
  if (end == SyntaxParser<OperandMarks>::End::TooDeep) {
    depth_ = kRegexNestingLimit + 1;
    return;
  }
  depth_ = parser.root.depth;
  min_instructions_ = parser.root.instructions;
}

bool RegexSyntax::rewrite(const PerlClassSpelling* classes, size_t max_size, std::string& out) const {
  out.clear();
  Writer writer(out, max_size, classes, expanded_operands_);
  SyntaxParser<Writer> parser(pattern_, writer);
  return parser.run() == SyntaxParser<Writer>::End::Done && writer.fits();
}

}  // namespace qv
