/*
 * Checks Value, the dynamic value type of the modules layer, through its public calls alone. It
 * covers building values from C++ scalars, text, lists and maps; typed accessors that throw
 * TypeError naming the wanted and the actual kind; object handles and callables that share
 * ownership; and equality, identity, truth, unpacking, JSON and literal forms. Each test builds
 * its own values, so the tests share no state and need no order. Error messages are compared as
 * whole strings, so any change to a message in Value must be matched here.
 */
#include "veltrix_tester/core/modules_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace veltrix_tester::modules {
namespace {

// Thing carries an id so a test can read back through a handle and see the very object it stored;
// OtherThing serves only as a different type for mismatches in holds and as_object.
struct Thing {
  int id = 0;
};
struct OtherThing {};

// Each constructor maps onto one kind: both kinds of null pointer give none, and every integer
// width gives integer, so uint8_t 200 stays 200 rather than turning negative.
TEST(ValueTest, KindsAndAccessors) {
  EXPECT_TRUE(Value().is_none());
  EXPECT_TRUE(Value(nullptr).is_none());
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).is_none());
  EXPECT_EQ(Value(true).as_bool(), true);
  EXPECT_EQ(Value(7).as_integer(), 7);
  EXPECT_EQ(Value(std::int64_t{-3}).as_integer(), -3);
  EXPECT_EQ(Value(std::uint8_t{200}).as_integer(), 200);
  EXPECT_EQ(Value(2.5).as_real(), 2.5);
  EXPECT_EQ(Value(4).as_real(), 4.0);  // an integer reads as a real
  EXPECT_EQ(Value("text").as_text(), "text");
  EXPECT_EQ(Value(std::string_view("view")).as_text(), "view");
  EXPECT_EQ(Value(List{1, "a"}).as_list().size(), 2u);
  EXPECT_EQ(Value(Map{{"k", 1}}).as_map().at("k"), Value(1));
}

// Each case pairs a value with an accessor of another kind: a bool does not pass as an integer
// even though C++ would convert it, and none is its own kind, apart from an empty list.
TEST(ValueTest, WrongKindIsATypeErrorNamingBothKinds) {
  struct Case {
    Value value;
    std::function<void(const Value&)> access;
    std::string message;
  };
  const Case cases[] = {
      {Value(1), [](const Value& v) { (void)v.as_text(); }, "Expected text, got integer"},
      {Value("1"), [](const Value& v) { (void)v.as_integer(); }, "Expected integer, got text"},
      {Value(true), [](const Value& v) { (void)v.as_integer(); }, "Expected integer, got bool"},
      {Value(), [](const Value& v) { (void)v.as_list(); }, "Expected list, got none"},
      {Value(List{}), [](const Value& v) { (void)v.as_map(); }, "Expected map, got list"},
      {Value("x"), [](const Value& v) { (void)v.as_real(); }, "Expected real, got text"},
      {Value(1.0), [](const Value& v) { (void)v.as_bool(); }, "Expected bool, got real"},
  };
  for (const Case& c : cases) {
    try {
      c.access(c.value);
      // Reached only if the accessor returned, which means the kind check let a wrong kind
      // through.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const TypeError& error) {
      // The message has the fixed shape "Expected <wanted>, got <actual>", with lower-case kind
      // names.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A uint64_t is accepted while it fits in int64_t; the next value up throws ValueError when the
// Value is built, instead of wrapping to a negative number.
TEST(ValueTest, UnsignedIntegersBeyondTheSignedRangeAreRejected) {
  EXPECT_EQ(Value(std::uint64_t{9223372036854775807ULL}).as_integer(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW(Value(std::uint64_t{9223372036854775808ULL}), ValueError);
}

// Value::object stores a shared_ptr, so the Value keeps the object alive after the caller's
// pointer is reset; the weak_ptr shows when the last owner lets go.
TEST(ValueTest, ObjectHandleKeepsItsTypeAndItsObject) {
  auto thing = std::make_shared<Thing>();
  thing->id = 5;
  std::weak_ptr<Thing> watch = thing;
  Value value = Value::object(thing);
  thing.reset();
  ASSERT_FALSE(watch.expired());  // the handle shares ownership
  EXPECT_TRUE(value.holds<Thing>());
  EXPECT_FALSE(value.holds<OtherThing>());
  EXPECT_EQ(value.as_object<Thing>()->id, 5);
  EXPECT_EQ(value.object_type(), std::type_index(typeid(Thing)));
  // The description uses the full type name, anonymous namespace included, so moving Thing would
  // change this expected text.
  EXPECT_EQ(value.description(),
            "object of type veltrix_tester::modules::(anonymous namespace)::Thing");

  // Asking for the wrong object type names both the wanted and the stored type.
  try {
    (void)value.as_object<OtherThing>();
    ADD_FAILURE() << "no error";
  } catch (const TypeError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Expected an object of type veltrix_tester::modules::(anonymous "
              "namespace)::OtherThing, got an object of type "
              "veltrix_tester::modules::(anonymous namespace)::Thing");
  }
  // as_object and object_type also throw TypeError on values that hold no object at all, not only
  // on a type mismatch.
  EXPECT_THROW((void)Value("text").as_object<Thing>(), TypeError);
  EXPECT_THROW((void)Value(1).object_type(), TypeError);
  // Untyped access gives the very object and shares its ownership.
  EXPECT_EQ(value.object_pointer().get(), static_cast<void*>(value.as_object<Thing>().get()));
  EXPECT_THROW((void)Value().object_pointer(), TypeError);
  // object_pointer gives a shared_ptr<void> that co-owns the object, so the object outlives the
  // cleared Value until this last owner is reset.
  std::shared_ptr<void> untyped = value.object_pointer();
  value = Value();
  EXPECT_FALSE(watch.expired());
  untyped.reset();
  EXPECT_TRUE(watch.expired());
}

// A null shared_ptr becomes none rather than an empty handle, and holds ignores const, so an
// object stored as const Thing matches holds<Thing> and reads back through as_object<const Thing>.
TEST(ValueTest, NullObjectIsNoneAndConstObjectsReadBack) {
  EXPECT_TRUE(Value::object(std::shared_ptr<Thing>()).is_none());
  const Value value = Value::object(std::make_shared<const Thing>(Thing{3}));
  EXPECT_TRUE(value.holds<Thing>());
  EXPECT_EQ(value.as_object<const Thing>()->id, 3);
}

// Calling with a List and then a Map fills Arguments.positional and Arguments.named; named items
// are read in insertion order and printed through repr, which is why the nested list shows as
// [True].
TEST(ValueTest, CallablesTakePositionalAndNamedArguments) {
  const Value join = Value::function(
      [](const Arguments& arguments) -> Value {
        std::string out;
        for (const Value& item : arguments.positional) out += item.as_text() + ";";
        for (const auto& [key, item] : arguments.named) out += key + "=" + item.repr() + ";";
        return out;
      },
      "join");
  EXPECT_EQ(join(List{"a", "b"}, Map{{"x", 1}, {"y", List{true}}}), Value("a;b;x=1;y=[True];"));
  // With no arguments both sequences are empty, so the result is the empty text.
  EXPECT_EQ(join(), Value(""));
  // The name given to Value::function appears in description, and inside angle brackets in repr.
  EXPECT_EQ(join.description(), "callable 'join'");
  EXPECT_EQ(join.repr(), "<callable 'join'>");
}

// An error the callee throws leaves the call unchanged; calling a non-callable is a TypeError
// naming its kind, and wrapping an empty Function is a ValueError at construction.
TEST(ValueTest, CalleeErrorsPassThroughAndNonCallablesAreTypeErrors) {
  const Value fails = Value::function([](const Arguments&) -> Value { throw KeyError("k"); });
  EXPECT_THROW(fails(), KeyError);
  try {
    Value(3)();
    ADD_FAILURE() << "no error";
  } catch (const TypeError& error) {
    EXPECT_EQ(std::string(error.what()), "Not callable: integer");
  }
  EXPECT_THROW(Value::function(Function()), ValueError);
}

// Plug-in code may throw what it likes; callers guard with std::exception.
TEST(ValueTest, ForeignExceptionsBecomeRuntimeErrorsButAStopRequestPassesThrough) {
  // message is the exact text of the RuntimeError the call throws when the callee throws something
  // that is not a std::exception; it names the callable and the thrown type.
  struct Case {
    std::function<void()> raise;
    std::string message;  // empty: not converted
  };
  const std::vector<Case> cases = {
      {[] { throw 42; }, "callable 'loader' raised an exception of unknown type (int)"},
      {[] { throw "text"; }, "callable 'loader' raised an exception of unknown type (char const*)"},
      {[] { throw Thing{}; },
       "callable 'loader' raised an exception of unknown type (veltrix_tester::modules::(anonymous "
       "namespace)::Thing)"},
  };
  for (const Case& c : cases) {
    // The callable captures c by reference and is called within the same pass of the loop, while c
    // is still valid.
    const Value loader = Value::function(
        [&](const Arguments&) -> Value {
          c.raise();
          return {};
        },
        "loader");
    try {
      loader();
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // StopRequested passes through unconverted and keeps its signal number, unlike the foreign
  // exceptions above.
  const Value stops = Value::function([](const Arguments&) -> Value { throw StopRequested(15); });
  try {
    stops();
    ADD_FAILURE() << "no stop";
  } catch (const StopRequested& stop) {
    EXPECT_EQ(stop.signal_number(), 15);
  }
}

// The callable clears the only Value holding it while it runs, so call must keep its own reference
// to the function until it returns, or reading reply would touch a destroyed closure.
TEST(ValueTest, CallableStaysAliveWhileItReplacesItsHolder) {
  Value holder;
  const std::string reply = "still running";
  holder = Value::function([&holder, reply](const Arguments&) -> Value {
    holder = Value();  // drops the only other reference to this very callable
    return reply;      // reads the closure after that
  });
  // Afterwards the holder is none, which shows the assignment inside the callee took effect.
  EXPECT_EQ(holder.call(Arguments{}), Value("still running"));
  EXPECT_TRUE(holder.is_none());
}

// is tests identity: copies of one callable and handles to one shared object are the same, while
// two separately built callables with equal bodies are not, and for callables == agrees with is.
TEST(ValueTest, IdentityOfHandlesAndCallables) {
  const Value f = Value::function([](const Arguments&) -> Value { return 1; });
  const Value g = Value::function([](const Arguments&) -> Value { return 1; });
  const Value f_copy = f;
  EXPECT_TRUE(f.is(f_copy));
  EXPECT_FALSE(f.is(g));
  EXPECT_EQ(f, f_copy);
  EXPECT_FALSE(f == g);

  auto thing = std::make_shared<Thing>();
  EXPECT_TRUE(Value::object(thing).is(Value::object(thing)));
  EXPECT_FALSE(Value::object(thing).is(Value::object(std::make_shared<Thing>())));
  EXPECT_TRUE(Value().is(Value()));
  EXPECT_FALSE(Value("a").is(Value("a")));  // data is compared with ==, never "the same"
}

// Building a Value from a Map copies it, so changes made through as_map touch only the copy: set
// replaces b and appends c.
TEST(ValueTest, DataHasValueSemantics) {
  const Map caller{{"a", 1}, {"b", 2}};
  Value passed = caller;
  passed.as_map().set("b", 3);
  passed.as_map().set("c", 4);
  EXPECT_EQ(caller, (Map{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(passed, Value(Map{{"a", 1}, {"b", 3}, {"c", 4}}));
}

// Integer and real compare by number, while bool and integer never match even though true and 1
// share a number; lists compare in order, maps by their entries regardless of order.
TEST(ValueTest, EqualityComparesDataByContent) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_FALSE(Value(1) == Value("1"));
  EXPECT_FALSE(Value(true) == Value(1));
  EXPECT_EQ(Value(List{1, List{"x"}}), Value(List{1, List{"x"}}));
  EXPECT_FALSE(Value(List{1, 2}) == Value(List{2, 1}));
  EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));  // order-free
  EXPECT_FALSE(Value(Map{{"a", 1}}) == Value(Map{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(Value(), Value(nullptr));
}

// set on an existing key replaces the value where it stands, so z stays first; a new key goes to
// the end.
TEST(ValueTest, MapKeepsInsertionOrderAndReplacesInPlace) {
  Map map{{"z", 1}, {"a", 2}};
  map.set("m", 3);
  map.set("z", 9);
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(map.at("z"), Value(9));
  // at throws KeyError on a missing key, find returns a null pointer, and erase reports through
  // its bool whether anything was removed.
  EXPECT_THROW((void)map.at("missing"), KeyError);
  EXPECT_EQ(map.find("missing"), nullptr);
  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
  EXPECT_EQ(map.size(), 2u);
}

// unpack(n) returns the items only when the list has exactly n, a none item counting as one; too
// many or too few is a ValueError, and a non-list is a TypeError using its description.
TEST(ValueTest, UnpackTakesExactlyTheCountedItems) {
  const List pair = Value(List{"agent", Value()}).unpack(2);
  EXPECT_EQ(pair[0], Value("agent"));
  EXPECT_TRUE(pair[1].is_none());
  try {
    (void)Value(List{1, 2, 3}).unpack(2);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Expected 2 items to unpack, got 3");
  }
  EXPECT_THROW((void)Value(List{1}).unpack(2), ValueError);
  try {
    (void)Value::object(std::make_shared<Thing>()).unpack(2);
    ADD_FAILURE() << "no error";
  } catch (const TypeError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot unpack object of type veltrix_tester::modules::(anonymous "
              "namespace)::Thing: not a list");
  }
}

// Truth follows the empty-or-zero rule: none, false, zero of either number kind and empty text,
// list or map are false; any content counts, even one space, a list holding none or a map with an
// empty key, and handles and callables are true.
TEST(ValueTest, TruthValues) {
  const std::pair<Value, bool> cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(0), false},
      {Value(0.0), false},
      {Value(""), false},
      {Value(List{}), false},
      {Value(Map{}), false},
      {Value(true), true},
      {Value(-1), true},
      {Value(0.5), true},
      {Value(" "), true},
      {Value(List{Value()}), true},
      {Value(Map{{"", 0}}), true},
      {Value::object(std::make_shared<Thing>()), true},
      {Value::function([](const Arguments&) -> Value { return Value(); }), true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(value.truthy(), expected) << value.repr();
}

// from_json keeps map keys in the text's order, b before a, and keeps integers and reals apart, so
// to_json gives back an equal document.
TEST(ValueTest, JsonRoundTripKeepsKindsAndOrder) {
  const Json json = Json::parse(R"({"b": [1, 2.5, "x", null, true], "a": {"k": -4}})");
  const Value value = Value::from_json(json);
  EXPECT_EQ(value.as_map().begin()->first, "b");
  EXPECT_TRUE(value.as_map().at("b").as_list()[0].is_integer());
  EXPECT_TRUE(value.as_map().at("b").as_list()[1].is_real());
  EXPECT_EQ(value.to_json(), json);
  // A JSON unsigned number above the signed range becomes a real instead of failing.
  EXPECT_TRUE(Value::from_json(Json(std::uint64_t{18446744073709551615ULL})).is_real());
}

// to_json throws TypeError when a callable or an object sits anywhere in the value, even nested in
// a list inside a map.
TEST(ValueTest, HandlesAndCallablesHaveNoJsonForm) {
  const Value nested =
      List{1, Map{{"f", Value::function([](const Arguments&) -> Value { return Value(); })}}};
  EXPECT_THROW((void)nested.to_json(), TypeError);
  EXPECT_THROW((void)Value::object(std::make_shared<Thing>()).to_json(), TypeError);
}

// repr uses single quotes unless the text holds one, keeps .0 on a real, prints True, False and
// None, and shows an object's description in angle brackets.
TEST(ValueTest, ReprShowsDataInLiteralForm) {
  EXPECT_EQ(Value(List{"it's", 1, 2.0, true, Value()}).repr(), "[\"it's\", 1, 2.0, True, None]");
  EXPECT_EQ(Value(Map{{"k", List{}}}).repr(), "{'k': []}");
  EXPECT_EQ(Value::object(std::make_shared<OtherThing>()).repr(),
            "<object of type veltrix_tester::modules::(anonymous namespace)::OtherThing>");
}

}  // namespace
}  // namespace veltrix_tester::modules
