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

}  // namespace

uint32_t RegexSyntax::add(Node node) {
  nodes_.push_back(std::move(node));
  return static_cast<uint32_t>(nodes_.size() - 1);
}

RegexSyntax::RegexSyntax(std::string_view pattern) { parse(pattern); }

bool RegexSyntax::needs_expansion() const { return needs_expansion_; }

void RegexSyntax::parse(std::string_view p) {
  Node root;
  root.kind = Kind::Group;
  root_ = add(std::move(root));
  std::vector<uint32_t> open{root_};
  auto push = [&](Node node) {
    const uint32_t index = add(std::move(node));
    nodes_[open.back()].children.push_back(index);
    return index;
  };
  auto text = [&](size_t from, size_t to, bool atom) {
    Node node;
    node.text = p.substr(from, to - from);
    node.atom = atom;
    // Assertions may vanish in RE2's simplification; everything else that can repeat consumes text.
    const bool assertion = node.text == "^" || node.text == "$" ||
                           (node.text.size() == 2 && node.text[0] == '\\' &&
                            std::string_view("bBAz").find(node.text[1]) != std::string_view::npos);
    node.instructions = atom && !assertion ? 1 : 0;
    push(std::move(node));
  };
  auto quoted = [&](size_t from, size_t to, bool atom) {
    Node node;
    node.text = p.substr(from, to - from);
    node.atom = atom;
    node.perl = 'Q';  // written back as \Q text \E
    for (char byte : node.text) node.instructions += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    push(std::move(node));
  };
  // Closes the innermost open group; false when the nesting passed the limit.
  auto close_group = [&](bool closed) {
    Node& group = nodes_[open.back()];
    group.closed = closed;
    int inner = 0;
    uint64_t weight = 1, instructions = 0;
    for (uint32_t child : group.children) {
      inner = std::max(inner, nodes_[child].depth);
      weight = std::max(weight, nodes_[child].weight);
      instructions = std::min(kWeightCap, instructions + nodes_[child].instructions);
    }
    group.instructions = instructions;
    group.depth = open.size() > 1 ? inner + 1 : inner;
    group.weight = weight;
    open.pop_back();
    return group.depth <= kRegexNestingLimit;
  };
  auto stop = [&] { depth_ = kRegexNestingLimit + 1; };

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
          text(pos, end, false);  // empty: matches nothing but the empty text, takes no repetition
        } else {
          if (last > pos + 2) quoted(pos + 2, last, false);
          quoted(last, content_end, true);
        }
        pos = end;
        continue;
      }
      if (pos + 1 < p.size() && perl_index(p[pos + 1]) >= 0) {
        Node node;
        node.kind = Kind::Perl;
        node.perl = p[pos + 1];
        node.text = p.substr(pos, 2);
        node.instructions = 1;
        uses_perl_classes_ = true;
        push(std::move(node));
        pos += 2;
        continue;
      }
      const size_t end = escape_end(p, pos);
      text(pos, end, true);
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
        if (i + 1 < end && perl_index(p[i + 1]) >= 0) uses_perl_classes_ = true;
        i = escape_end(p, i);
      }
      Node node;
      node.kind = Kind::Class;
      node.text = p.substr(pos, end - pos);
      node.depth = 1;
      node.instructions = 1;
      push(std::move(node));
      pos = end;
      continue;
    }
    if (c == '(') {
      Node group;
      group.kind = Kind::Group;
      group.captures = true;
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
            text(pos, at + 1, false);
            pos = at + 1;
            continue;
          }
          if (at >= p.size() || p[at] != ':') {  // not a form RE2 knows: left for RE2 to refuse
            text(pos, pos + 2, false);
            pos += 2;
            continue;
          }
          group.captures = false;
          end = at + 1;
        }
      }
      group.text = p.substr(pos, end - pos);
      const uint32_t index = push(std::move(group));
      open.push_back(index);
      if (static_cast<int>(open.size()) - 1 > kRegexNestingLimit) return stop();
      pos = end;
      continue;
    }
    if (c == ')') {
      if (open.size() > 1) {
        if (!close_group(true)) return stop();
      } else {
        text(pos, pos + 1, false);
      }
      ++pos;
      continue;
    }
    if (c == '|') {
      text(pos, pos + 1, false);
      ++pos;
      continue;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') {
      size_t end = pos + 1;
      uint32_t min = 0, max = kUnbounded;
      bool counted = false;
      if (c == '{') {
        size_t at = pos + 1;
        if (!repeat_integer(p, at, min)) {
          text(pos, pos + 1, true);  // a literal `{`
          ++pos;
          continue;
        }
        max = min;
        if (at < p.size() && p[at] == ',') {
          ++at;
          max = kUnbounded;
          if (at < p.size() && p[at] != '}' && !repeat_integer(p, at, max)) at = p.size();
        }
        if (at >= p.size() || p[at] != '}') {
          text(pos, pos + 1, true);
          ++pos;
          continue;
        }
        counted = true;
        end = at + 1;
      } else {
        min = c == '+' ? 1 : 0;
        max = c == '?' ? 1 : kUnbounded;
      }
      const bool lazy = end < p.size() && p[end] == '?';
      if (lazy) ++end;
      std::vector<uint32_t>& siblings = nodes_[open.back()].children;
      const bool has_operand =
          !siblings.empty() && nodes_[siblings.back()].kind != Kind::Repeat &&
          (nodes_[siblings.back()].kind != Kind::Text || nodes_[siblings.back()].atom);
      if (!has_operand) {
        text(pos, end, false);  // RE2 refuses it in its own words
        pos = end;
        continue;
      }
      Node repeat;
      repeat.kind = Kind::Repeat;
      repeat.text = p.substr(pos, end - pos);
      repeat.min = min;
      repeat.max = max;
      repeat.counted = counted;
      repeat.lazy = lazy;
      const Node& operand = nodes_[siblings.back()];
      repeat.depth = operand.depth + 1;
      const uint64_t count = counted ? (max != kUnbounded ? max : min) : 1;
      repeat.weight = times(operand.weight, count == 0 ? 1 : count);
      // RE2 writes X{n,m} out as max(n, m) copies of X (n + 1 for an unbounded one).
      const uint64_t copies = !counted ? 1 : (max == kUnbounded ? uint64_t{min} + 1 : std::max(min, max));
      repeat.instructions = times(operand.instructions, copies);
      if (counted && (max == kUnbounded || max >= min) && repeat.weight > kMaxRepeat) needs_expansion_ = true;
      repeat.children.push_back(siblings.back());
      if (repeat.depth > kRegexNestingLimit) return stop();
      const uint32_t index = add(std::move(repeat));
      nodes_[open.back()].children.back() = index;
      pos = end;
      continue;
    }
    const size_t end = code_point_end(p, pos);
    text(pos, end, true);
    pos = end;
  }
  while (open.size() > 1) {
    if (!close_group(false)) return stop();
  }
  close_group(true);
  depth_ = nodes_[root_].depth;
}

struct RegexSyntax::Emitter {
  const RegexSyntax& syntax;
  const PerlClassSpelling* classes;

  //! Writes node `index` to `out`; returns the weight of what it wrote, or 0 when `out` passed `limit` bytes.
  //! Copies are built in scratch strings whose limits share the caller's, so all of them together stay within
  //! the one limit.
  uint64_t write(uint32_t index, bool strip_captures, std::string& out, size_t limit) const {
    const Node& node = syntax.nodes_[index];
    switch (node.kind) {
      case Kind::Text:
        if (node.perl == 'Q') {
          out += "\\Q";
          out += node.text;
          out += "\\E";
        } else {
          out += node.text;
        }
        break;
      case Kind::Perl:
        out += classes != nullptr ? classes->outside[perl_index(node.perl)] : std::string(node.text);
        break;
      case Kind::Class: write_class(node.text, out); break;
      case Kind::Group: {
        uint64_t weight = 1;
        if (index != syntax.root_) out += strip_captures && node.captures ? std::string_view("(?:") : node.text;
        for (uint32_t child : node.children) {
          const uint64_t child_weight = write(child, strip_captures, out, limit);
          if (child_weight == 0) return 0;
          weight = std::max(weight, child_weight);
        }
        if (index != syntax.root_ && node.closed) out += ')';
        return out.size() > limit ? 0 : weight;
      }
      case Kind::Repeat: return write_repeat(node, strip_captures, out, limit);
    }
    return out.size() > limit ? 0 : 1;
  }

  uint64_t write_repeat(const Node& node, bool strip_captures, std::string& out, size_t limit) const {
    if (!node.counted || node.weight <= kMaxRepeat || (node.max != kUnbounded && node.max < node.min)) {
      const uint64_t inner = write(node.children[0], strip_captures, out, limit);
      if (inner == 0) return 0;
      out += node.text;
      const uint64_t count = node.counted ? (node.max != kUnbounded ? node.max : node.min) : 1;
      return out.size() > limit ? 0 : times(inner, count == 0 ? 1 : count);
    }
    if (out.size() >= limit) return 0;
    std::string operand;
    const uint64_t inner = write(node.children[0], true, operand, limit - out.size());
    if (inner == 0) return 0;
    const uint64_t chunk = std::max<uint64_t>(1, kMaxRepeat / inner);
    const std::string_view lazy = node.lazy ? "?" : "";
    auto copies = [&](uint64_t count, bool optional) {
      while (count > 0) {
        const uint64_t take = std::min(count, chunk);
        if (out.size() + operand.size() + 16 > limit) return false;
        out += "(?:";
        out += operand;
        out += ')';
        if (optional) {
          out += "{0," + std::to_string(take) + "}";
          out += lazy;
        } else if (take > 1) {
          out += "{" + std::to_string(take) + "}";
        }
        count -= take;
      }
      return true;
    };
    if (!copies(node.min, false)) return 0;
    if (node.max == kUnbounded) {
      out += "(?:" + operand + ")*";
      out += lazy;
    } else if (!copies(node.max - node.min, true)) {
      return 0;
    }
    return out.size() > limit ? 0 : times(inner, chunk);
  }

  void write_class(std::string_view text, std::string& out) const {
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

bool RegexSyntax::rewrite(const PerlClassSpelling* classes, size_t max_size, std::string& out) const {
  out.clear();
  const Emitter emitter{*this, classes};
  return emitter.write(root_, false, out, max_size) != 0;
}

}  // namespace qv
