// Sandbox network resolution: entry point before manifest, the services root on the search
// path, the fresh load of the loader's package on every call, loader specs and the messages.
// Networks come from the real plug-ins acme.sandbox, acme.sandbox.agents and acme_tools.
#include "veltrix_tester/sandbox/network_locator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/agent_network.h"
#include "support/bootstrap_env.h"
#include "support/error_message.h"
#include "support/log_lines.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/modules.h"

namespace veltrix_tester::sandbox::network_locator {
namespace {

namespace fs = std::filesystem;
using logging::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::log_lines;
using testing::message_of;
using ::testing::StartsWith;

// log_lines keeps only records from this logger, so log lines from other parts of the sandbox
// never affect the expectations.
constexpr char kLogger[] = "veltrix_tester.sandbox.network_locator";
// The message for client 'acme' whenever neither the entry points nor the manifest give a usable
// spec.
constexpr char kUnregisteredAcme[] =
    "No sandbox network registered for client 'acme'. Add a 'veltrix_tester.sandbox_networks' "
    "entry point, or a [sandbox_networks] entry in veltrix_tester.networks.toml at "
    "--veltrix-services-root.";

// The member names of a resolved network.
std::vector<std::string> members(const modules::Value& network) {
  // Converts the resolved value to an AgentNetwork. The member list tells which loader ran:
  // "triage" comes from the default loader, "alt" from load_alt.
  return network.as_object<halvorn::AgentNetwork>()->member_names();
}

class NetworkLocatorTest : public ::testing::Test {
 protected:
  // Declares sandbox entry points: `entries` is TOML text of key = "value" lines.
  void write_registry(const std::string& entries) const {
    // Entries are appended as raw TOML under the entry-point group. Tests can therefore declare
    // empty values or entries for other clients.
    std::ofstream(env_.registry_folder() / "sandbox.toml")
        << "[\"veltrix_tester.sandbox_networks\"]\n"
        << entries;
  }
  // Writes the manifest into the services folder and returns that folder.
  fs::path manifest(const std::string& content) const { return env_.write_manifest(content); }
  // The spec is placed between quotes without escaping, so it must not contain a double quote.
  fs::path manifest_entry(const std::string& spec) const {
    return manifest("[sandbox_networks]\nacme = \"" + spec + "\"\n");
  }

  testing::BootstrapEnv env_;
};

// ---------------------------------------------------------------------------------------------
// Where the loader spec comes from

TEST_F(NetworkLocatorTest, AnEntryPointWinsAndTheManifestIsNotRead) {
  // The manifest is invalid TOML, and reading it would log a WARNING. A single INFO line therefore
  // proves the manifest was never read.
  write_registry("acme = \"acme.sandbox:load_alt\"\n");
  const fs::path root = manifest("this is [ not TOML");
  LogCapture capture;
  const modules::Value network = resolve_sandbox_network("acme", root);
  EXPECT_THAT(members(network), ElementsAre("alt"));
  // The INFO line names only the module part of the spec, not ":load_alt".
  EXPECT_THAT(log_lines(capture, kLogger),
              ElementsAre("INFO Loaded sandbox network for client 'acme' via acme.sandbox"));
}

TEST_F(NetworkLocatorTest, TheManifestTableServesAClientWithoutEntryPoint) {
  // The acme entry point is an empty string, which counts as absent, so the manifest supplies
  // acme. The other client's entry is ignored.
  write_registry("other = \"acme.sandbox:load_alt\"\nacme = \"\"\n");
  const modules::Value network = resolve_sandbox_network("acme", manifest_entry("acme.sandbox"));
  EXPECT_THAT(members(network), ElementsAre("triage"));
  EXPECT_EQ(_entrypoint_spec("other"), "acme.sandbox:load_alt");
  // Entry-point names are matched case-sensitively: "Acme" finds nothing.
  EXPECT_EQ(_entrypoint_spec("Acme"), std::nullopt);
}

TEST_F(NetworkLocatorTest, UnregisteredClients) {
  // Empty text, false, 0 and an empty array all count as no entry and raise the unregistered
  // error. A non-zero number raises TypeError instead (see
  // ManifestValuesOfTheWrongKindEndTheCall).
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nullopt: no manifest file
    std::string client = "acme";
  };
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt},
      {"only the local table", "[networks]\nacme = \"acme.sandbox\"\n"},
      {"no entry", "[sandbox_networks]\nbeta = \"acme.sandbox\"\n"},
      {"keys compared exactly", "[sandbox_networks]\nAcme = \"acme.sandbox\"\n"},
      {"empty text", "[sandbox_networks]\nacme = \"\"\n"},
      {"false", "[sandbox_networks]\nacme = false\n"},
      {"zero", "[sandbox_networks]\nacme = 0\n"},
      {"empty array", "[sandbox_networks]\nacme = []\n"},
      {"empty table value", "sandbox_networks = \"\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the no-manifest case the services folder is used and any manifest file in it is deleted,
    // so the file is truly absent.
    const fs::path root = c.manifest ? manifest(*c.manifest) : env_.services_folder();
    if (!c.manifest) fs::remove(root / "veltrix_tester.networks.toml");
    LogCapture capture;
    EXPECT_EQ(message_of<ValueError>([&] { resolve_sandbox_network(c.client, root); }),
              kUnregisteredAcme);
    // An unregistered client logs nothing, not even a warning about falsy values.
    EXPECT_THAT(log_lines(capture, kLogger), IsEmpty());
  }
}

// Without a services root nothing is added to the search path, and the manifest lookup yields
// nullopt.
TEST_F(NetworkLocatorTest, WithoutServicesRootTheSearchPathIsLeftAlone) {
  const std::vector<std::string> before = modules::search_path();
  EXPECT_EQ(message_of<ValueError>([] { resolve_sandbox_network("acme"); }), kUnregisteredAcme);
  EXPECT_EQ(modules::search_path(), before);
  EXPECT_EQ(_manifest_spec("acme", std::nullopt), std::nullopt);
}

// A manifest that cannot be parsed, or a folder standing at the manifest's path, logs one WARNING
// with the path and the reader's reason. After that it behaves like a missing entry.
TEST_F(NetworkLocatorTest, AnUnreadableManifestWarnsAndCountsAsNoEntry) {
  struct Case {
    const char* name;
    std::function<fs::path()> make_root;
    const char* reason;
  };
  // The reason "" matches any text, so the folder case checks only the prefix of the warning.
  const std::vector<Case> cases = {
      {"not TOML", [this] { return manifest("[sandbox_networks\nacme = 1"); }, "line"},
      {"a folder",
       [this] {
         const fs::path root = env_.services_folder() / "with_folder";
         fs::create_directories(root / "veltrix_tester.networks.toml");
         return root;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = c.make_root();
    LogCapture capture;
    EXPECT_EQ(message_of<ValueError>([&] { resolve_sandbox_network("acme", root); }),
              kUnregisteredAcme);
    const std::vector<std::string> logged = log_lines(capture, kLogger);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], StartsWith("WARNING Failed to read " +
                                      (root / "veltrix_tester.networks.toml").string() + ": "));
    EXPECT_THAT(logged[0], HasSubstr(c.reason));
  }
}

// Values of the wrong kind raise instead of warning. A non-zero number or a nested table gives
// TypeError. A top-level sandbox_networks that is an array, not a table, gives AttributeError.
TEST_F(NetworkLocatorTest, ManifestValuesOfTheWrongKindEndTheCall) {
  const fs::path number = manifest("[sandbox_networks]\nacme = 3\n");
  EXPECT_THROW(resolve_sandbox_network("acme", number), TypeError);
  const fs::path table = manifest("[sandbox_networks.acme]\nmodule = \"acme.sandbox\"\n");
  EXPECT_THROW(resolve_sandbox_network("acme", table), TypeError);
  const fs::path not_a_table = manifest("sandbox_networks = [\"acme.sandbox\"]\n");
  EXPECT_THROW(resolve_sandbox_network("acme", not_a_table), AttributeError);
}

// ---------------------------------------------------------------------------------------------
// Loader specs

TEST_F(NetworkLocatorTest, LoaderSpecs) {
  struct Case {
    std::string spec;
    std::vector<std::string> members;  // of the network, when it loads
    std::string error;                 // else the error's message
  };
  // A spec without a callable, or with an empty one after the colon, uses load_network. The spec
  // splits at the first colon, so "a:b" is looked up as one callable name and is not found.
  const std::vector<Case> cases = {
      {"acme.sandbox", {"triage"}, ""},
      {"acme.sandbox:", {"triage"}, ""},
      {"acme.sandbox:load_network", {"triage"}, ""},
      {"acme.sandbox:load_alt", {"alt"}, ""},
      {"acme.sandbox:a:b", {}, "'acme.sandbox:a:b' does not expose the loader callable 'a:b'."},
      {"acme.sandbox:nothing",
       {},
       "'acme.sandbox:nothing' does not expose the loader callable 'nothing'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const fs::path root = manifest_entry(c.spec);
    LogCapture capture;
    if (c.error.empty()) {
      EXPECT_THAT(members(resolve_sandbox_network("acme", root)), c.members);
      EXPECT_THAT(log_lines(capture, kLogger),
                  ElementsAre("INFO Loaded sandbox network for client 'acme' via acme.sandbox"));
    } else {
      EXPECT_EQ(message_of<ValueError>([&] { resolve_sandbox_network("acme", root); }), c.error);
      EXPECT_THAT(log_lines(capture, kLogger), IsEmpty());
      // The package was loaded afresh before the callable was looked up.
      EXPECT_NE(modules::loaded("acme.sandbox"), nullptr);
    }
  }
}

// The INFO line is logged before the loader is called. A loader's own ValueError passes through
// with its message, and a non-callable attribute gives TypeError.
TEST_F(NetworkLocatorTest, ALoaderThatFailsDoesSoAfterTheInfoLine) {
  struct Case {
    std::string spec;
    std::function<void(const fs::path&)> expect_failure;
  };
  const std::vector<Case> cases = {
      {"acme.sandbox:load_failing",
       [](const fs::path& root) {
         EXPECT_EQ(message_of<ValueError>([&] { resolve_sandbox_network("acme", root); }),
                   "network refused");
       }},
      {"acme.sandbox:not_callable",
       [](const fs::path& root) {
         EXPECT_THROW(resolve_sandbox_network("acme", root), TypeError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const fs::path root = manifest_entry(c.spec);
    LogCapture capture;
    c.expect_failure(root);
    EXPECT_THAT(log_lines(capture, kLogger),
                ElementsAre("INFO Loaded sandbox network for client 'acme' via acme.sandbox"));
  }
}

// An unloadable module raises LoadError before the INFO line is written.
TEST_F(NetworkLocatorTest, AModuleThatCannotBeLoadedIsALoadError) {
  LogCapture capture;
  EXPECT_THROW(resolve_sandbox_network("acme", manifest_entry("acme.missing:load_network")),
               LoadError);
  EXPECT_THAT(log_lines(capture, kLogger), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// A fresh network on every call

TEST_F(NetworkLocatorTest, EveryCallPurgesTheLoadersRootPackageOnly) {
  // The package, one of its submodules, its parent "acme" and an unrelated "acme_tools" are loaded
  // first, so the test can see which of them the call replaces.
  const modules::ModulePtr sandbox = modules::load("acme.sandbox");
  const modules::ModulePtr agents_module = modules::load("acme.sandbox.agents");
  const modules::ModulePtr root = modules::loaded("acme");
  const modules::ModulePtr tools = modules::load("acme_tools");
  ASSERT_NE(root, nullptr);

  // After the call, "acme_tools" is the same module, the submodule is gone until something imports
  // it again, and both "acme.sandbox" and "acme" are new objects.
  resolve_sandbox_network("acme", manifest_entry("acme.sandbox"));

  EXPECT_EQ(modules::loaded("acme_tools"), tools);
  EXPECT_EQ(modules::loaded("acme.sandbox.agents"), nullptr);
  EXPECT_NE(modules::loaded("acme.sandbox"), nullptr);
  EXPECT_NE(modules::loaded("acme.sandbox"), sandbox);
  EXPECT_NE(modules::loaded("acme"), root);
}

// Reloading resets module state, so each network's triage member is again named "Triage 1". The
// counts list [1, 1, 1] shows every counter started over.
TEST_F(NetworkLocatorTest, TwoCallsGiveTwoNetworksFromFreshModuleState) {
  const fs::path root = manifest_entry("acme.sandbox");
  const modules::Value first = resolve_sandbox_network("acme", root);
  const modules::Value second = resolve_sandbox_network("acme", root);
  EXPECT_FALSE(first.is(second));
  for (const modules::Value* network : {&first, &second}) {
    EXPECT_EQ(network->as_object<halvorn::AgentNetwork>()->member("triage")->name(), "Triage 1");
  }
  // Registrations, plain and inline counters of the copy in the table: all started over.
  const modules::Value counts = modules::loaded("acme.sandbox")->get("counts")();
  EXPECT_EQ(counts, modules::Value(modules::List{1, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// The services root on the module search path

TEST_F(NetworkLocatorTest, TheServicesRootGoesToTheFrontOnceInNormalForm) {
  const fs::path root = manifest_entry("acme.sandbox");
  // Extra separators and "." parts are appended. The search path still receives the normal form,
  // so a later call with the plain path matches the entry already there and adds no second copy.
  const std::string spelled = root.string() + "//./";
  resolve_sandbox_network("acme", spelled);
  const std::vector<std::string> after_first = modules::search_path();
  ASSERT_FALSE(after_first.empty());
  EXPECT_EQ(after_first.front(), root.string());

  resolve_sandbox_network("acme", root);
  EXPECT_EQ(modules::search_path(), after_first);
  EXPECT_EQ(std::count(after_first.begin(), after_first.end(), root.string()), 1);
}

// A folder that does not exist is still put at the front of the search path, although resolution
// then fails as unregistered.
TEST_F(NetworkLocatorTest, AMissingOrRelativeRootIsAddedAsWritten) {
  const fs::path missing = env_.services_folder() / "absent";
  EXPECT_EQ(message_of<ValueError>([&] { resolve_sandbox_network("acme", missing); }),
            kUnregisteredAcme);
  EXPECT_EQ(modules::search_path().front(), missing.string());

  // A relative root with a trailing slash is stored in relative normal form; it is not turned into
  // an absolute path.
  const fs::path relative = fs::relative(manifest_entry("acme.sandbox"));
  ASSERT_TRUE(relative.is_relative());
  EXPECT_THAT(members(resolve_sandbox_network("acme", relative.string() + "/")),
              ElementsAre("triage"));
  EXPECT_EQ(modules::search_path().front(), relative.string());
}

// Normalisation is purely lexical. It merges repeated separators, drops "." parts and trailing
// slashes, and keeps ".." unresolved (so "a/../b" stays). An empty path gives "." and "//" gives
// "/".
TEST(NetworkLocatorNormalFormTest, LexicalNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"services", "services"},
      {"services/", "services"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"/srv//acme/", "/srv/acme"},
      {"../up/", "../up"},
      {"a/../b", "a/../b"},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(_normalised_root(given), expected) << given;
  }
}

}  // namespace
}  // namespace veltrix_tester::sandbox::network_locator
