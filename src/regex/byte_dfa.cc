#include "regex/byte_dfa.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

namespace qv {
namespace {

// Bounds that keep the build to a few milliseconds and the table within a few hundred kilobytes.
constexpr size_t kMaxPatternBytes = 4096;
constexpr size_t kMaxNfaNodes = 1024;
constexpr size_t kMaxStates = 1024;
constexpr size_t kMaxMoves = 32768;  // states times byte classes
constexpr size_t kMaxBytewiseMoves = 8192;  // states times 256: 32 KiB of moves
constexpr int kMaxDepth = 300;
constexpr uint32_t kMaxRepeatCount = 1000;

// A set of ASCII bytes.
struct ByteSet {
  std::array<uint64_t, 2> words{};
  void add(unsigned lo, unsigned hi) {
    for (unsigned c = lo; c <= hi; ++c) words[c >> 6] |= uint64_t{1} << (c & 63);
  }
  bool has(unsigned c) const { return c < 128 && ((words[c >> 6] >> (c & 63)) & 1) != 0; }
  bool operator==(const ByteSet&) const = default;
};

// Printable ASCII that is neither a letter nor a digit: RE2 reads it escaped as itself.
bool is_punctuation(unsigned c) {
  return c > 0x20 && c < 0x7f && !(c >= '0' && c <= '9') && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// The parsed pattern: a tree of the forms the automaton takes.
struct Ast {
  enum class Kind : uint8_t { Empty, Bytes, Begin, End, Concat, Alternate, Repeat };
  explicit Ast(Kind k) : kind(k) {}
  Kind kind;
  ByteSet bytes;
  uint32_t min = 0, max = 0;  // Repeat; max is kUnbounded for {n,}, * and +
  std::vector<uint32_t> children;
};
constexpr uint32_t kUnbounded = UINT32_MAX;

// A recursive-descent reader of the subset; `failed` is set at the first thing outside it.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  std::optional<std::vector<Ast>> parse(uint32_t& root) {
    root = alternation();
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return std::move(nodes_);
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  unsigned peek(size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? static_cast<unsigned char>(p_[i_ + ahead]) : 256;
  }
  uint32_t add(Ast node) {
    nodes_.push_back(std::move(node));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  uint32_t fail() {
    failed_ = true;
    return 0;
  }
  uint32_t single(unsigned lo, unsigned hi) {
    Ast node{Ast::Kind::Bytes};
    node.bytes.add(lo, hi);
    return add(std::move(node));
  }

  uint32_t alternation() {
    std::vector<uint32_t> branches{concatenation()};
    while (!failed_ && peek() == '|') {
      ++i_;
      branches.push_back(concatenation());
    }
    if (branches.size() == 1) return branches[0];
    Ast node{Ast::Kind::Alternate};
    node.children = std::move(branches);
    return add(std::move(node));
  }

  uint32_t concatenation() {
    Ast node{Ast::Kind::Concat};
    while (!failed_ && !at_end() && peek() != '|' && peek() != ')') {
      uint32_t item = atom();
      if (failed_) return 0;
      item = repetition(item);
      node.children.push_back(item);
    }
    return add(std::move(node));
  }

  // One operator after an item; a second one (RE2 refuses most stacked forms) is left to RE2.
  uint32_t repetition(uint32_t item) {
    uint32_t min = 0, max = 0;
    switch (peek()) {
      case '*': min = 0, max = kUnbounded, ++i_; break;
      case '+': min = 1, max = kUnbounded, ++i_; break;
      case '?': min = 0, max = 1, ++i_; break;
      case '{':
        if (!counted(min, max)) return fail();
        break;
      default: return item;
    }
    if (peek() == '?') ++i_;  // lazy: the same texts match
    const unsigned after = peek();
    if (after == '*' || after == '+' || after == '?' || after == '{') return fail();
    Ast node{Ast::Kind::Repeat};
    node.min = min;
    node.max = max;
    node.children.push_back(item);
    return add(std::move(node));
  }

  // {n}, {n,} or {n,m} with plain decimal counts; RE2 reads other braces as literal text, which is left to it.
  bool counted(uint32_t& min, uint32_t& max) {
    ++i_;
    if (!count(min)) return false;
    max = min;
    if (peek() == ',') {
      ++i_;
      if (peek() == '}') {
        max = kUnbounded;
      } else if (!count(max) || max < min) {
        return false;
      }
    }
    if (peek() != '}') return false;
    ++i_;
    return true;
  }

  bool count(uint32_t& value) {
    const size_t begin = i_;
    value = 0;
    while (peek() >= '0' && peek() <= '9' && i_ - begin < 5) value = value * 10 + (peek() - '0'), ++i_;
    const size_t digits = i_ - begin;
    if (digits == 0 || (digits > 1 && p_[begin] == '0')) return false;
    return value <= kMaxRepeatCount && !(peek() >= '0' && peek() <= '9');
  }

  uint32_t atom() {
    const unsigned c = peek();
    switch (c) {
      case '(': {
        if (++depth_ > kMaxDepth) return fail();
        ++i_;
        if (peek() == '?') {
          if (peek(1) != ':') return fail();  // flags and named groups are left to RE2
          i_ += 2;
        }
        const uint32_t inner = alternation();
        if (failed_ || peek() != ')') return fail();
        ++i_;
        --depth_;
        return inner;
      }
      case '[': return bracket();
      case '^': ++i_; return add(Ast{Ast::Kind::Begin});
      case '$': ++i_; return add(Ast{Ast::Kind::End});
      case '\\': {
        if (peek(1) == 'A') return i_ += 2, add(Ast{Ast::Kind::Begin});
        if (peek(1) == 'z') return i_ += 2, add(Ast{Ast::Kind::End});
        unsigned value = 0;
        if (!escape(value)) return fail();
        return single(value, value);
      }
      case '.': case '*': case '+': case '?': case '{': case '}': case ']': case ')': return fail();
      default:
        if (c >= 0x80) return fail();
        ++i_;
        return single(c, c);
    }
  }

  // A backslash escape that stands for one ASCII character.
  bool escape(unsigned& value) {
    const unsigned c = peek(1);
    i_ += 2;
    switch (c) {
      case 'a': value = '\a'; return true;
      case 'f': value = '\f'; return true;
      case 'n': value = '\n'; return true;
      case 'r': value = '\r'; return true;
      case 't': value = '\t'; return true;
      case 'v': value = '\v'; return true;
      case 'x': return hex(value);
      default: break;
    }
    if (c < 0x80 && is_punctuation(c) && c != '_') {
      value = c;
      return true;
    }
    return false;
  }

  bool hex(unsigned& value) {
    const auto digit = [](unsigned d) -> int {
      if (d >= '0' && d <= '9') return static_cast<int>(d - '0');
      if (d >= 'a' && d <= 'f') return static_cast<int>(d - 'a' + 10);
      if (d >= 'A' && d <= 'F') return static_cast<int>(d - 'A' + 10);
      return -1;
    };
    value = 0;
    if (peek() == '{') {
      ++i_;
      int digits = 0;
      for (; digit(peek()) >= 0 && digits < 8; ++digits, ++i_) value = value * 16 + static_cast<unsigned>(digit(peek()));
      if (digits == 0 || peek() != '}') return false;
      ++i_;
    } else {
      const int hi = digit(peek()), lo = digit(peek(1));
      if (hi < 0 || lo < 0) return false;
      value = static_cast<unsigned>(hi * 16 + lo);
      i_ += 2;
    }
    return value < 0x80;
  }

  // [...]: members and ranges of ASCII characters; `]` first and `-` first or last are members.
  uint32_t bracket() {
    ++i_;
    if (peek() == '^') return fail();
    Ast node{Ast::Kind::Bytes};
    for (bool first = true;; first = false) {
      if (at_end()) return fail();
      if (peek() == ']' && !first) break;
      if (peek() == '[' && peek(1) == ':') return fail();
      unsigned lo = 0, hi = 0;
      if (!class_char(lo)) return fail();
      hi = lo;
      if (peek() == '-' && peek(1) != ']' && peek(1) != 256) {
        ++i_;
        if (!class_char(hi) || hi < lo) return fail();
      }
      node.bytes.add(lo, hi);
    }
    ++i_;
    return add(std::move(node));
  }

  bool class_char(unsigned& value) {
    const unsigned c = peek();
    if (c == '\\') return escape(value);
    if (c >= 0x80 || c == 256) return false;
    ++i_;
    value = c;
    return true;
  }

  std::string_view p_;
  size_t i_ = 0;
  bool failed_ = false;
  int depth_ = 0;
  std::vector<Ast> nodes_;
};

// A Thompson automaton: byte nodes step to `next`, the others are empty moves (an anchor only where it holds).
struct NfaNode {
  enum class Kind : uint8_t { Bytes, Split, Begin, End, Match };
  explicit NfaNode(Kind k, ByteSet b = {}, std::vector<uint32_t> to = {}) : kind(k), bytes(b), next(std::move(to)) {}
  Kind kind;
  ByteSet bytes;
  std::vector<uint32_t> next;
};

class NfaCompiler {
 public:
  explicit NfaCompiler(const std::vector<Ast>& ast) : ast_(ast) {}

  //! The node where the pattern starts, or nothing when the automaton passes kMaxNfaNodes.
  std::optional<uint32_t> compile(uint32_t root) {
    const uint32_t match = add(NfaNode{NfaNode::Kind::Match});
    const uint32_t start = node(root, match);
    if (overflow_) return std::nullopt;
    return start;
  }

  std::vector<NfaNode> nodes;

 private:
  uint32_t add(NfaNode n) {
    if (nodes.size() >= kMaxNfaNodes) {
      overflow_ = true;
      return 0;
    }
    nodes.push_back(std::move(n));
    return static_cast<uint32_t>(nodes.size() - 1);
  }

  // Compiles `id` so that it continues at `next`; returns its entry.
  uint32_t node(uint32_t id, uint32_t next) {
    if (overflow_) return 0;
    const Ast& a = ast_[id];
    switch (a.kind) {
      case Ast::Kind::Empty: return next;
      case Ast::Kind::Bytes: return add(NfaNode{NfaNode::Kind::Bytes, a.bytes, {next}});
      case Ast::Kind::Begin: return add(NfaNode{NfaNode::Kind::Begin, {}, {next}});
      case Ast::Kind::End: return add(NfaNode{NfaNode::Kind::End, {}, {next}});
      case Ast::Kind::Concat:
        for (size_t k = a.children.size(); k-- > 0;) next = node(a.children[k], next);
        return next;
      case Ast::Kind::Alternate: {
        NfaNode split{NfaNode::Kind::Split};
        for (const uint32_t child : a.children) split.next.push_back(node(child, next));
        return add(std::move(split));
      }
      case Ast::Kind::Repeat: {
        const uint32_t child = a.children[0];
        uint32_t tail = next;
        if (a.max == kUnbounded) {
          const uint32_t loop = add(NfaNode{NfaNode::Kind::Split});
          const uint32_t body = node(child, loop);
          if (overflow_) return 0;
          nodes[loop].next = {body, next};
          tail = loop;
        } else {
          for (uint32_t k = a.min; k < a.max && !overflow_; ++k) {
            const uint32_t body = node(child, tail);
            tail = add(NfaNode{NfaNode::Kind::Split, {}, {body, tail}});
          }
        }
        for (uint32_t k = 0; k < a.min && !overflow_; ++k) tail = node(child, tail);
        return tail;
      }
    }
    return next;
  }

  const std::vector<Ast>& ast_;
  bool overflow_ = false;
};

}  // namespace

// The subset construction. A state is the set of byte, match and end-anchor nodes reached by empty moves, plus
// whether it is the state before the first byte (where ^ holds). Every later state also holds the pattern's
// start again, since the search may begin at any byte.
struct ByteDfaBuilder {
  ByteDfaBuilder(const std::vector<NfaNode>& nodes, uint32_t start) : nfa(nodes), start_node(start) {}

  const std::vector<NfaNode>& nfa;
  uint32_t start_node;
  std::vector<uint32_t> mark;  // visit stamps for the closures
  uint32_t stamp = 0;

  struct State {
    std::vector<uint32_t> nodes;
    bool at_begin;
    bool operator<(const State& o) const { return std::tie(at_begin, nodes) < std::tie(o.at_begin, o.nodes); }
  };

  // The nodes reached from `seeds` by empty moves; ^ passes only `at_begin`, $ only `at_end`.
  std::vector<uint32_t> closure(std::vector<uint32_t> stack, bool at_begin, bool at_end) {
    ++stamp;
    std::vector<uint32_t> reached;
    while (!stack.empty()) {
      const uint32_t id = stack.back();
      stack.pop_back();
      if (mark[id] == stamp) continue;
      mark[id] = stamp;
      const NfaNode& n = nfa[id];
      switch (n.kind) {
        case NfaNode::Kind::Bytes:
        case NfaNode::Kind::Match: reached.push_back(id); break;
        case NfaNode::Kind::End:
          if (at_end) {
            stack.push_back(n.next[0]);
          } else {
            reached.push_back(id);  // kept: it passes if the text ends here
          }
          break;
        case NfaNode::Kind::Begin:
          if (at_begin) stack.push_back(n.next[0]);
          break;
        case NfaNode::Kind::Split:
          for (size_t k = n.next.size(); k-- > 0;) stack.push_back(n.next[k]);
          break;
      }
    }
    std::sort(reached.begin(), reached.end());
    return reached;
  }

  bool holds_match(const std::vector<uint32_t>& nodes) const {
    return std::any_of(nodes.begin(), nodes.end(), [&](uint32_t id) { return nfa[id].kind == NfaNode::Kind::Match; });
  }

  // Whether the pattern matches when the text ends in `state`: its end anchors pass (and, before the first byte,
  // its begin anchors too).
  bool end_accepts(const State& state) {
    std::vector<uint32_t> seeds;
    if (state.at_begin) {
      seeds.push_back(start_node);
    } else {
      for (const uint32_t id : state.nodes) {
        if (nfa[id].kind == NfaNode::Kind::End) seeds.push_back(nfa[id].next[0]);
      }
    }
    return holds_match(closure(std::move(seeds), state.at_begin, true));
  }

  std::optional<ByteDfa> build(bool bytewise_rows) {
    mark.assign(nfa.size(), 0);

    // Bytes that every byte node treats alike share a class.
    std::array<uint8_t, 256> byte_class{};
    uint32_t classes = 1;
    for (const NfaNode& n : nfa) {
      if (n.kind != NfaNode::Kind::Bytes) continue;
      std::map<std::pair<uint8_t, bool>, uint8_t> split;
      for (unsigned c = 0; c < 256; ++c) split.emplace(std::pair{byte_class[c], n.bytes.has(c)}, 0);
      uint8_t next_id = 0;
      for (auto& entry : split) entry.second = next_id++;
      for (unsigned c = 0; c < 256; ++c) byte_class[c] = split[{byte_class[c], n.bytes.has(c)}];
      classes = next_id;
    }
    std::array<unsigned, 256> representative{};
    for (unsigned c = 256; c-- > 0;) representative[byte_class[c]] = c;

    std::map<State, uint32_t> ids;
    std::vector<State> states;
    std::vector<std::vector<uint32_t>> moves;  // by state and class
    const auto intern = [&](State s) -> std::optional<uint32_t> {
      const auto found = ids.find(s);
      if (found != ids.end()) return found->second;
      if (states.size() >= kMaxStates || (states.size() + 1) * classes > kMaxMoves) return std::nullopt;
      const uint32_t id = static_cast<uint32_t>(states.size());
      ids.emplace(s, id);
      states.push_back(std::move(s));
      return id;
    };
    if (!intern(State{closure({start_node}, true, false), true})) return std::nullopt;
    for (uint32_t s = 0; s < states.size(); ++s) {
      moves.emplace_back(classes, 0);
      if (holds_match(states[s].nodes)) {
        std::fill(moves[s].begin(), moves[s].end(), s);
        continue;
      }
      for (uint32_t k = 0; k < classes; ++k) {
        std::vector<uint32_t> seeds{start_node};
        for (const uint32_t id : states[s].nodes) {
          if (nfa[id].kind == NfaNode::Kind::Bytes && nfa[id].bytes.has(representative[k])) {
            seeds.push_back(nfa[id].next[0]);
          }
        }
        const std::optional<uint32_t> to = intern(State{closure(std::move(seeds), false, false), false});
        if (!to) return std::nullopt;
        moves[s][k] = *to;
      }
    }

    // Settling: a matched state stays matched; a state from which no match is reachable never matches.
    const size_t count = states.size();
    std::vector<uint8_t> matched(count), accepts(count), live(count);
    for (size_t s = 0; s < count; ++s) {
      matched[s] = holds_match(states[s].nodes);
      accepts[s] = matched[s] || end_accepts(states[s]);
      live[s] = accepts[s];
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t s = 0; s < count; ++s) {
        if (live[s]) continue;
        if (std::any_of(moves[s].begin(), moves[s].end(), [&](uint32_t t) { return live[t] != 0; })) {
          live[s] = 1;
          changed = true;
        }
      }
    }

    // Open states first, then one never-matching state, then one matched state.
    std::vector<uint32_t> number(count);
    uint32_t open = 0;
    for (size_t s = 0; s < count; ++s) {
      if (live[s] && !matched[s]) number[s] = open++;
    }
    const uint32_t never = open, done = open + 1;
    for (size_t s = 0; s < count; ++s) {
      if (matched[s]) {
        number[s] = done;
      } else if (!live[s]) {
        number[s] = never;
      }
    }

    ByteDfa dfa;
    // A small automaton gets a row of 256 moves per state, every byte its own class, so that a step needs no
    // class lookup.
    dfa.bytewise_ = bytewise_rows && (done + 1) * 256 <= kMaxBytewiseMoves;
    dfa.shift_ = dfa.bytewise_ ? 8 : static_cast<uint32_t>(std::bit_width(classes - 1));
    const uint32_t row = uint32_t{1} << dfa.shift_;
    for (unsigned c = 0; c < 256; ++c) dfa.byte_class_[c] = dfa.bytewise_ ? static_cast<uint8_t>(c) : byte_class[c];
    dfa.next_.assign(static_cast<size_t>(done + 1) * row, 0);
    dfa.end_accepts_.assign(done + 1, 0);
    for (size_t s = 0; s < count; ++s) {
      const uint32_t from = number[s];
      dfa.end_accepts_[from] = accepts[s];
      for (uint32_t k = 0; k < row; ++k) {
        const uint32_t cls = dfa.bytewise_ ? byte_class[k] : k;
        if (cls < classes) dfa.next_[from * row + k] = number[moves[s][cls]] * row;
      }
    }
    for (uint32_t k = 0; k < row; ++k) {
      dfa.next_[never * row + k] = never * row;
      dfa.next_[done * row + k] = done * row;
    }
    dfa.end_accepts_[never] = 0;
    dfa.end_accepts_[done] = 1;
    dfa.start_ = number[0] * row;
    dfa.settled_ = never * row;
    dfa.matched_ = done * row;
    return dfa;
  }
};

template <bool Bytewise>
uint64_t ByteDfa::walk(const std::string_view* texts, int count) const {
  const uint32_t* next = next_.data();
  const uint8_t* classes = byte_class_.data();
  const auto step = [&](size_t state, unsigned char byte) {
    return next[state + (Bytewise ? byte : classes[byte])];
  };
  uint64_t out = 0;
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const auto* b0 = reinterpret_cast<const unsigned char*>(texts[k].data());
    const auto* b1 = reinterpret_cast<const unsigned char*>(texts[k + 1].data());
    const auto* b2 = reinterpret_cast<const unsigned char*>(texts[k + 2].data());
    const auto* b3 = reinterpret_cast<const unsigned char*>(texts[k + 3].data());
    const size_t common = std::min(std::min(texts[k].size(), texts[k + 1].size()),
                                   std::min(texts[k + 2].size(), texts[k + 3].size()));
    // Settled states step to themselves, so the common prefix needs no test per byte. The states are held as
    // 64-bit indices, which spares a zero extension per step.
    size_t s0 = start_, s1 = start_, s2 = start_, s3 = start_;
    for (size_t i = 0; i < common; ++i) {
      s0 = step(s0, b0[i]);
      s1 = step(s1, b1[i]);
      s2 = step(s2, b2[i]);
      s3 = step(s3, b3[i]);
    }
    const size_t state[4] = {s0, s1, s2, s3};
    for (int j = 0; j < 4; ++j) {
      const std::string_view text = texts[k + j];
      if (!finish(static_cast<uint32_t>(state[j]), text.substr(common))) out |= uint64_t{1} << (k + j);
    }
  }
  for (; k < count; ++k) {
    if (!search(texts[k])) out |= uint64_t{1} << k;
  }
  return out;
}

uint64_t ByteDfa::misses(const std::string_view* texts, int count) const {
  return bytewise_ ? walk<true>(texts, count) : walk<false>(texts, count);
}

std::optional<ByteDfa> ByteDfa::build(std::string_view pattern, bool bytewise_rows) {
  if (pattern.size() > kMaxPatternBytes) return std::nullopt;
  uint32_t root = 0;
  const std::optional<std::vector<Ast>> ast = Parser(pattern).parse(root);
  if (!ast) return std::nullopt;
  NfaCompiler compiler(*ast);
  const std::optional<uint32_t> start = compiler.compile(root);
  if (!start) return std::nullopt;
  return ByteDfaBuilder(compiler.nodes, *start).build(bytewise_rows);
}

}  // namespace qv
