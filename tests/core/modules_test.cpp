/*
 * Checks the plug-in module system. load finds a dotted module name as a shared object on the
 * search path and runs its registration function to fill a Module with named members. It then
 * enters the module and its parent packages in one process-wide table, which later loads return
 * from. The tests cover name checks and load failures, the search path and its environment seed,
 * purge and forget followed by a fresh copy on the next load, and callable members with positional
 * and named arguments. They also cover member replacement seen by late-bound callers, object
 * handles that outlive a purge, and concurrent loading and replacement.
 */
#include "veltrix_tester/core/modules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/widget.h"
#include "support/plugins.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::modules {
namespace {

using testing::plugin_file;
using testing::plugin_folder;
using testing::ScopedModules;
using testing::TempDir;

// Runs action and returns the text of the std::exception it throws, or <no error> when it returns
// normally. Other thrown types pass through.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// Counters of the counter plug-in: plain, external, inline, template, function-local, and the
// number of registrations of the loaded copy.
std::vector<std::int64_t> counts(const ModulePtr& module) {
  std::vector<std::int64_t> out;
  const Value result = module->get("counts")();
  for (const Value& item : result.as_list()) out.push_back(item.as_integer());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Module objects and names

TEST(ModuleTest, MembersCanBeReadReadWithADefaultAndReplaced) {
  Module module("acme_pkg.tools");
  module.set("first", 1);
  module.set("second", "two");
  // Setting an existing name replaces its value, and member_names still lists it once.
  module.set("first", 3);
  EXPECT_EQ(module.get("first"), Value(3));
  EXPECT_EQ(module.member_names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(module.has("second"));
  EXPECT_FALSE(module.has("third"));
  // With a default, get returns that default for a missing member instead of throwing; a None
  // default gives a None value.
  EXPECT_TRUE(module.get("third", Value()).is_none());
  EXPECT_EQ(module.get("third", "fallback"), Value("fallback"));
  // Without a default, a missing member throws AttributeError, with a message naming the module
  // and the member.
  EXPECT_EQ(message_of([&] { module.get("third"); }),
            "Module 'acme_pkg.tools' has no member 'third'");
  EXPECT_THROW(module.get("third"), AttributeError);
}

TEST(ModuleTest, LateBoundMemberFollowsReplacementsWhileTheModuleLives) {
  auto module = std::make_shared<Module>("m");
  module->set("f", Value::function([](const Arguments&) -> Value { return "original"; }));
  // late looks up f again at each call while the module is alive.
  const Value late = module->late_bound("f");
  EXPECT_EQ(late(), Value("original"));
  module->set("f", Value::function([](const Arguments& a) -> Value {
                return "replaced " + a.named.at("k").as_text();
              }));
  // After the replacement, the late-bound value calls the new function and passes the named
  // arguments through.
  EXPECT_EQ(late(List{}, Map{{"k", "v"}}), Value("replaced v"));
  module.reset();  // gone: the member as it was when late_bound was called
  EXPECT_EQ(late(), Value("original"));
  // A member that is absent when late_bound is called throws at once.
  EXPECT_THROW(Module("n").late_bound("absent"), AttributeError);
}

TEST(ModuleNamesTest, RootPackageAndReferenceSplitting) {
  // root_package keeps everything before the first dot, or the whole name when there is no dot.
  EXPECT_EQ(root_package("acme_pkg.some.module"), "acme_pkg");
  EXPECT_EQ(root_package("acme_pkg"), "acme_pkg");
  EXPECT_EQ(root_package(""), "");
  // split_reference cuts at the first colon only: the module comes before it and the attribute
  // after, and either may be empty.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"mod", {"mod", ""}},          {"mod:", {"mod", ""}},
      {"a.b:make", {"a.b", "make"}}, {"mod:make:extra", {"mod", "make:extra"}},
      {":make", {"", "make"}},       {"", {"", ""}},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(split_reference(reference), expected) << reference;
  }
}

// ---------------------------------------------------------------------------------------------
// Loading

class ModuleLoadingTest : public ::testing::Test {
 protected:
  ScopedModules scope_;
};

TEST_F(ModuleLoadingTest, LoadRunsTheRegistrationAndEntersTheModuleAndItsPackages) {
  // The registration sets built_as to the module's own name, which shows it ran for this module.
  const ModulePtr module = load("acme_pkg.x");
  EXPECT_EQ(module->name(), "acme_pkg.x");
  EXPECT_EQ(module->file(), plugin_file("acme_pkg.x"));
  EXPECT_EQ(module->get("built_as"), Value("acme_pkg.x"));
  EXPECT_EQ(loaded("acme_pkg.x"), module);
  // acme_pkg has no shared object: it is a namespace package for its folder.
  const ModulePtr package = loaded("acme_pkg");
  ASSERT_NE(package, nullptr);
  EXPECT_TRUE(package->file().empty());
  EXPECT_TRUE(package->member_names().empty());
}

TEST_F(ModuleLoadingTest, AParentPackageWithCodeRunsItsOwnRegistrationFirst) {
  // The parent has its own shared object, so it is registered with its own code rather than as an
  // empty namespace package.
  load("pkg_with_code.child");
  const ModulePtr package = loaded("pkg_with_code");
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(package->get("built_as"), Value("pkg_with_code"));
  EXPECT_EQ(package->file(), plugin_file("pkg_with_code"));
}

TEST_F(ModuleLoadingTest, AModuleInTheTableIsReturnedAsItIs) {
  const ModulePtr first = load("counter_pkg.counter");
  // One bump and a marker before the second load; both must remain, which shows the second load
  // reran nothing.
  first->get("bump")();
  first->set("marker", "kept");
  const ModulePtr second = load("counter_pkg.counter");
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->get("marker"), Value("kept"));
  // Each of the five static counters is 1 from the single bump, and the registration count stays
  // at 1.
  EXPECT_EQ(counts(second), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1}));
}

TEST_F(ModuleLoadingTest, EmptyNameIsAValueError) {
  EXPECT_THROW(load(""), ValueError);
  EXPECT_EQ(message_of([] { load(""); }), "Empty module name");
}

TEST_F(ModuleLoadingTest, NamesThatAreNotDottedNamesAreLoadErrors) {
  // The table's names before the bad loads; none of the bad loads may add an entry.
  const std::vector<std::string> before = loaded_names();
  for (const char* name : {"a..b", ".a", "a.", "acme_pkg/x", "../acme_pkg.x", "."}) {
    EXPECT_EQ(message_of([&] { load(name); }),
              "No module named " + text::quoted_literal(name) + ": not a dotted module name")
        << name;
    EXPECT_THROW(load(name), LoadError) << name;
  }
  EXPECT_EQ(loaded_names(), before);
}

TEST_F(ModuleLoadingTest, MissingModuleNamesEveryPathTried) {
  TempDir empty;
  // An empty folder comes first, then the plug-in folder. Neither holds nowhere_pkg.so, and the
  // message lists both tries in search order.
  set_search_path({empty.path().string(), plugin_folder().string()});
  const std::string message = message_of([] { load("nowhere_pkg"); });
  EXPECT_EQ(message, "No module named 'nowhere_pkg' (tried " +
                         (empty.path() / "nowhere_pkg.so").string() + ", " +
                         (plugin_folder() / "nowhere_pkg.so").string() + ")");
  // A missing submodule of an existing package is also a LoadError and leaves no entry.
  EXPECT_THROW(load("acme_pkg.nowhere"), LoadError);
  EXPECT_EQ(loaded("acme_pkg.nowhere"), nullptr);
}

TEST_F(ModuleLoadingTest, EmptySearchPathSaysSo) {
  // An empty path gets its own message rather than an empty list of tries.
  set_search_path({});
  EXPECT_EQ(message_of([] { load("acme_pkg_tools"); }),
            "No module named 'acme_pkg_tools': the module search path is empty");
}

TEST_F(ModuleLoadingTest, FailingRegistrationIsALoadErrorCarryingTheCause) {
  try {
    load("bad_pkg.raises");
    FAIL() << "no error";
  } catch (const LoadError& error) {
    // The message names the module, its file, and the cause's kind and text, and the cause itself
    // is nested inside.
    EXPECT_EQ(std::string(error.what()),
              "Module 'bad_pkg.raises' (" + plugin_file("bad_pkg.raises").string() +
                  ") failed to register: ValueError: registration refused");
    try {
      // rethrow_if_nested throws the nested ValueError, which the inner catch takes.
      std::rethrow_if_nested(error);
      FAIL() << "no nested error";
    } catch (const ValueError& cause) {
      EXPECT_STREQ(cause.what(), "registration refused");
    }
  }
  EXPECT_EQ(loaded("bad_pkg.raises"), nullptr);
  // Not remembered as failed: the next load runs the registration again.
  EXPECT_THROW(load("bad_pkg.raises"), LoadError);
}

TEST_F(ModuleLoadingTest, UnloadableSharedObjectGivesThePathAndTheLoaderReason) {
  const std::string message = message_of([] { load("bad_pkg.unresolved"); });
  // The message starts with the plug-in's path, followed by the dynamic loader's reason.
  EXPECT_EQ(message.rfind("Cannot load module 'bad_pkg.unresolved' from " +
                              plugin_file("bad_pkg.unresolved").string() + ": ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("undefined symbol: veltrix_test_symbol_nobody_defines"), std::string::npos)
      << message;
  // The reason names the plug-in's own path, not the private copy that was mapped.
  EXPECT_EQ(message.find("veltrix_tester-modules-"), std::string::npos) << message;
  // A second try fails the same way.
  EXPECT_THROW(load("bad_pkg.unresolved"), LoadError);
}

TEST_F(ModuleLoadingTest, SharedObjectWithoutRegistrationIsALoadError) {
  const std::string message = message_of([] { load("bad_pkg.no_registration"); });
  // A shared object that loads but lacks the registration symbol is refused and is not entered in
  // the table.
  EXPECT_NE(message.find("it has no registration function veltrix_tester_register_module"),
            std::string::npos)
      << message;
  EXPECT_EQ(loaded("bad_pkg.no_registration"), nullptr);
}

TEST_F(ModuleLoadingTest, AFileThatIsNotASharedObjectIsALoadError) {
  TempDir folder;
  // A .so file holding plain text makes the dynamic loader fail, and the message still starts with
  // the module name and the path.
  folder.write("junk.so", "not an ELF file");
  set_search_path({folder.path().string()});
  const std::string message = message_of([] { load("junk"); });
  EXPECT_EQ(
      message.rfind("Cannot load module 'junk' from " + (folder.path() / "junk.so").string(), 0),
      0u)
      << message;
}

TEST_F(ModuleLoadingTest, TheFirstSearchFolderThatHasTheModuleWins) {
  TempDir first;
  TempDir second;
  // Two different plug-ins are copied under the same name dup.so, so the module that loads shows
  // which folder was searched first.
  std::filesystem::copy_file(plugin_file("acme_pkg_tools"), first.path() / "dup.so");
  std::filesystem::copy_file(plugin_file("greeter"), second.path() / "dup.so");
  TempDir without;

  // The folder without dup.so is passed over, and the first folder that has it wins over the
  // second.
  set_search_path({without.path().string(), first.path().string(), second.path().string()});
  EXPECT_EQ(load("dup")->get("built_as"), Value("acme_pkg_tools"));
  EXPECT_EQ(load("dup")->file(), first.path() / "dup.so");

  // The table would otherwise return the module already loaded, so it is purged before the new
  // order can take effect.
  purge("dup");
  set_search_path({second.path().string(), first.path().string()});
  EXPECT_TRUE(load("dup")->has("greet"));
}

TEST_F(ModuleLoadingTest, RegistrationsLoadOtherModulesThroughTheHostsTable) {
  // nested.outer's registration loads acme_pkg_tools and copies its name and answer into its own
  // members.
  const ModulePtr outer = load("nested.outer");
  EXPECT_EQ(outer->get("inner_name"), Value("acme_pkg_tools"));
  EXPECT_EQ(outer->get("inner_answer"), Value(42));
  // The plug-in reached the very table the host sees: one runtime in the process.
  const ModulePtr inner = loaded("acme_pkg_tools");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(load("acme_pkg_tools"), inner);
}

TEST_F(ModuleLoadingTest, RegistrationsThatLoadEachOtherAreALoadError) {
  // cycle_pkg.a loads cycle_pkg.b, which loads cycle_pkg.a again. The trace includes the cause,
  // with the chain of names.
  try {
    load("cycle_pkg.a");
    FAIL() << "no error";
  } catch (const LoadError& error) {
    const std::string message = logging::trace_of(error);
    EXPECT_NE(message.find("registrations load each other in a cycle (cycle_pkg.a -> cycle_pkg.b "
                           "-> cycle_pkg.a)"),
              std::string::npos)
        << message;
  }
  // Neither module in the cycle stays in the table.
  EXPECT_EQ(loaded("cycle_pkg.a"), nullptr);
  EXPECT_EQ(loaded("cycle_pkg.b"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The search path

TEST_F(ModuleLoadingTest, SearchPathIsSeededFromTheEnvironment) {
  // Empty segments, the trailing one included, are dropped, and reset_search_path rereads the
  // variable.
  env::ScopedOverride variable(kSearchPathVariable, "/srv/one::/srv/two:");
  reset_search_path();
  EXPECT_EQ(search_path(), (std::vector<std::string>{"/srv/one", "/srv/two"}));
  EXPECT_TRUE(search_path_contains("/srv/two"));
  // Only whole entries match: /srv is a prefix of an entry but not an entry itself.
  EXPECT_FALSE(search_path_contains("/srv"));

  // With the variable unset, the reset path is empty.
  env::ScopedOverride unset(kSearchPathVariable, std::nullopt);
  reset_search_path();
  EXPECT_EQ(search_path(), std::vector<std::string>{});
}

TEST_F(ModuleLoadingTest, AddingAFolderAtTheFrontHappensOnce) {
  set_search_path({"b"});
  // Returns true only when the folder was added. A folder already anywhere in the path, like b, is
  // left where it is.
  EXPECT_TRUE(add_search_folder_front("a"));
  EXPECT_FALSE(add_search_folder_front("a"));
  EXPECT_FALSE(add_search_folder_front("b"));
  EXPECT_EQ(search_path(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ModuleLoadingTest, AFolderAddedAtTheFrontMakesItsModulesLoadable) {
  set_search_path({});
  // With nothing on the path the load fails; after the plug-in folder is added, the same name
  // loads.
  EXPECT_THROW(load("acme_pkg_tools"), LoadError);
  add_search_folder_front(plugin_folder().string());
  EXPECT_EQ(load("acme_pkg_tools")->get("answer"), Value(42));
}

// ---------------------------------------------------------------------------------------------
// Purge and fresh state

TEST_F(ModuleLoadingTest, PurgeRemovesTheRootPackageAndItsSubModulesOnly) {
  load("acme_pkg.x");
  load("acme_pkg.sub.y");
  const ModulePtr tools = load("acme_pkg_tools");
  // The purged names come back in lexicographic order, not in load order: the root, its subpackage
  // and each module beneath it.
  EXPECT_EQ(purge("acme_pkg"),
            (std::vector<std::string>{"acme_pkg", "acme_pkg.sub", "acme_pkg.sub.y", "acme_pkg.x"}));
  EXPECT_EQ(loaded("acme_pkg"), nullptr);
  EXPECT_EQ(loaded("acme_pkg.x"), nullptr);
  // acme_pkg_tools shares the letters acme_pkg, but its root package is acme_pkg_tools, so it
  // stays.
  EXPECT_EQ(loaded("acme_pkg_tools"), tools);
  // Purging again finds nothing left.
  EXPECT_EQ(purge("acme_pkg"), std::vector<std::string>{});
  EXPECT_EQ(purge("acme"), std::vector<std::string>{});  // a prefix of letters is no root
}

TEST_F(ModuleLoadingTest, ForgetRemovesOneNameAndTheNextLoadIsFresh) {
  const ModulePtr first = load("acme_pkg.x");
  // forget reports whether the name was in the table.
  EXPECT_TRUE(forget("acme_pkg.x"));
  EXPECT_FALSE(forget("acme_pkg.x"));
  // Only the one name goes, and its package acme_pkg stays.
  EXPECT_NE(loaded("acme_pkg"), nullptr);
  const ModulePtr second = load("acme_pkg.x");
  // The next load registers a new module object.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->get("built_as"), Value("acme_pkg.x"));
}

TEST_F(ModuleLoadingTest, PurgeThenLoadStartsEveryKindOfStaticOver) {
  logging::LogCapture capture;
  const ModulePtr first = load("counter_pkg.counter");
  for (int i = 0; i < 3; ++i) first->get("bump")();
  // Three bumps raise each of the five static counters to 3, and the registration count is 1.
  EXPECT_EQ(counts(first), (std::vector<std::int64_t>{3, 3, 3, 3, 3, 1}));

  // Purge drops the table entries, so the next load maps a fresh copy whose statics start at 0.
  purge("counter_pkg");
  const ModulePtr second = load("counter_pkg.counter");
  ASSERT_NE(second, first);
  EXPECT_EQ(counts(second), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 1}));

  // The two copies are independent, and the purged one still works.
  second->get("bump")();
  EXPECT_EQ(counts(first), (std::vector<std::int64_t>{3, 3, 3, 3, 3, 1}));
  EXPECT_EQ(counts(second), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1}));
  // A clean reload logs nothing from the modules logger.
  EXPECT_EQ(capture.messages("veltrix_tester.modules"), std::vector<std::string>{});
}

TEST_F(ModuleLoadingTest, WithoutNoGnuUniqueInlineStaticsWouldSurviveAReloadSoTheLoaderWarns) {
  // The same source as counter_pkg.counter, built without -fno-gnu-unique.
  logging::LogCapture capture;
  const ModulePtr first = load("bad_pkg.unique");
  // Exactly one warning at load time, naming the module, its file and the kind of symbol found.
  const std::vector<std::string> warnings =
      capture.messages("veltrix_tester.modules", logging::Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Module 'bad_pkg.unique' (" + plugin_file("bad_pkg.unique").string() +
                                  ") defines STB_GNU_UNIQUE symbols (such as ",
                              0),
            0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find("), whose state survives a reload; build it with -fno-gnu-unique"),
            std::string::npos);

  // A bump before the purge, so the counters differ from zero.
  first->get("bump")();
  const std::vector<std::int64_t> before = counts(first);
  purge("bad_pkg");
  const std::vector<std::int64_t> after = counts(load("bad_pkg.unique"));
  EXPECT_EQ(after[0], 0);          // plain static: fresh
  EXPECT_EQ(after[1], 0);          // external global: fresh
  EXPECT_EQ(after[2], before[2]);  // inline variable: bound to the first copy's
  EXPECT_EQ(after[4], before[4]);  // function-local static of an inline function: the same
}

// ---------------------------------------------------------------------------------------------
// Members of a plug-in: callables, replacement, object handles

TEST_F(ModuleLoadingTest, PlugInCallablesTakePositionalAndNamedArguments) {
  const ModulePtr greeter = load("greeter");
  EXPECT_EQ(greeter->get("greet")(List{"Ana"}), Value("Hello, Ana!"));
  // A second positional argument takes the greeting's place, and the named argument greeting does
  // the same.
  EXPECT_EQ(greeter->get("greet")(List{"Ana", "Olá"}), Value("Olá, Ana!"));
  EXPECT_EQ(greeter->get("greet")(List{"Ana"}, Map{{"greeting", "Hi"}}), Value("Hi, Ana!"));
  // echo returns its arguments as a map, which shows nested lists and maps passing in and out
  // intact.
  const Value echoed = greeter->get("echo")(List{1, "a", List{2.5}}, Map{{"k", Map{{"x", true}}}});
  EXPECT_EQ(echoed, Value(Map{{"positional", List{1, "a", List{2.5}}},
                              {"named", Map{{"k", Map{{"x", true}}}}}}));
  // An error raised in the plug-in reaches the caller as its own kind.
  EXPECT_EQ(message_of([&] { greeter->get("greet")(); }), "greet() needs a name");
  // The kind is kept too: a TypeError, not a generic error.
  EXPECT_THROW(greeter->get("greet")(), TypeError);
}

TEST_F(ModuleLoadingTest, AReplacedMemberIsSeenByEveryLaterLookupUntilPutBack) {
  const ModulePtr greeter = load("greeter");
  // Kept so it can be wrapped and later put back.
  const Value original = greeter->get("greet");
  EXPECT_EQ(greeter->get("shout")(List{"bob"}), Value("HELLO, BOB!"));

  // The wrapper copies the arguments, sets greeting to Hi and calls the original.
  greeter->set("greet", Value::function([original](const Arguments& arguments) -> Value {
                 Arguments changed = arguments;
                 changed.named.set("greeting", "Hi");
                 return original.call(changed);
               }));
  // load returns the same table entry, so the replacement is seen through it.
  EXPECT_EQ(load("greeter")->get("greet")(List{"bob"}), Value("Hi, bob!"));
  EXPECT_EQ(greeter->get("shout")(List{"bob"}), Value("HI, BOB!"));  // plug-in code, late-bound

  greeter->set("greet", original);
  // is checks identity: the very value that was put back, not merely an equal one.
  EXPECT_TRUE(load("greeter")->get("greet").is(original));
  EXPECT_EQ(greeter->get("shout")(List{"bob"}), Value("HELLO, BOB!"));
}

TEST_F(ModuleLoadingTest, ALoaderMayReturnATwoItemList) {
  // unpack(2) splits the loader's result into its two items: the object and its settings map.
  const List pair = load("greeter")->get("load_network")().unpack(2);
  ASSERT_TRUE(pair[0].holds<veltrix_test::Widget>());
  EXPECT_EQ(pair[0].as_object<veltrix_test::Widget>()->describe(), "widget starter");
  EXPECT_EQ(pair[1], Value(Map{{"client", "acme"}}));
}

TEST_F(ModuleLoadingTest, ObjectHandlesKeepPlugInObjectsWorkingAfterAPurge) {
  std::vector<std::string> destroyed;
  // Records the id of each destroyed widget, so the test sees when the destructor runs.
  const Value on_destroy = Value::function([&destroyed](const Arguments& arguments) -> Value {
    destroyed.push_back(arguments.positional.at(0).as_text());
    return Value();
  });
  ModulePtr first = load("greeter");
  // make_widget takes the id and an on_destroy callback, which the test expects to receive that
  // id.
  Value widget = first->get("make_widget")(List{"w1"}, Map{{"on_destroy", on_destroy}});
  const Value first_greet = first->get("greet");
  const Value first_copy = first->get("copy_id");
  // Drops the test's own pointer, so the table's entry is the last holder of the module.
  first.reset();

  purge("greeter");  // the first module object dies here; its objects live on
  // A different copy_id shows that the new load mapped a second copy.
  ASSERT_NE(load("greeter")->get("copy_id"), first_copy);  // really another copy

  EXPECT_EQ(widget.as_object<veltrix_test::Widget>()->describe(), "widget w1");
  // Functions taken from the purged copy still run.
  EXPECT_EQ(first_greet(List{"old"}), Value("Hello, old!"));
  EXPECT_TRUE(destroyed.empty());
  widget = Value();  // the purged copy's destructor runs now
  EXPECT_EQ(destroyed, std::vector<std::string>{"w1"});
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(ModuleLoadingTest, ConcurrentLoadsOfOneModuleRegisterItOnce) {
  // Eight threads load the same name at once; all must get one module object, and its registration
  // must run once.
  std::vector<ModulePtr> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = load("counter_pkg.counter"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const ModulePtr& module : seen) EXPECT_EQ(module, seen[0]);
  // The last counter is the registration count.
  EXPECT_EQ(counts(seen[0]).back(), 1);
}

TEST_F(ModuleLoadingTest, MembersCanBeReplacedWhileOtherThreadsCallThem) {
  const ModulePtr greeter = load("greeter");
  const Value original = greeter->get("greet");
  const Value wrapper = Value::function([original](const Arguments& arguments) -> Value {
    Arguments changed = arguments;
    changed.named.set("greeting", "Hi");
    return original.call(changed);
  });
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> callers;
  // Four threads keep calling shout, which looks greet up on each call, while the main thread
  // swaps greet 200 times.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        const std::string reply = greeter->get("shout")(List{"x"}).as_text();
        // Any reply other than the two whole forms would mean a call saw a half-set member.
        if (reply != "HELLO, X!" && reply != "HI, X!") ++odd;
      }
    });
  }
  for (int i = 0; i < 200; ++i) greeter->set("greet", i % 2 == 0 ? wrapper : original);
  stop = true;
  for (std::thread& thread : callers) thread.join();
  EXPECT_EQ(odd, 0);
  // Puts the original back before the test ends.
  greeter->set("greet", original);
}

}  // namespace
}  // namespace veltrix_tester::modules
