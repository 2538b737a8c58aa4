/*
 * Implements the dynamic Value and its insertion-ordered Map. Constructors and factories fill the
 * variant. The typed accessors read it back, or throw TypeError through one shared mismatch
 * helper, and call runs a callable's Function while turning exceptions of unknown type into
 * RuntimeError. Equality, truthiness and identity switch on kind(), whose number is the variant
 * index, so each case can use std::get without a check. JSON conversion walks lists and maps
 * recursively in both directions, repr reuses to_json only for scalars, and type_name demangles
 * C++ type names for every message that names an object's type.
 */
#include "veltrix_tester/core/modules_value.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "veltrix_tester/core/text.h"

namespace veltrix_tester::modules {

// ---------------------------------------------------------------------------------------------
// Map

Map::Map(std::initializer_list<Entry> entries) {
  // Goes through set, so a key repeated in the list keeps its first position and takes the last
  // value: {{"a", 1}, {"a", 2}} holds one entry, "a" = 2.
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

bool Map::contains(std::string_view key) const { return find(key) != nullptr; }

// A linear scan in insertion order; keys are unique because set replaces in place, so the first
// match is the only one.
const Value* Map::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const Value& Map::at(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) throw KeyError(std::string(key));
  return *value;
}

void Map::set(std::string key, Value value) {
  // Replacing in place keeps the key's position; only a key not yet present is appended at the
  // end.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Map::erase(std::string_view key) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return entry.first == key; });
  if (it == entries_.end()) return false;
  // Erasing from the vector shifts the later entries down, so the remaining keys keep their
  // relative order.
  entries_.erase(it);
  return true;
}

bool operator==(const Map& a, const Map& b) {
  // Sizes are checked first so that, with unique keys, finding every key of a in b proves the key
  // sets are the same; order is ignored, so {a: 1, b: 2} equals {b: 2, a: 1}.
  if (a.size() != b.size()) return false;
  for (const Map::Entry& entry : a) {
    const Value* other = b.find(entry.first);
    if (other == nullptr || !(*other == entry.second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(const char* value) {
  // A null pointer leaves data_ as monostate, so a null const char* gives none rather than empty
  // text.
  if (value != nullptr) data_ = std::string(value);
}

Value Value::function(Function function, std::string name) {
  // Rejecting an empty std::function here means call never invokes an empty one.
  if (!function) throw ValueError("A callable value needs a function");
  Value value;
  // The Callable sits behind a shared pointer, so copies of the value share it and is() can
  // compare the pointers.
  value.data_ = std::make_shared<const Callable>(Callable{std::move(function), std::move(name)});
  return value;
}

std::string_view Value::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kBool:
      return "bool";
    case Kind::kInteger:
      return "integer";
    case Kind::kReal:
      return "real";
    case Kind::kText:
      return "text";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kObject:
      return "object";
    case Kind::kCallable:
      return "callable";
  }
  // Reached only for a Kind outside the listed enumerators, such as one made by a cast.
  return "value";
}

std::string Value::description() const {
  if (const auto* object = std::get_if<Object>(&data_)) {
    return "object of type " + type_name(object->type);
  }
  if (const auto* callable = std::get_if<std::shared_ptr<const Callable>>(&data_)) {
    // A callable with an empty name falls through to the plain kind name "callable".
    if (!(*callable)->name.empty()) return "callable " + text::quoted_literal((*callable)->name);
  }
  return std::string(kind_name(kind()));
}

void Value::throw_integer_out_of_range() {
  throw ValueError("Integer out of range: values above 9223372036854775807 cannot be held");
}

void Value::throw_kind_mismatch(Kind expected) const {
  throw TypeError("Expected " + std::string(kind_name(expected)) + ", got " + description());
}

bool Value::as_bool() const {
  if (const auto* value = std::get_if<bool>(&data_)) return *value;
  // throw_kind_mismatch is [[noreturn]], so this and the other accessors never fall off their end
  // without a value.
  throw_kind_mismatch(Kind::kBool);
}

std::int64_t Value::as_integer() const {
  if (const auto* value = std::get_if<std::int64_t>(&data_)) return *value;
  throw_kind_mismatch(Kind::kInteger);
}

double Value::as_real() const {
  if (const auto* value = std::get_if<double>(&data_)) return *value;
  // An integer widens to double, so Value(3).as_real() gives 3.0; integers beyond 2^53 may round
  // in the conversion.
  if (const auto* value = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*value);
  throw_kind_mismatch(Kind::kReal);
}

const std::string& Value::as_text() const {
  if (const auto* value = std::get_if<std::string>(&data_)) return *value;
  throw_kind_mismatch(Kind::kText);
}

const List& Value::as_list() const {
  if (const auto* value = std::get_if<List>(&data_)) return *value;
  throw_kind_mismatch(Kind::kList);
}

List& Value::as_list() {
  if (auto* value = std::get_if<List>(&data_)) return *value;
  throw_kind_mismatch(Kind::kList);
}

const Map& Value::as_map() const {
  if (const auto* value = std::get_if<Map>(&data_)) return *value;
  throw_kind_mismatch(Kind::kMap);
}

Map& Value::as_map() {
  if (auto* value = std::get_if<Map>(&data_)) return *value;
  throw_kind_mismatch(Kind::kMap);
}

const Value::Object& Value::expect_object(std::type_index type) const {
  const auto* object = std::get_if<Object>(&data_);
  // Two messages tell a value of another kind apart from a handle on an object of another type.
  if (object == nullptr) {
    throw TypeError("Expected an object of type " + type_name(type) + ", got " + description());
  }
  if (object->type != type) {
    throw TypeError("Expected an object of type " + type_name(type) + ", got an object of type " +
                    type_name(object->type));
  }
  return *object;
}

std::type_index Value::object_type() const {
  if (const auto* object = std::get_if<Object>(&data_)) return object->type;
  throw_kind_mismatch(Kind::kObject);
}

std::shared_ptr<void> Value::object_pointer() const {
  if (const auto* object = std::get_if<Object>(&data_)) return object->pointer;
  throw_kind_mismatch(Kind::kObject);
}

Value Value::call(const Arguments& arguments) const {
  const auto* callable = std::get_if<std::shared_ptr<const Callable>>(&data_);
  if (callable == nullptr) throw TypeError("Not callable: " + description());
  // Keep the callable alive for the whole call, even if the call replaces the value it came from.
  const std::shared_ptr<const Callable> keep = *callable;
  try {
    return keep->function(arguments);
  } catch (const std::exception&) {
    throw;
  } catch (const StopRequested&) {
    throw;
  } catch (...) {
    // Plug-in code may throw anything; callers guard with std::exception, so a foreign
    // exception becomes one here instead of passing every guard and ending the program.
    const std::type_info* thrown = abi::__cxa_current_exception_type();
    throw RuntimeError(description() + " raised an exception of unknown type" +
                       (thrown != nullptr ? " (" + type_name(std::type_index(*thrown)) + ")" : ""));
  }
}

Value Value::operator()(List positional, Map named) const {
  return call(Arguments{std::move(positional), std::move(named)});
}

List Value::unpack(std::size_t count) const {
  const auto* list = std::get_if<List>(&data_);
  if (list == nullptr) throw TypeError("Cannot unpack " + description() + ": not a list");
  if (list->size() != count) {
    throw ValueError("Expected " + std::to_string(count) + " items to unpack, got " +
                     std::to_string(list->size()));
  }
  // Returns a copy of the list; the value itself is left as it was.
  return *list;
}

bool Value::truthy() const noexcept {
  // Each case reads the alternative that kind() names. A NaN real compares unequal to 0.0, so it
  // counts as true.
  switch (kind()) {
    case Kind::kNone:
      return false;
    case Kind::kBool:
      return std::get<bool>(data_);
    case Kind::kInteger:
      return std::get<std::int64_t>(data_) != 0;
    case Kind::kReal:
      return std::get<double>(data_) != 0.0;
    case Kind::kText:
      return !std::get<std::string>(data_).empty();
    case Kind::kList:
      return !std::get<List>(data_).empty();
    case Kind::kMap:
      return !std::get<Map>(data_).empty();
    case Kind::kObject:
    case Kind::kCallable:
      return true;
  }
  return true;
}

bool Value::is(const Value& other) const noexcept {
  if (kind() != other.kind()) return false;
  // Only none, object handles and callables can be identical; data kinds fall to default, so
  // Value(1).is(Value(1)) is false even though the two are equal. Handles compare only their
  // stored pointers, not their recorded types.
  switch (kind()) {
    case Kind::kNone:
      return true;
    case Kind::kObject:
      return std::get<Object>(data_).pointer == std::get<Object>(other.data_).pointer;
    case Kind::kCallable:
      return std::get<std::shared_ptr<const Callable>>(data_) ==
             std::get<std::shared_ptr<const Callable>>(other.data_);
    default:
      return false;
  }
}

bool operator==(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  // Numbers are compared before kinds, so an integer and a real compare by value: 2 == 2.0 through
  // as_real. Bool is not counted as a number, so true does not equal 1.
  const bool a_number = a.is_integer() || a.is_real();
  const bool b_number = b.is_integer() || b.is_real();
  if (a_number && b_number) {
    // Two integers compare exactly; converting both to double would make 9007199254740993 equal to
    // 9007199254740992.
    if (a.is_integer() && b.is_integer()) return a.as_integer() == b.as_integer();
    return a.as_real() == b.as_real();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNone:
      return true;
    case Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Kind::kText:
      return a.as_text() == b.as_text();
    case Kind::kList:
      return a.as_list() == b.as_list();
    case Kind::kMap:
      return a.as_map() == b.as_map();
    default:
      // Object handles and callables compare by identity.
      return a.is(b);
  }
}

Value Value::from_json(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    // A discarded value maps to none, like null.
    case Json::value_t::discarded:
      return Value();
    case Json::value_t::boolean:
      return Value(json.get<bool>());
    case Json::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto number = json.get<std::uint64_t>();
      // Unsigned numbers above the int64 range become reals: 18446744073709551615 turns into a
      // real near 1.8e19 and loses its exact value.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<double>(number));
      }
      return Value(static_cast<std::int64_t>(number));
    }
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string:
      return Value(json.get<std::string>());
    case Json::value_t::array: {
      List list;
      list.reserve(json.size());
      for (const Json& item : json) list.push_back(from_json(item));
      return Value(std::move(list));
    }
    case Json::value_t::object: {
      Map map;
      // Each key goes through set, so it is appended once in the order items() yields it.
      for (const auto& [key, item] : json.items()) map.set(key, from_json(item));
      return Value(std::move(map));
    }
    case Json::value_t::binary:
      break;
  }
  // Only binary reaches this point; every other type returns inside the switch.
  throw TypeError("JSON binary values have no value form");
}

Json Value::to_json() const {
  switch (kind()) {
    case Kind::kNone:
      return Json(nullptr);
    case Kind::kBool:
      return Json(std::get<bool>(data_));
    case Kind::kInteger:
      return Json(std::get<std::int64_t>(data_));
    case Kind::kReal:
      return Json(std::get<double>(data_));
    case Kind::kText:
      return Json(std::get<std::string>(data_));
    case Kind::kList: {
      Json array = Json::array();
      // The recursion throws TypeError for an object handle or callable nested at any depth, and
      // the partly built array is dropped.
      for (const Value& item : std::get<List>(data_)) array.push_back(item.to_json());
      return array;
    }
    case Kind::kMap: {
      Json object = Json::object();
      // Map iteration follows insertion order.
      for (const auto& [key, item] : std::get<Map>(data_)) object[key] = item.to_json();
      return object;
    }
    case Kind::kObject:
    case Kind::kCallable:
      break;
  }
  throw TypeError("No JSON form for " + description());
}

std::string Value::repr() const {
  // Lists and maps are formatted here rather than through to_json, so a nested handle or callable
  // prints as "<...>" instead of throwing, as in ['a', <callable 'f'>]. Only the scalar kinds
  // reach to_json and literal_form.
  switch (kind()) {
    case Kind::kObject:
    case Kind::kCallable:
      return "<" + description() + ">";
    case Kind::kList: {
      std::string out = "[";
      const List& list = std::get<List>(data_);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += list[i].repr();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : std::get<Map>(data_)) {
        if (!first) out += ", ";
        first = false;
        out += text::quoted_literal(key) + ": " + item.repr();
      }
      return out + "}";
    }
    default:
      return text::literal_form(to_json());
  }
}

void PrintTo(const Value& value, std::ostream* out) { *out << value.repr(); }

std::string type_name(std::type_index type) {
  int status = 0;
  // With null buffer and length, __cxa_demangle allocates the result itself; a nonzero status, as
  // for a name that is not a valid mangled name, falls back to the raw type name.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);  // NOLINT: allocated by the demangler with malloc
  return name;
}

}  // namespace veltrix_tester::modules
