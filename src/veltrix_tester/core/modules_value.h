// Dynamic values: what a loaded module's members, a callable's arguments and its result are.
//
// A `Value` is one of: none, bool, integer, real, text, list, map (text keys, insertion
// order), object handle (a shared pointer to any C++ object together with its type, such as an
// agent or an agent network) or callable (takes positional and named arguments, returns a
// value). None, bool, numbers, text, lists and maps are plain data with value semantics:
// copying a value copies the data, so a callee never changes its caller's list or map. Object
// handles and callables are references: copies share the object, and `is` tells whether two
// values are the very same object.
//
// Threads: a `Value` is as thread-safe as a `std::string`; distinct values may be used from
// distinct threads, one value from several threads only for reading. The objects behind handles
// and the code behind callables bring their own rules.
#ifndef VELTRIX_TESTER_CORE_MODULES_VALUE_H_
#define VELTRIX_TESTER_CORE_MODULES_VALUE_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json.h"

namespace veltrix_tester::modules {

class Value;

// A list of values.
using List = std::vector<Value>;

// A map from text keys to values that keeps its keys in insertion order; replacing the value of
// a key keeps the key's place. Two maps are equal when they hold the same keys with equal
// values, whatever their order.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  bool contains(std::string_view key) const;
  // The value of `key`, or nullptr when the map lacks it.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value of `key`; KeyError when the map lacks it.
  const Value& at(std::string_view key) const;
  // Sets `key` to `value`: replaces the value in place, or appends the key.
  void set(std::string key, Value value);
  // Removes `key`; returns whether it was there.
  bool erase(std::string_view key);

  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<Entry> entries_;
};

// The arguments of one call: positional arguments in order and named arguments.
struct Arguments {
  List positional;
  Map named;
};

// The code behind a callable value. It may throw any exception; `Value::call` lets exceptions
// derived from std::exception and StopRequested through and turns any other into a
// RuntimeError.
using Function = std::function<Value(const Arguments&)>;

class Value {
 public:
  enum class Kind { kNone, kBool, kInteger, kReal, kText, kList, kMap, kObject, kCallable };

  // None.
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}    // NOLINT: implicit by design
  Value(bool value) : data_(value) {}  // NOLINT
  // Any integral type but bool and the character types. An unsigned value above the largest
  // 64-bit signed integer throws ValueError.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
      Value(T value)
      : data_(checked_integer(value)) {}                        // NOLINT
  Value(double value) : data_(value) {}                         // NOLINT
  Value(float value) : data_(static_cast<double>(value)) {}     // NOLINT
  Value(std::string value) : data_(std::move(value)) {}         // NOLINT
  Value(std::string_view value) : data_(std::string(value)) {}  // NOLINT
  // A null pointer gives none.
  Value(const char* value);                       // NOLINT
  Value(List value) : data_(std::move(value)) {}  // NOLINT
  Value(Map value) : data_(std::move(value)) {}   // NOLINT

  // A handle on `object`, remembering `T` as its type; a null pointer gives none. The handle
  // shares ownership: the object lives as long as any copy of the value (or anyone else) holds
  // it, also after the module that made it has been purged.
  template <typename T>
  static Value object(std::shared_ptr<T> object) {
    if (object == nullptr) return Value();
    std::shared_ptr<void> pointer = std::const_pointer_cast<std::remove_cv_t<T>>(std::move(object));
    Value value;
    value.data_ = Object{std::move(pointer), std::type_index(typeid(T))};
    return value;
  }
  // A callable running `function`; `name` is only shown in messages.
  static Value function(Function function, std::string name = "");

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  // "none", "bool", "integer", "real", "text", "list", "map", "object" or "callable".
  static std::string_view kind_name(Kind kind) noexcept;
  // The kind's name; for an object handle "object of type <C++ type>", for a callable with a
  // name "callable 'name'". For messages.
  std::string description() const;

  bool is_none() const noexcept { return kind() == Kind::kNone; }
  bool is_bool() const noexcept { return kind() == Kind::kBool; }
  bool is_integer() const noexcept { return kind() == Kind::kInteger; }
  bool is_real() const noexcept { return kind() == Kind::kReal; }
  bool is_text() const noexcept { return kind() == Kind::kText; }
  bool is_list() const noexcept { return kind() == Kind::kList; }
  bool is_map() const noexcept { return kind() == Kind::kMap; }
  bool is_object() const noexcept { return kind() == Kind::kObject; }
  bool is_callable() const noexcept { return kind() == Kind::kCallable; }

  // Typed access. Each throws TypeError ("expected text, got integer") when the value is of
  // another kind. `as_real` also takes an integer.
  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_real() const;
  const std::string& as_text() const;
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();

  // True when the value is an object handle made from a `std::shared_ptr<T>`.
  template <typename T>
  bool holds() const noexcept {
    const auto* object = std::get_if<Object>(&data_);
    return object != nullptr && object->type == std::type_index(typeid(T));
  }
  // The object behind the handle. TypeError when the value is not an object handle, or is a
  // handle on an object of another type than `T` (the type given at `object`, compared
  // exactly: a handle made from a derived class is not read as its base).
  template <typename T>
  std::shared_ptr<T> as_object() const {
    const Object& object = expect_object(std::type_index(typeid(T)));
    return std::static_pointer_cast<T>(object.pointer);
  }
  // The C++ type of the object behind a handle; TypeError for other kinds.
  std::type_index object_type() const;
  // The object behind a handle, whatever its type (for code that passes it on without using it,
  // such as a run context); TypeError for other kinds.
  std::shared_ptr<void> object_pointer() const;

  // Calls a callable with the given arguments and returns its result; the callee's exceptions
  // derived from std::exception, and StopRequested, pass through unchanged; any other exception
  // becomes RuntimeError "<description> raised an exception of unknown type (<type>)", so that
  // a caller's std::exception guard holds. TypeError when the value is not callable.
  Value call(const Arguments& arguments) const;
  Value operator()(List positional = {}, Map named = {}) const;

  // The items of a list of exactly `count` items: TypeError when the value is not a list,
  // ValueError when it holds another number of items.
  List unpack(std::size_t count) const;

  // Truth value: none, false, zero, empty text, empty list and empty map are false; everything
  // else, object handles and callables included, is true.
  bool truthy() const noexcept;

  // True when both are none, or both are handles on the same object, or both are the same
  // callable (copies of one `function` value). Data values are never the same object.
  bool is(const Value& other) const noexcept;

  // Equality: data values compare by content (an integer and a real compare as numbers);
  // object handles and callables by identity, as `is`.
  friend bool operator==(const Value& a, const Value& b);

  // Conversion from JSON: null, bool, numbers, text, arrays and objects (keys kept in order).
  // An unsigned JSON number above the 64-bit signed range becomes a real.
  static Value from_json(const Json& json);
  // Conversion to JSON; TypeError for object handles and callables, also inside lists and maps.
  Json to_json() const;

  // A readable form for messages and test output: data in literal form ("['a', 1]"), object
  // handles as "<object of type T>", callables as "<callable 'name'>".
  std::string repr() const;

 private:
  struct Object {
    std::shared_ptr<void> pointer;
    std::type_index type;
  };
  struct Callable {
    Function function;
    std::string name;
  };

  template <std::integral T>
  static std::int64_t checked_integer(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) throw_integer_out_of_range();
    }
    return static_cast<std::int64_t>(value);
  }
  [[noreturn]] static void throw_integer_out_of_range();
  [[noreturn]] void throw_kind_mismatch(Kind expected) const;
  const Object& expect_object(std::type_index type) const;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map, Object,
               std::shared_ptr<const Callable>>
      data_;
};

// Map's members that need Value complete (a vector's element type must be complete wherever the
// vector is used).
inline std::size_t Map::size() const noexcept { return entries_.size(); }
inline bool Map::empty() const noexcept { return entries_.empty(); }
inline Map::const_iterator Map::begin() const noexcept { return entries_.begin(); }
inline Map::const_iterator Map::end() const noexcept { return entries_.end(); }

// For test output.
void PrintTo(const Value& value, std::ostream* out);

// The name of a C++ type as written in source ("agents::Agent"), for messages.
std::string type_name(std::type_index type);

}  // namespace veltrix_tester::modules

#endif  // VELTRIX_TESTER_CORE_MODULES_VALUE_H_
