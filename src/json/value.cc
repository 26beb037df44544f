/*
 * Builds, copies, edits and compares JSON values, and packs an array or object tree into one
 * frozen block. A value is Inline in its own bytes, on the Heap by itself, the Document that owns
 * a frozen block, or Borrowed from inside such a block. Edits go through built_members or
 * mutable_array, which first turn a frozen container into a vector; copying a frozen container
 * freezes it again into a new block, independent of the source. Object members are kept sorted by
 * name with no name twice, and lookup, insertion and comparison rely on that order.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "json/layout.h"

namespace qv {
namespace {

[[noreturn]] void wrong_kind(const char* what) { throw std::logic_error(std::string("JSON value is not ") + what); }

// Must order names exactly as the lower_bound searches below do, or members sorted here would not
// be found there.
bool name_less(const JsonMember& a, const JsonMember& b) { return a.name() < b.name(); }

// Blocks come from std::malloc, so a guard must return them with std::free, not delete.
struct FreeBlock {
  void operator()(unsigned char* block) const { std::free(block); }
};

}  // namespace

JsonValue JsonValue::number(int64_t value) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check. It writes no terminator; the length comes from the end
  // pointer.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  return number_text(std::string_view(digits, static_cast<size_t>(end - digits)));
}

JsonValue JsonValue::number(uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  return number_text(std::string_view(digits, static_cast<size_t>(end - digits)));
}

JsonValue JsonValue::text_value(Kind kind, std::string_view text) {
  if (text.size() <= kInlineText) return inline_text(kind, text.data(), text.size());
  // Allocated with malloc because release() hands every Heap text to std::free.
  void* bytes = std::malloc(text.size());
  if (bytes == nullptr) throw std::bad_alloc();
  std::memcpy(bytes, text.data(), text.size());
  JsonValue v(kind);
  v.set_pointer(Storage::Heap, bytes, text.size());
  return v;
}

JsonValue JsonValue::array(Array items) {
  JsonValue v(Kind::Array);
  // An empty array stays Inline and allocates nothing; mutable_array makes the vector at the first
  // change.
  if (!items.empty()) v.set_pointer(Storage::Heap, new Array(std::move(items)), 0);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v(Kind::Object);
  if (members.empty()) return v;
  // sort_members gathers the members to keep at the front and returns their number; the leftovers
  // behind them are erased here. Given b=1, a=2, b=3 it returns 2, leaving a=2, b=3.
  members.erase(members.begin() + static_cast<ptrdiff_t>(JsonLayout::sort_members(members.data(), members.size())),
                members.end());
  v.set_pointer(Storage::Heap, new std::vector<JsonMember>(std::move(members)), 0);
  return v;
}

JsonValue::JsonValue(const JsonValue& other) {
  if (other.storage() == Storage::Inline) {
    std::memcpy(raw_, other.raw_, sizeof(raw_));
    return;
  }
  // Built in a local first: if an allocation throws midway, the local's destructor cleans up,
  // while this object's own destructor would not run.
  JsonValue copy;
  switch (other.kind()) {
    case Kind::Number:
    case Kind::String:
      copy = text_value(other.kind(), other.text());
      break;
    case Kind::Array:
      // Document and Borrowed arrays are both frozen into a block of their own, so a copy of an
      // inner element outlives the block it was read from.
      if (other.storage() != Storage::Heap) {
        copy = JsonLayout::freeze(other);
      } else {
        copy = JsonValue(Kind::Array);
        // Copying the vector runs this constructor again for each element, so the copy is deep and
        // the recursion follows the nesting.
        copy.set_pointer(Storage::Heap, new Array(*other.heap_array()), 0);
      }
      break;
    case Kind::Object:
      if (other.storage() != Storage::Heap) {
        copy = JsonLayout::freeze(other);
      } else {
        copy = JsonValue(Kind::Object);
        copy.set_pointer(Storage::Heap, new std::vector<JsonMember>(*other.heap_members()), 0);
      }
      break;
    default:
      break;
  }
  take(copy);
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is finished before anything here is dropped, so a failed allocation leaves this value
  // unchanged, and `other` may be a part of it.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // What this held is dropped only after `other` has been taken: `other` may live inside it.
    JsonValue old;
    old.take(*this);
    take(other);
  }
  return *this;
}

// Call only for a value that owns its storage, Heap or Document. A Borrowed pointer leads into the
// middle of its owner's block and must not be freed. The kind matters too: Heap containers are
// vectors made with new, while texts and blocks come from malloc.
void JsonValue::release() noexcept {
  void* owned = const_cast<void*>(pointer());
  if (storage() == Storage::Heap && kind() == Kind::Array) {
    delete heap_array();
  } else if (storage() == Storage::Heap && kind() == Kind::Object) {
    delete heap_members();
  } else {
    std::free(owned);  // a Heap text, or the block of a Document
  }
}

// The result may point into `kept`, so the caller must keep that string alive while it uses the
// name. Only a Document needs the copy, since the other forms free nothing when their vector is
// fetched.
std::string_view JsonValue::kept_while_thawing(std::string_view name, std::string& kept) const {
  if (storage() != Storage::Document) return name;
  kept.assign(name);  // `name` may be one of this object's own, which thawing frees
  return kept;
}

// Gives the object as an editable vector, converting it first if needed. Thawing a Document frees
// its block, so references and views into the old members are dead afterwards.
std::vector<JsonMember>& JsonValue::built_members() {
  if (!is_object()) wrong_kind("an object");
  switch (storage()) {
    case Storage::Heap:
      return *heap_members();
    // An object held Inline has no members yet, so an empty vector replaces it.
    case Storage::Inline: {
      auto* members = new std::vector<JsonMember>();
      set_pointer(Storage::Heap, members, 0);
      return *members;
    }
    case Storage::Document: {
      const JsonMembers frozen = as_object();
      auto* members = new std::vector<JsonMember>(frozen.begin(), frozen.end());
      // The members were copied out while the block was still alive, and the block's address must
      // be saved before set_pointer overwrites it. Should the copying throw, the value still holds
      // its block untouched.
      void* block = const_cast<void*>(pointer());
      set_pointer(Storage::Heap, members, 0);
      std::free(block);
      return *members;
    }
    case Storage::Borrowed:
      break;
  }
  // A borrowed value is only reachable through const paths: its owner thaws before handing out a change.
  throw std::logic_error("JSON value inside a frozen block changed");
}

// The array counterpart of built_members, with the same effect on references into a thawed block.
JsonValue::Array& JsonValue::mutable_array() {
  if (!is_array()) wrong_kind("an array");
  switch (storage()) {
    case Storage::Heap:
      return *heap_array();
    case Storage::Inline: {
      auto* items = new Array();
      set_pointer(Storage::Heap, items, 0);
      return *items;
    }
    case Storage::Document: {
      const Items frozen = as_array();
      // Only this level becomes a vector: each non-empty nested array or object is copied by
      // freezing it into a block of its own.
      auto* items = new Array(frozen.begin(), frozen.end());
      void* block = const_cast<void*>(pointer());
      set_pointer(Storage::Heap, items, 0);
      std::free(block);
      return *items;
    }
    case Storage::Borrowed:
      break;
  }
  throw std::logic_error("JSON value inside a frozen block changed");
}

// Replaces the value of an existing name, or inserts at the sorted place: "b" set in {a, c} goes
// before c. `value` is taken by value, so it is already independent of this object when thawing
// frees the block. An insertion may move the other members and invalidate pointers from
// mutable_find.
void JsonValue::set(std::string_view name, JsonValue value) {
  std::string kept;
  name = kept_while_thawing(name, kept);
  std::vector<JsonMember>& members = built_members();
  // Members are usually set in name order, so the search mostly ends at the back (many names out of order are
  // built with object(members)).
  auto at = std::lower_bound(members.begin(), members.end(), name,
                             [](const JsonMember& member, std::string_view n) { return member.name() < n; });
  if (at != members.end() && at->name() == name) {
    at->value_ = std::move(value);
    return;
  }
  members.insert(at, JsonMember(name, std::move(value)));
}

bool JsonValue::erase(std::string_view name) {
  // Looking first means that an absent name leaves a frozen object frozen.
  if (find(name) == nullptr) return false;
  std::string kept;
  name = kept_while_thawing(name, kept);
  std::vector<JsonMember>& members = built_members();
  auto at = std::lower_bound(members.begin(), members.end(), name,
                             [](const JsonMember& member, std::string_view n) { return member.name() < n; });
  // No check is needed: find saw the name, and thawing keeps both the members and their order.
  members.erase(at);
  return true;
}

// The pointer leads into the member vector, so it holds only until a member is inserted or erased.
// A name that is found thaws the object even if the caller then changes nothing.
JsonValue* JsonValue::mutable_find(std::string_view name) {
  if (find(name) == nullptr) return nullptr;
  std::string kept;
  name = kept_while_thawing(name, kept);
  std::vector<JsonMember>& members = built_members();
  auto at = std::lower_bound(members.begin(), members.end(), name,
                             [](const JsonMember& member, std::string_view n) { return member.name() < n; });
  return &at->value_;
}

void JsonValue::push_back(JsonValue value) { mutable_array().push_back(std::move(value)); }

void JsonValue::reserve(size_t count) { mutable_array().reserve(count); }

// Recursion follows the value's nesting, which the reader bounds (kJsonMaxDepth) and built values keep shallow.
bool JsonValue::operator==(const JsonValue& other) const {
  // How the two values are stored plays no part: a frozen value can equal a built one.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Number:
    // Numbers compare by their text, not their magnitude, so 1e3 and 1000 are different.
    case Kind::String: return text() == other.text();
    case Kind::Array: {
      const Items a = as_array();
      const Items b = other.as_array();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Kind::Object: {
      // Both sides are sorted by name, so a pairwise walk suffices and the order in which members
      // were set does not matter.
      const JsonMembers a = as_object();
      const JsonMembers b = other.as_object();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  }
  return false;
}

const JsonValue* JsonMembers::find(std::string_view name) const {
  auto at = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const JsonMember& member, std::string_view n) { return member.name() < n; });
  if (at == members_.end() || at->name() != name) return nullptr;
  return &at->value();
}

// --- The frozen form --------------------------------------------------------------------------------------------

unsigned char* JsonLayout::allocate(const JsonBlockSize& size) {
  const uint64_t unit_bytes = size.units * kUnit;
  if (size.units > SIZE_MAX / kUnit || size.text_bytes > SIZE_MAX - unit_bytes - kUnit) throw std::bad_alloc();
  // The units come first and the long texts follow them, as freeze lays them out.
  void* block = std::malloc(static_cast<size_t>(unit_bytes + size.text_bytes + kUnit));
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<unsigned char*>(block);
}

// Makes the root, until now a borrower, the owner of its block. The root must point at the block's
// very first byte, because release() passes that same pointer to std::free. A text becomes Heap
// rather than Document, since thawing applies to containers only.
void JsonLayout::own_block(JsonValue& root, const unsigned char* block) {
  if (root.storage() != JsonValue::Storage::Borrowed || root.pointer() != block) {
    throw std::logic_error("JSON block not owned by its first value");
  }
  const bool text = root.is_number() || root.is_string();
  root.set_pointer(text ? JsonValue::Storage::Heap : JsonValue::Storage::Document, block, root.stored_size());
}

// Returns how many members remain at the front; those beyond that count are left over and the
// caller must drop them.
size_t JsonLayout::sort_members(JsonMember* members, size_t count) {
  // Starting at 1 lets counts of 0 and 1 return at once. The strict comparison stops at equal
  // names too, so repeats also reach the sort below.
  size_t ordered = 1;
  while (ordered < count && members[ordered - 1].name() < members[ordered].name()) ++ordered;
  if (ordered >= count) return count;  // already in order with no name twice: the usual case
  // A stable sort keeps members of one name in their order, so the last of each run is the one written last.
  std::stable_sort(members, members + count, name_less);
  // For b=1, a=2, b=3 the sort gives a=2, b=1, b=3. The first b is skipped because its successor
  // has the same name, then b=3 moves to index 1, and 2 is returned.
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && members[i].name() == members[i + 1].name()) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  return kept;
}

// Copies an array or object, however it is stored, into one new block that the result owns. The
// first walk counts the space and the second fills it, so both must visit the same items. Other
// kinds must not be passed, as anything but an array is counted as an object.
JsonValue JsonLayout::freeze(const JsonValue& value) {
  const auto count_of = [](const JsonValue& v) -> uint64_t {
    return v.is_array() ? v.as_array().size() : v.as_object().size();
  };
  if (count_of(value) == 0) return JsonValue(value.kind());

  // The walks keep one frame per open container, so they need memory for the nesting only.
  struct Frame {
    const JsonValue* source;
    unsigned char* run;  // where its elements or members go (the layout walk)
    // Index of the next element to visit; the frame is popped once it reaches the container's
    // count.
    uint64_t next;
  };
  std::vector<Frame> stack;
  const auto element = [](const Frame& frame, uint64_t index) -> const JsonValue& {
    return frame.source->is_array() ? frame.source->as_array()[index] : frame.source->as_object()[index].value();
  };

  JsonBlockSize size;
  stack.push_back({&value, nullptr, 0});
  // An array element takes one unit, an object member two, for its name and its value.
  // {"a":[1,2],"b":3} needs 4 units for the object and 2 for the array.
  size.units = value.is_array() ? count_of(value) : 2 * count_of(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == count_of(*frame.source)) {
      stack.pop_back();
      continue;
    }
    // Advanced before a child is pushed, because push_back may move the stack and leave `frame`
    // dangling.
    const uint64_t index = frame.next++;
    if (frame.source->is_object()) size.add_text(frame.source->as_object()[index].name().size());
    const JsonValue& item = element(frame, index);
    if (item.is_number() || item.is_string()) size.add_text(item.text().size());
    // Empty containers have no run, so they add neither units nor a frame.
    if ((item.is_array() || item.is_object()) && count_of(item) != 0) {
      size.units += item.is_array() ? count_of(item) : 2 * count_of(item);
      stack.push_back({&item, nullptr, 0});
    }
  }

  // Until the root takes over, this guard frees the block if the layout walk throws, for instance
  // when the stack cannot grow.
  std::unique_ptr<unsigned char, FreeBlock> block(allocate(size));
  unsigned char* next_unit = block.get();
  char* next_text = reinterpret_cast<char*>(block.get() + size.units * kUnit);
  const auto copy_text = [&](JsonValue::Kind kind, std::string_view text) {
    if (text.size() > kInlineText) {
      std::memcpy(next_text, text.data(), text.size());
      next_text += text.size();
      // next_text has already moved past the copy, so its start is found by stepping back.
      return JsonLayout::text(kind, next_text - text.size(), text.size());
    }
    return JsonLayout::text(kind, text.data(), text.size());
  };
  const auto reserve_run = [&](const JsonValue& container) {
    unsigned char* run = next_unit;
    next_unit += (container.is_array() ? 1 : 2) * count_of(container) * kUnit;
    return run;
  };
  // The root's run is reserved first so that it begins at the block's start, which own_block
  // insists on.
  unsigned char* root_run = reserve_run(value);
  stack.push_back({&value, root_run, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const JsonValue& source = *frame.source;
    if (frame.next == count_of(source)) {
      stack.pop_back();
      continue;
    }
    const uint64_t index = frame.next++;
    // In {"a":[1,2],"b":3} member b has index 1 and lands at unit 2, while the array's run takes
    // units 4 and 5, behind the root's four.
    unsigned char* slot = frame.run + (source.is_array() ? 1 : 2) * index * kUnit;
    const JsonValue& item = element(frame, index);
    JsonValue copy;
    if (item.is_number() || item.is_string()) {
      copy = copy_text(item.kind(), item.text());
    } else if ((item.is_array() || item.is_object()) && count_of(item) != 0) {
      unsigned char* run = reserve_run(item);
      // The container refers to its run before the run is filled; the frame pushed next fills it.
      copy = container(item.kind(), run, count_of(item));
      stack.push_back({&item, run, 0});  // `frame` is not used after this
    } else {
      copy = JsonValue(item);  // null, a boolean or an empty container: held inline
    }
    if (source.is_array()) {
      // The slot is raw memory, so the element must be constructed in it; an assignment would
      // treat the garbage there as an old value and release it.
      new (slot) JsonValue(std::move(copy));
    } else {
      new (slot) JsonMember(copy_text(JsonValue::Kind::String, source.as_object()[index].name()), std::move(copy));
    }
  }
  JsonValue root = container(value.kind(), root_run, count_of(value));
  // From here on the root frees the block, so the guard has to let go of it, or it would be freed
  // twice.
  own_block(root, block.release());
  return root;
}

}  // namespace qv
