// The local agent bootstrap: the services root, network resolution by entry point and manifest,
// loader specs, forced reloads, and the two model-provider set-ups. Networks come from real
// plug-ins of tests/plugins; the runtime and the framework are reached through the hook table.
#include "veltrix_tester/agent_bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "support/bootstrap_env.h"
#include "support/error_message.h"
#include "support/log_lines.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::agent_bootstrap {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using logging::LogCapture;
using testing::BootstrapEnv;
using ::testing::HasSubstr;
using testing::log_lines;
using testing::message_of;
using ::testing::Not;

// The logger whose lines log_lines picks out of a capture; every log expectation below reads only
// this logger's lines.
constexpr char kLogger[] = "veltrix_tester.agent_bootstrap";
// The fixture sets this as AZURE_OPENAI_KEY, and several tests check that this exact text never
// appears in the captured log output.
constexpr char kAzureKey[] = "azure-secret-key-4242";
// Set as AZURE_OPENAI_ENDPOINT by the fixture, and also the endpoint expected after the set-ups
// have cleaned it.
constexpr char kAzureEndpoint[] = "https://acme.example.invalid";
// The module the test plug-ins live in; whether modules::loaded finds it tells a test if consumer
// code has been loaded yet.
constexpr char kNetworkModule[] = "acme_pkg.some.module";
// The exact RuntimeError text of the local Azure set-up when key or endpoint is missing, whether
// it comes from _configure_openai or from get_starting_agent.
constexpr char kPortugueseAzureError[] =
    "Azure OpenAI é obrigatório para modo local. Defina AZURE_OPENAI_KEY e AZURE_OPENAI_ENDPOINT.";

// The caller passes the name already quoted: in single quotes, or in double quotes when the name
// itself holds a single quote, as NamesCompareExactlyInBothMechanisms shows.
std::string unknown_client(const std::string& quoted_client) {
  return "Unknown client: " + quoted_client +
         ". Register a 'veltrix_tester.networks' entry point, or declare it in a "
         "'veltrix_tester.networks.toml' manifest at --veltrix-services-root.";
}

// The map a test network's loader hands out as its context.
const modules::Map& context_map(const StartingAgent& pair) {
  // Reads the loader's context back as the map value the test plug-ins hand out; counter below
  // looks up integer entries in it.
  return agents::context_as<modules::Value>(pair.second)->as_map();
}
// The reuse and reload tests read "registrations", which stays 1 while the module is reused, and
// "loader_calls", which grows with each loader call and restarts at 1 after a reload.
std::int64_t counter(const StartingAgent& pair, const char* name) {
  return context_map(pair).at(name).as_integer();
}

// Records the options of every Azure client built, and builds the real client.
class AzureClients {
 public:
  // Replaces the Azure client factory for the object's lifetime. Each build records the options,
  // whether the network module was already loaded at that moment, and the client it returns, so
  // tests can check both the order of set-up and its arguments.
  AzureClients()
      : hook_(hooks::table().async_azure_openai, [this](const agents::AzureOpenAIOptions& options) {
          built.push_back(options);
          // Recorded per build so a test can show that the client was made before the network
          // module loaded.
          module_loaded_at_build.push_back(modules::loaded(kNetworkModule) != nullptr);
          // A real client is still built and returned, so the code under test keeps working; the
          // last one is kept to compare with the runtime's default client.
          client = std::make_shared<agents::AsyncAzureOpenAI>(options);
          return client;
        }) {}

  std::vector<agents::AzureOpenAIOptions> built;
  std::vector<bool> module_loaded_at_build;
  std::shared_ptr<agents::AsyncAzureOpenAI> client;

 private:
  hooks::ScopedHook<std::shared_ptr<agents::AsyncAzureOpenAI>(const agents::AzureOpenAIOptions&)>
      hook_;
};

class OpenAIClients {
 public:
  // The same recording as AzureClients, for the plain OpenAI client factory that the openai and
  // custom benchmark providers use; it keeps no module-load flag.
  OpenAIClients()
      : hook_(hooks::table().async_openai, [this](const agents::AsyncOpenAIOptions& options) {
          built.push_back(options);
          client = std::make_shared<agents::AsyncOpenAI>(options);
          return client;
        }) {}

  std::vector<agents::AsyncOpenAIOptions> built;
  std::shared_ptr<agents::AsyncOpenAI> client;

 private:
  hooks::ScopedHook<std::shared_ptr<agents::AsyncOpenAI>(const agents::AsyncOpenAIOptions&)> hook_;
};

class BootstrapTest : public ::testing::Test {
 protected:
  // Every test starts with both required Azure variables set, so the local set-up succeeds unless
  // a test removes one of them.
  BootstrapTest() {
    env_.set("AZURE_OPENAI_KEY", kAzureKey);
    env_.set("AZURE_OPENAI_ENDPOINT", kAzureEndpoint);
    // A recognisable state of the runtime that the failure cases must leave alone.
    agents::set_default_openai_client(sentinel_);
    // The Responses API differs from the chat completions API that both set-ups choose, so a
    // successful set-up shows up as a change here and a failed one as none.
    agents::set_default_openai_api(agents::kResponsesApi);
    // Tracing starts enabled because every set-up under test disables it; the benchmark failure
    // cases rely on this to see that tracing is the one thing they changed.
    agents::set_tracing_disabled(false);
  }

  // Writes the manifest and makes its folder the services root.
  void use_manifest(std::string_view content) {
    // Each call replaces the previous services root, so after a second use_manifest only the newer
    // manifest is read.
    configure_veltrix_services_root(env_.write_manifest(content));
  }
  void use_manifest_entry(const std::string& spec) {
    // Builds a one-line [networks] table that maps the client "acme" to spec; spec is pasted
    // between quotes without escaping, so it must not contain a double quote or a backslash.
    use_manifest("[networks]\nacme = \"" + spec + "\"\n");
  }

  // The runtime and the provider variables are as the test's set-up left them.
  void expect_runtime_untouched() const {
    // Used after failures that must happen before any write: the client, API and tracing flag
    // still hold the fixture's values, and neither provider variable was created.
    EXPECT_EQ(agents::default_openai_client(), sentinel_);
    EXPECT_EQ(agents::default_openai_api(), agents::kResponsesApi);
    EXPECT_FALSE(agents::tracing_disabled());
    EXPECT_EQ(env::get("OPENAI_PROVIDER"), std::nullopt);
    EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), std::nullopt);
  }

  BootstrapEnv env_;
  // A distinct client object that no set-up under test builds; comparing the runtime's default
  // client with it shows whether that default was replaced.
  const std::shared_ptr<agents::ChatCompletionsClient> sentinel_ =
      std::make_shared<agents::AsyncAzureOpenAI>(
          agents::AzureOpenAIOptions{.api_key = "sentinel", .azure_endpoint = "http://sentinel"});
};

// ---------------------------------------------------------------------------------------------
// Services root

TEST_F(BootstrapTest, ServicesRootGoesToTheFrontOfTheSearchPathOnce) {
  const fs::path root = env_.services_folder();
  configure_veltrix_services_root(root);
  // The second call with the same folder must not add a second entry, which the count check below
  // relies on.
  configure_veltrix_services_root(root);
  EXPECT_EQ(veltrix_services_root(), root);
  const std::vector<std::string> path = modules::search_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), root.string());
  EXPECT_EQ(std::count(path.begin(), path.end(), root.string()), 1);
}

TEST_F(BootstrapTest, ARelativeServicesRootStaysRelative) {
  // fs::relative is taken against the current directory; the root must enter the search path in
  // that relative form, not resolved to an absolute path.
  const fs::path relative = fs::relative(env_.services_folder());
  ASSERT_TRUE(relative.is_relative());
  configure_veltrix_services_root(relative);
  EXPECT_EQ(modules::search_path().front(), relative.string());
}

TEST_F(BootstrapTest, OneFolderWrittenInSeveralWaysIsOneSearchPathEntry) {
  const std::string relative = fs::relative(env_.services_folder()).string();
  const std::string absolute = env_.services_folder().string();
  // Each group lists spellings of one folder (trailing slash, leading "./", trailing "/.", doubled
  // separator) and the single normalised entry they must all map to; for a folder x, "./x/." and
  // "x//" both become "x".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{relative, relative + "/", "./" + relative, relative + "//", "./" + relative + "/."},
       relative},
      {{absolute, absolute + "/", absolute + "/./", absolute + "//"}, absolute},
  };
  for (const auto& [forms, entry] : cases) {
    const std::vector<std::string> before = modules::search_path();
    for (const std::string& form : forms) {
      configure_veltrix_services_root(form);
      EXPECT_EQ(veltrix_services_root(), fs::path(entry)) << form;
    }
    const std::vector<std::string> after = modules::search_path();
    // One entry is added per group however many spellings were configured, so five relative forms
    // still grow the path by exactly one.
    ASSERT_EQ(after.size(), before.size() + 1) << entry;
    EXPECT_EQ(after.front(), entry);
  }
}

TEST_F(BootstrapTest, AMissingServicesRootIsRecordedButNotSearched) {
  const std::vector<std::string> before = modules::search_path();
  // A root that does not exist is remembered as given but kept out of the search path, and a
  // manifest lookup under it returns nothing without logging.
  const fs::path missing = env_.services_folder() / "absent";
  configure_veltrix_services_root(missing);
  EXPECT_EQ(veltrix_services_root(), missing);
  EXPECT_EQ(modules::search_path(), before);
  LogCapture capture;
  EXPECT_EQ(_manifest_network_spec("acme"), std::nullopt);
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme"); }), unknown_client("'acme'"));
  EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
}

TEST_F(BootstrapTest, EachCallReplacesTheServicesRoot) {
  // write_manifest returns the folder that holds the manifest, and that folder becomes the first
  // root.
  const fs::path first = env_.write_manifest("[networks]\nacme = \"first.module\"\n");
  configure_veltrix_services_root(first);
  EXPECT_EQ(_manifest_network_spec("acme"), "first.module");
  testing::TempDir second;
  second.write("veltrix_tester.networks.toml", "[networks]\nacme = \"second.module\"\n");
  configure_veltrix_services_root(second.path());
  EXPECT_EQ(_manifest_network_spec("acme"), "second.module");
  // The newer root is searched first; the older one stays in the search path behind it, even
  // though manifest lookups read only the newer root.
  EXPECT_EQ(modules::search_path()[0], second.path().string());
  EXPECT_EQ(modules::search_path()[1], first.string());
}

TEST_F(BootstrapTest, WithoutServicesRootOrManifestTheClientIsUnknown) {
  // Before any root is configured there is none at all, and an unknown client gives the standard
  // message.
  EXPECT_EQ(veltrix_services_root(), std::nullopt);
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme"); }), unknown_client("'acme'"));
  configure_veltrix_services_root(env_.services_folder());  // exists, holds no manifest
  LogCapture capture;
  EXPECT_EQ(_manifest_network_spec("acme"), std::nullopt);
  EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Manifest lookup

TEST_F(BootstrapTest, ManifestValuesThatCountAsNoEntry) {
  // Each value is empty or zero-like (empty text, false, 0, 0.0, empty array, empty table). The
  // lookup treats it as no entry rather than an error, while the extra key shows the table itself
  // was read.
  const std::vector<std::string> values = {"\"\"", "false", "0", "0.0", "[]", "{}"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    use_manifest("[networks]\nacme = " + value + "\nother = \"x.y\"\n");
    EXPECT_EQ(_manifest_network_spec("acme"), std::nullopt);
    EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme"); }), unknown_client("'acme'"));
  }
}

TEST_F(BootstrapTest, ManifestValuesThatAreNotTextAreTypeErrors) {
  // Non-empty values of any type other than text (integers, a float, true, an array, an inline
  // table, a date, a time) are TypeErrors, both from the lookup and from get_starting_agent.
  const std::vector<std::string> values = {
      "1", "-2", "1.5", "true", "[\"a.b\"]", "{ m = \"a\" }", "1979-05-27", "07:32:00"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    use_manifest("[networks]\nacme = " + value + "\n");
    EXPECT_THROW(_manifest_network_spec("acme"), TypeError);
    EXPECT_THROW(get_starting_agent("acme"), TypeError);
  }
}

TEST_F(BootstrapTest, TheNetworksTableItself) {
  struct Case {
    std::string manifest;
    bool attribute_error;
  };
  // A missing or empty-like networks key, or a table under another name, means no entry; a
  // networks key holding a non-empty value that is not a table raises an AttributeError instead.
  const std::vector<Case> cases = {
      {"title = \"no networks\"\n", false},
      {"networks = []\n", false},
      {"networks = \"\"\n", false},
      {"networks = 0\n", false},
      {"[sandbox_networks]\nacme = \"sandbox.only\"\n", false},
      {"networks = \"acme.module\"\n", true},
      {"networks = [\"acme.module\"]\n", true},
      {"networks = 1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    use_manifest(c.manifest);
    if (c.attribute_error) {
      EXPECT_THROW(_manifest_network_spec("acme"), AttributeError);
    } else {
      EXPECT_EQ(_manifest_network_spec("acme"), std::nullopt);
    }
  }
}

TEST_F(BootstrapTest, ManifestTextIsReturnedUnchangedAndKeysCompareExactly) {
  // Spaces inside the value are kept as written, and quoted keys with spaces or non-ASCII letters
  // match byte for byte; the loop checks that neither case nor surrounding spaces are folded.
  use_manifest(
      "[networks]\nacme = \"  spaced.module:load \"\n\"Acme Corp\" = \"corp.mod\"\n"
      "\"ação\" = \"acao.mod\"\n");
  EXPECT_EQ(_manifest_network_spec("acme"), "  spaced.module:load ");
  EXPECT_EQ(_manifest_network_spec("Acme Corp"), "corp.mod");
  EXPECT_EQ(_manifest_network_spec("ação"), "acao.mod");
  for (const char* other : {"Acme", "ACME", " acme", "acme ", "acme corp"}) {
    EXPECT_EQ(_manifest_network_spec(other), std::nullopt) << other;
  }
}

TEST_F(BootstrapTest, AnUnreadableManifestIsOneWarningThenAnUnknownClient) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir& root, const fs::path& manifest)> make;
  };
  // Three ways for the manifest to be unreadable: malformed TOML, bytes that are not valid UTF-8,
  // and a directory standing at the manifest's path.
  const std::vector<Case> cases = {
      {"not TOML",
       [](const testing::TempDir& root, const fs::path&) {
         root.write("veltrix_tester.networks.toml", "[networks\nacme =");
       }},
      {"invalid UTF-8",
       [](const testing::TempDir& root, const fs::path&) {
         root.write("veltrix_tester.networks.toml", "[networks]\nacme = \"\xff\"\n");
       }},
      {"a folder",
       [](const testing::TempDir&, const fs::path& manifest) { fs::create_directory(manifest); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const fs::path manifest = root.path() / "veltrix_tester.networks.toml";
    c.make(root, manifest);
    configure_veltrix_services_root(root.path());
    LogCapture capture;
    // The read failure does not propagate: the client just becomes unknown, and the single WARNING
    // names the manifest's full path followed by the error text.
    EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme"); }), unknown_client("'acme'"));
    const std::vector<std::string> logged = log_lines(capture, kLogger);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0],
                ::testing::StartsWith("WARNING Failed to read " + manifest.string() + ": "));
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

TEST_F(BootstrapTest, ResolveNetworkPluginFindsTheFirstEntryOfThatExactNameWithoutLoadingIt) {
  // The first registry holds a case variant and then the exact name, the second a later entry of
  // the same name; the exact-name entry of a.toml must win over the one in b.toml.
  env_.write_registry("Acme = \"wrong.case:load\"\nacme = \"acme_pkg.some.module:load_alt\"\n",
                      "a.toml");
  env_.write_registry("acme = \"later.module\"\nbeta = \"beta.module\"\n", "b.toml");
  const std::optional<modules::EntryPoint> entry = _resolve_network_plugin("acme");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "acme");
  EXPECT_EQ(entry->value, "acme_pkg.some.module:load_alt");
  // module() is the part of the value before the colon; the entry is only resolved here, so the
  // module must still be absent from the module table.
  EXPECT_EQ(entry->module(), kNetworkModule);
  EXPECT_EQ(modules::loaded(kNetworkModule), nullptr);
  EXPECT_EQ(_resolve_network_plugin("beta")->value, "beta.module");
  // Names match exactly, so neither a change of case nor a trailing space finds the entry.
  EXPECT_EQ(_resolve_network_plugin("ACME"), std::nullopt);
  EXPECT_EQ(_resolve_network_plugin("acme "), std::nullopt);
  EXPECT_EQ(_resolve_network_plugin("gamma"), std::nullopt);
}

TEST_F(BootstrapTest, AnEntryPointWinsOverTheManifestWhichIsNotRead) {
  // The client is registered both ways, with specs whose loaders name their agents differently;
  // the "Alt" agent name shows which mechanism did the load.
  env_.write_registry("acme = \"acme_pkg.some.module:load_alt\"\n");
  use_manifest("[networks]\nacme = \"acme_pkg.some.module\"\n");
  LogCapture capture;
  const StartingAgent pair = get_starting_agent("acme");
  ASSERT_NE(pair.first, nullptr);
  EXPECT_EQ(pair.first->name(), "Alt acme_pkg.some.module");
  EXPECT_EQ(*agents::context_as<std::string>(pair.second), "alt context");
  // One INFO line for the Azure set-up, which runs before the load, then one naming the
  // entry-point route.
  EXPECT_EQ(log_lines(capture, kLogger),
            (std::vector<std::string>{"INFO Configured Azure OpenAI client for local testing",
                                      "INFO Loaded network for client 'acme' via entry-point "
                                      "plugin"}));

  // A broken manifest is not even read when an entry point matches.
  use_manifest("[networks\n");
  // Had the malformed manifest been read, a WARNING would have been logged.
  LogCapture quiet;
  EXPECT_EQ(get_starting_agent("acme").first->name(), "Alt acme_pkg.some.module");
  EXPECT_THAT(log_lines(quiet, kLogger),
              Not(::testing::Contains(::testing::StartsWith("WARNING"))));
}

TEST_F(BootstrapTest, NamesCompareExactlyInBothMechanisms) {
  env_.write_registry("acme = \"acme_pkg.some.module\"\n");
  use_manifest("[networks]\nacme = \"acme_pkg.some.module\"\n");
  // Both mechanisms hold "acme", so a wrong case or a leading space finds neither of them.
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("Acme"); }), unknown_client("'Acme'"));
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent(" acme"); }), unknown_client("' acme'"));
  // The quoted form: double quotes around a name holding a single quote.
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("o'acme"); }),
            unknown_client("\"o'acme\""));
}

TEST_F(BootstrapTest, EntryPointsThatCannotBeLoaded) {
  // Five ways a found entry point can fail to load: a missing module, a missing attribute, a
  // module that raises while loading, a loader that raises, and a value with no callable part.
  env_.write_registry(
      "missing_module = \"no_such_pkg.network:load_network\"\n"
      "missing_member = \"acme_pkg.some.module:absent\"\n"
      "raises = \"bad_pkg.raises:load_network\"\n"
      "failing = \"acme_pkg.some.module:load_failing\"\n"
      "module_only = \"acme_pkg.some.module\"\n");
  EXPECT_THROW(get_starting_agent("missing_module"), LoadError);
  EXPECT_THROW(get_starting_agent("missing_member"), LoadError);
  EXPECT_THROW(get_starting_agent("raises"), LoadError);
  // The loader's own ValueError reaches the caller with its message unchanged.
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("failing"); }), "network refused");
  // Without a callable part the entry's object is the module, which cannot be called.
  EXPECT_THROW(get_starting_agent("module_only"), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Loader specs

TEST_F(BootstrapTest, LoaderSpecForms) {
  struct Case {
    std::string spec;
    std::string agent;
  };
  // A spec with no colon, with nothing after the colon, or with a named loader all resolve. The
  // first four give the default agent, and load_alt names its agent differently, while the log
  // names only the module part.
  const std::vector<Case> cases = {
      {"acme_pkg.some.module", "acme_pkg.some.module"},
      {"acme_pkg.some.module:", "acme_pkg.some.module"},
      {"acme_pkg.some.module:load_network", "acme_pkg.some.module"},
      {"acme_pkg.some.module:make", "acme_pkg.some.module"},
      {"acme_pkg.some.module:load_alt", "Alt acme_pkg.some.module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    use_manifest_entry(c.spec);
    LogCapture capture;
    const StartingAgent pair = get_starting_agent("acme");
    ASSERT_NE(pair.first, nullptr);
    EXPECT_EQ(pair.first->name(), c.agent);
    EXPECT_EQ(log_lines(capture, kLogger).back(),
              "INFO Loaded network for client 'acme' via manifest (acme_pkg.some.module)");
  }
}

TEST_F(BootstrapTest, LoadFromSpecGivesTheCallableOrNoneAndTheModulePart) {
  // With nothing after the colon the loader is still the module's load_network callable, as the
  // identity check below shows.
  const auto [loader, module_part] = _load_from_spec("acme_pkg.some.module:");
  EXPECT_TRUE(loader.is_callable());
  EXPECT_EQ(module_part, kNetworkModule);
  const modules::ModulePtr module = modules::loaded(kNetworkModule);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(loader.is(module->get("load_network")));

  // The rest after the first ":" is one attribute name.
  const auto [extra, extra_module] = _load_from_spec("acme_pkg.some.module:make:extra");
  // No attribute has that name, so the loader comes back as none rather than raising, while the
  // module part still stops at the first colon.
  EXPECT_TRUE(extra.is_none());
  EXPECT_EQ(extra_module, kNetworkModule);
  // A module already in the table is reused.
  EXPECT_EQ(modules::loaded(kNetworkModule), module);

  // An empty module part is a ValueError, while a missing module and a module that raises while
  // loading are LoadErrors.
  EXPECT_THROW(_load_from_spec(":load_network"), ValueError);
  EXPECT_THROW(_load_from_spec("no_such_pkg.module"), LoadError);
  EXPECT_THROW(_load_from_spec("bad_pkg.raises"), LoadError);
}

TEST_F(BootstrapTest, AModuleWithoutTheCallableIsTheMissingLoaderError) {
  // Each spec yields no loader by a different route (a name holding a colon, a missing attribute,
  // a module without load_network), and all three give the same ValueError quoting the client and
  // its spec.
  const std::vector<std::string> specs = {"acme_pkg.some.module:make:extra",
                                          "acme_pkg.some.module:absent", "net_shapes.no_loader"};
  for (const std::string& spec : specs) {
    SCOPED_TRACE(spec);
    use_manifest_entry(spec);
    EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme"); }),
              "Manifest entry for 'acme' ('" + spec + "') does not expose the loader callable.");
  }
}

TEST_F(BootstrapTest, LoaderResultsThatAreNotAPair) {
  struct Case {
    std::string spec;
    bool value_error;  // else a type error
  };
  // A loader result must be a two-item pair whose first item is an agent; the wrong number of
  // items is a ValueError, and any other shape is a TypeError.
  const std::vector<Case> cases = {
      {"net_shapes.three", true},                 // three items
      {"net_shapes.single", false},               // the agent alone
      {"acme_pkg.some.module:load_text", false},  // a text
      {"greeter:load_network", false},            // a pair whose first item is no agent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    use_manifest_entry(c.spec);
    LogCapture capture;
    if (c.value_error) {
      EXPECT_THROW(get_starting_agent("acme"), ValueError);
    } else {
      EXPECT_THROW(get_starting_agent("acme"), TypeError);
    }
    // A result that fails the shape check must never be reported as loaded.
    EXPECT_THAT(log_lines(capture, kLogger), Not(::testing::Contains(HasSubstr("Loaded network"))));
  }
}

TEST_F(BootstrapTest, ModuleErrorsOfASpecPropagate) {
  use_manifest_entry("bad_pkg.raises");
  EXPECT_THROW(get_starting_agent("acme"), LoadError);
  use_manifest_entry("no_such_pkg.module:load_network");
  EXPECT_THROW(get_starting_agent("acme"), LoadError);
  use_manifest_entry(":load_network");
  // Module errors pass through get_starting_agent unchanged, and an empty module name has its own
  // message.
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme"); }), "Empty module name");
  use_manifest_entry("acme_pkg.some.module:load_failing");
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme"); }), "network refused");
}

TEST_F(BootstrapTest, ThePairHoldsTheLoadersAgentAndContext) {
  use_manifest_entry("acme_pkg.some.module");
  // false as the second argument is the plain load without reload; the counters show one module
  // run and one loader call.
  const StartingAgent pair = get_starting_agent("acme", false);
  ASSERT_NE(pair.first, nullptr);
  EXPECT_EQ(pair.first->instructions(), "You are acme_pkg.some.module.");
  EXPECT_EQ(counter(pair, "registrations"), 1);
  EXPECT_EQ(counter(pair, "loader_calls"), 1);
}

// ---------------------------------------------------------------------------------------------
// Reuse and forced reload

TEST_F(BootstrapTest, WithoutReloadTheLoadedModuleIsReusedAndOnlyTheLoaderRunsAgain) {
  use_manifest_entry("acme_pkg.some.module");
  const StartingAgent first = get_starting_agent("acme");
  const StartingAgent second = get_starting_agent("acme");
  // The second call reuses the loaded module: the loader returns the same agent, registrations
  // stays 1 and loader_calls grows to 2.
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(counter(second, "registrations"), 1);
  EXPECT_EQ(counter(second, "loader_calls"), 2);
}

TEST_F(BootstrapTest, ForcedReloadPurgesTheRootPackageClearsTheCacheAndRebuildsModuleState) {
  use_manifest_entry("acme_pkg.some.module:load_network");
  // acme_pkg.x shares the root package acme_pkg and must be purged; acme_pkg_tools only shares the
  // start of its name and must survive.
  modules::load("acme_pkg.x");
  const modules::ModulePtr tools = modules::load("acme_pkg_tools");
  const StartingAgent first = get_starting_agent("acme");
  (void)get_starting_agent("acme");
  // Kept so the test can show that the reload replaces the module and its parent package instead
  // of reusing them.
  const modules::ModulePtr old_module = modules::loaded(kNetworkModule);
  const modules::ModulePtr old_package = modules::loaded("acme_pkg");
  ASSERT_NE(old_package, nullptr);

  int cache_clears = 0;
  // Stands in for the framework's client cache clear; counting its calls shows it runs exactly
  // once for each forced reload.
  hooks::ScopedHook clear(hooks::table().halvorn_clear_client_cache, [&] {
    ++cache_clears;
    // The framework's cache is cleared after the purge and before the network loads again.
    EXPECT_EQ(modules::loaded(kNetworkModule), nullptr);
  });
  LogCapture capture;
  const StartingAgent reloaded = get_starting_agent("acme", true);

  EXPECT_EQ(cache_clears, 1);
  EXPECT_EQ(modules::loaded("acme_pkg.x"), nullptr);
  EXPECT_EQ(modules::loaded("acme_pkg_tools"), tools);
  EXPECT_NE(modules::loaded("acme_pkg"), old_package);  // removed, then loaded again as a parent
  EXPECT_NE(modules::loaded(kNetworkModule), nullptr);
  EXPECT_NE(modules::loaded(kNetworkModule), old_module);
  EXPECT_NE(reloaded.first, first.first);
  // Fresh module state: both counters restart at 1 after the reload.
  EXPECT_EQ(counter(reloaded, "registrations"), 1);
  EXPECT_EQ(counter(reloaded, "loader_calls"), 1);
  // The log order is the purge line, then the Azure set-up, then the load.
  EXPECT_EQ(log_lines(capture, kLogger),
            (std::vector<std::string>{
                "INFO Cleared module caches for network reload",
                "INFO Configured Azure OpenAI client for local testing",
                "INFO Loaded network for client 'acme' via manifest (acme_pkg.some.module)"}));
}

// For an entry-point client too, the purge covers the root package of the entry's module.
TEST_F(BootstrapTest, ForcedReloadOfAnEntryPointPurgesItsModulesRootPackage) {
  env_.write_registry("acme = \"acme_pkg.some.module:load_network\"\n");
  modules::load("acme_pkg.x");
  modules::load("acme_pkg_tools");
  (void)get_starting_agent("acme");
  const StartingAgent second = get_starting_agent("acme");
  EXPECT_EQ(counter(second, "loader_calls"), 2);
  const StartingAgent reloaded = get_starting_agent("acme", true);
  // loader_calls reaches 2 without a reload and falls back to 1 after one.
  EXPECT_EQ(counter(reloaded, "loader_calls"), 1);
  EXPECT_EQ(modules::loaded("acme_pkg.x"), nullptr);
  EXPECT_NE(modules::loaded("acme_pkg_tools"), nullptr);
}

TEST_F(BootstrapTest, ForcedReloadOfAnUnknownClientStillClearsAndLogs) {
  modules::load("acme_pkg.x");
  int cache_clears = 0;
  hooks::ScopedHook clear(hooks::table().halvorn_clear_client_cache, [&] { ++cache_clears; });
  LogCapture capture;
  EXPECT_EQ(message_of<ValueError>([] { get_starting_agent("acme", true); }),
            unknown_client("'acme'"));
  EXPECT_EQ(cache_clears, 1);
  EXPECT_NE(modules::loaded("acme_pkg.x"), nullptr);  // no root, nothing purged
  // Only the cache line is logged: for a client that is not found, the Azure set-up is never
  // reached.
  EXPECT_EQ(log_lines(capture, kLogger),
            std::vector<std::string>{"INFO Cleared module caches for network reload"});
}

TEST_F(BootstrapTest, ForcedReloadWhenTheFrameworkCacheCannotBeLoadedOrFails) {
  use_manifest_entry("acme_pkg.some.module");
  {  // the framework is absent
    // A ScopedHook given no function leaves the hook empty, which stands for an absent framework;
    // the reload still succeeds.
    hooks::ScopedHook absent(hooks::table().halvorn_clear_client_cache);
    LogCapture capture;
    EXPECT_NO_THROW(get_starting_agent("acme", true));
    EXPECT_EQ(log_lines(capture, kLogger).front(), "INFO Cleared module caches for network reload");
    // Three lines: the purge, the Azure set-up and the load.
    EXPECT_EQ(log_lines(capture, kLogger).size(), 3u);
  }
  {  // the call itself raises a load error
    hooks::ScopedHook failing(hooks::table().halvorn_clear_client_cache,
                              [] { throw LoadError("No module named 'halvorn.utils'"); });
    // A LoadError from the clear is tolerated the same way as an absent framework.
    EXPECT_NO_THROW(get_starting_agent("acme", true));
  }
  {  // any other error propagates, before the INFO line and the load
    hooks::ScopedHook failing(hooks::table().halvorn_clear_client_cache,
                              [] { throw RuntimeError("cache is locked"); });
    LogCapture capture;
    EXPECT_EQ(message_of<RuntimeError>([] { get_starting_agent("acme", true); }),
              "cache is locked");
    // Any other error escapes before the INFO line is written, although the module was already
    // purged before the clear ran.
    EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
    EXPECT_EQ(modules::loaded(kNetworkModule), nullptr);  // purged, and stays so
  }
}

// ---------------------------------------------------------------------------------------------
// The Azure set-up that precedes every load

TEST_F(BootstrapTest, TheProviderIsSetUpBeforeAnyConsumerCodeLoads) {
  use_manifest_entry("acme_pkg.some.module");
  AzureClients clients;
  (void)get_starting_agent("acme");
  ASSERT_EQ(clients.built.size(), 1u);
  // false at build time shows that the provider was configured before the network's module loaded.
  EXPECT_EQ(clients.module_loaded_at_build, std::vector<bool>{false});
  EXPECT_EQ(agents::default_openai_client(), clients.client);

  // Switching the client to an entry point and forcing a reload must keep the same order.
  env_.write_registry("acme = \"acme_pkg.some.module:load_network\"\n");
  (void)get_starting_agent("acme", true);
  EXPECT_EQ(clients.module_loaded_at_build, (std::vector<bool>{false, false}));
}

TEST_F(BootstrapTest, MissingAzureSettingsStopTheLoadBeforeConsumerCode) {
  // Removing the endpoint makes the set-up fail, and on both routes, manifest and entry point, the
  // module must stay unloaded.
  env_.set("AZURE_OPENAI_ENDPOINT", std::nullopt);
  use_manifest_entry("acme_pkg.some.module");
  EXPECT_EQ(message_of<RuntimeError>([] { get_starting_agent("acme"); }), kPortugueseAzureError);
  EXPECT_EQ(modules::loaded(kNetworkModule), nullptr);

  env_.write_registry("acme = \"acme_pkg.some.module:load_network\"\n");
  EXPECT_EQ(message_of<RuntimeError>([] { get_starting_agent("acme"); }), kPortugueseAzureError);
  EXPECT_EQ(modules::loaded(kNetworkModule), nullptr);
  expect_runtime_untouched();
}

TEST_F(BootstrapTest, ConfigureOpenAIWritesTheDefaultsInOrder) {
  // Surrounding whitespace, tab and newline included, and trailing slashes must be stripped from
  // the endpoint before the client is built.
  env_.set("AZURE_OPENAI_ENDPOINT", " \thttps://acme.example.invalid// \n");
  env_.set("AZURE_OPENAI_DEPLOYMENT", "gpt-4.1-mini");
  std::vector<std::string> calls;
  // Each hook wraps the real setter and records what the environment held at the time of the call,
  // so the list proves the order of the writes.
  hooks::ScopedHook tracing(hooks::table().set_tracing_disabled, [&](bool disabled) {
    calls.push_back(std::string("tracing ") + (disabled ? "off" : "on") +
                    " provider=" + env::get_or_empty("OPENAI_PROVIDER"));
    agents::set_tracing_disabled(disabled);
  });
  hooks::ScopedHook client(
      hooks::table().set_default_openai_client,
      [&](const hooks::ClientHandle& handle, bool use_for_tracing) {
        calls.push_back(std::string("client tracing-use=") + (use_for_tracing ? "true" : "false"));
        agents::set_default_openai_client(handle, use_for_tracing);
      });
  hooks::ScopedHook api(hooks::table().set_default_openai_api, [&](const std::string& name) {
    calls.push_back("api " + name + " model=" + env::get_or_empty("OPENAI_DEFAULT_MODEL"));
    agents::set_default_openai_api(name);
  });
  AzureClients clients;
  LogCapture capture;

  _configure_openai();

  // OPENAI_PROVIDER is already azure when tracing is switched off, and OPENAI_DEFAULT_MODEL is
  // still empty when the API is chosen, so the model is written after the API.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"tracing off provider=azure", "client tracing-use=true",
                                      "api chat_completions model="}));
  ASSERT_EQ(clients.built.size(), 1u);
  EXPECT_EQ(clients.built[0].api_key, kAzureKey);
  EXPECT_EQ(clients.built[0].azure_endpoint, "https://acme.example.invalid");
  // With no version variable set, the version is DEFAULT_AZURE_API_VERSION, and the timeout is the
  // client library's default.
  EXPECT_EQ(clients.built[0].api_version, DEFAULT_AZURE_API_VERSION);
  EXPECT_EQ(clients.built[0].timeout_seconds, agents::kDefaultTimeoutSeconds);
  EXPECT_EQ(agents::default_openai_client(), clients.client);
  EXPECT_EQ(agents::default_openai_api(), agents::kChatCompletionsApi);
  EXPECT_TRUE(agents::tracing_disabled());
  EXPECT_EQ(env::get("OPENAI_PROVIDER"), "azure");
  EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "gpt-4.1-mini");
  EXPECT_EQ(log_lines(capture, kLogger),
            std::vector<std::string>{"INFO Configured Azure OpenAI client for local testing"});
  // The key goes to the client but must never reach the log text.
  EXPECT_THAT(capture.text(), Not(HasSubstr(kAzureKey)));
}

TEST_F(BootstrapTest, ConfigureOpenAIReadsItsSettingsWithFallbacks) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> variables;
    std::string key;
    std::string version;
    std::optional<std::string> model;  // OPENAI_DEFAULT_MODEL afterwards
  };
  // An empty first key gives way to AZURE_OPENAI_API_KEY. An empty AZURE_OPENAI_API_VERSION gives
  // way to AZURE_API_VERSION, then the default. The model is the first non-empty of
  // AZURE_OPENAI_DEPLOYMENT, AZURE_DEPLOYMENT_NAME and DEFAULT_MODEL, used untrimmed, and with
  // none set the earlier model stays.
  const std::vector<Case> cases = {
      {"defaults", {}, kAzureKey, "2024-02-15-preview", "earlier-model"},
      {"empty first key",
       {{"AZURE_OPENAI_KEY", ""}, {"AZURE_OPENAI_API_KEY", "second-key"}},
       "second-key",
       "2024-02-15-preview",
       "earlier-model"},
      {"first key wins",
       {{"AZURE_OPENAI_API_KEY", "second-key"}},
       kAzureKey,
       "2024-02-15-preview",
       "earlier-model"},
      {"empty version, none other",
       {{"AZURE_OPENAI_API_VERSION", ""}},
       kAzureKey,
       "2024-02-15-preview",
       "earlier-model"},
      {"empty version, second set",
       {{"AZURE_OPENAI_API_VERSION", ""}, {"AZURE_API_VERSION", "2024-10-21"}},
       kAzureKey,
       "2024-10-21",
       "earlier-model"},
      {"first version wins, untrimmed",
       {{"AZURE_OPENAI_API_VERSION", " 2025-01-01 "}, {"AZURE_API_VERSION", "2024-10-21"}},
       kAzureKey,
       " 2025-01-01 ",
       "earlier-model"},
      {"only DEFAULT_MODEL", {{"DEFAULT_MODEL", "m3"}}, kAzureKey, "2024-02-15-preview", "m3"},
      {"deployment name before DEFAULT_MODEL",
       {{"AZURE_OPENAI_DEPLOYMENT", ""},
        {"AZURE_DEPLOYMENT_NAME", " m2 "},
        {"DEFAULT_MODEL", "m3"}},
       kAzureKey,
       "2024-02-15-preview",
       " m2 "},
      {"deployment first",
       {{"AZURE_OPENAI_DEPLOYMENT", "m1"}, {"AZURE_DEPLOYMENT_NAME", "m2"}},
       kAzureKey,
       "2024-02-15-preview",
       "m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a known earlier model, so a case that sets no deployment shows the
    // model is left alone.
    env::ScopedOverride scope("OPENAI_DEFAULT_MODEL", "earlier-model");
    for (const auto& [name, value] : c.variables) scope.with(name, value);
    AzureClients clients;
    _configure_openai();
    ASSERT_EQ(clients.built.size(), 1u);
    EXPECT_EQ(clients.built[0].api_key, c.key);
    EXPECT_EQ(clients.built[0].api_version, c.version);
    EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), c.model);
  }
}

TEST_F(BootstrapTest, ConfigureOpenAIWithoutKeyOrEndpointWritesNothing) {
  // A missing or empty key (both key variables) and a missing or empty endpoint are all fatal; the
  // deployment is set so that even a known model does not lead to any write.
  const std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> cases = {
      {{"AZURE_OPENAI_KEY", std::nullopt}},
      {{"AZURE_OPENAI_KEY", ""}, {"AZURE_OPENAI_API_KEY", ""}},
      {{"AZURE_OPENAI_ENDPOINT", std::nullopt}},
      {{"AZURE_OPENAI_ENDPOINT", ""}},
  };
  for (const auto& variables : cases) {
    SCOPED_TRACE(variables.front().first);
    env::ScopedOverride scope;
    for (const auto& [name, value] : variables) scope.with(name, value);
    scope.with("AZURE_OPENAI_DEPLOYMENT", "gpt-4.1");
    LogCapture capture;
    EXPECT_EQ(message_of<RuntimeError>([] { _configure_openai(); }), kPortugueseAzureError);
    EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
    expect_runtime_untouched();
  }
}

// Returns an owning handle to a ScopedHook that empties the given hook, type-erased so hooks of
// different signatures fit in one list; dropping the handle ends the override.
template <typename Signature>
std::shared_ptr<void> emptied(hooks::Hook<Signature>& hook) {
  return std::make_shared<hooks::ScopedHook<Signature>>(hook);
}

TEST_F(BootstrapTest, ConfigureOpenAIWhenTheRuntimeCannotBeLoaded) {
  hooks::Table& t = hooks::table();
  // Each emptied hook stands for one name that cannot be imported from the runtime or the client
  // library, and the expected message names it.
  const std::vector<std::pair<std::string, std::function<std::shared_ptr<void>()>>> absent = {
      {"cannot import name 'set_default_openai_client' from 'agents'",
       [&] { return emptied(t.set_default_openai_client); }},
      {"cannot import name 'set_default_openai_api' from 'agents'",
       [&] { return emptied(t.set_default_openai_api); }},
      {"cannot import name 'set_tracing_disabled' from 'agents'",
       [&] { return emptied(t.set_tracing_disabled); }},
      {"cannot import name 'AsyncAzureOpenAI' from 'openai'",
       [&] { return emptied(t.async_azure_openai); }},
  };
  for (const auto& [message, empty] : absent) {
    SCOPED_TRACE(message);
    // A missing library is reported even when the Azure settings are missing as well.
    for (const bool settings_missing : {false, true}) {
      env::ScopedOverride scope;
      if (settings_missing) scope.with("AZURE_OPENAI_KEY", std::nullopt);
      const std::shared_ptr<void> hook = empty();
      LogCapture capture;
      // The LoadError is also logged at ERROR level with the same text, and the runtime stays as
      // it was.
      EXPECT_EQ(message_of<LoadError>([] { _configure_openai(); }), message);
      EXPECT_EQ(log_lines(capture, kLogger),
                std::vector<std::string>{"ERROR Cannot configure OpenAI client: " + message});
      expect_runtime_untouched();
    }
  }
}

TEST_F(BootstrapTest, ConfigureOpenAIWhenTheClientRefusesToBuild) {
  hooks::ScopedHook refusing(
      hooks::table().async_azure_openai,
      [](const agents::AzureOpenAIOptions&) -> std::shared_ptr<agents::AsyncAzureOpenAI> {
        throw ValueError("bad endpoint");
      });
  LogCapture capture;
  EXPECT_EQ(message_of<ValueError>([] { _configure_openai(); }), "bad endpoint");
  EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
  // When the client constructor throws, the provider variable and the tracing flag are already
  // written but the default client and API are not, and the ValueError itself is not logged.
  EXPECT_EQ(env::get("OPENAI_PROVIDER"), "azure");
  EXPECT_TRUE(agents::tracing_disabled());
  EXPECT_EQ(agents::default_openai_client(), sentinel_);
  EXPECT_EQ(agents::default_openai_api(), agents::kResponsesApi);
}

// ---------------------------------------------------------------------------------------------
// Benchmark provider set-up

class BenchmarkProviderTest : public BootstrapTest {
 protected:
  // The state after a failed set-up: tracing off, everything else as before.
  void expect_only_tracing_changed() const {
    // Only the tracing flag has moved; OPENAI_PROVIDER stays unset and the model keeps its earlier
    // value.
    EXPECT_TRUE(agents::tracing_disabled());
    EXPECT_EQ(agents::default_openai_client(), sentinel_);
    EXPECT_EQ(agents::default_openai_api(), agents::kResponsesApi);
    EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "earlier-model");
    EXPECT_EQ(env::get("OPENAI_PROVIDER"), std::nullopt);
  }

  // A model set before each benchmark test, so a test can see whether a set-up overwrote it.
  env::ScopedOverride earlier_{"OPENAI_DEFAULT_MODEL", "earlier-model"};
  AzureClients azure_;
  OpenAIClients openai_;
};

TEST_F(BenchmarkProviderTest, AzureSucceedsWithExactlyOneLogLine) {
  LogCapture capture;
  // The arguments are model, provider, base_url and api_key; the argument key wins over the
  // environment's, while the endpoint comes from the environment.
  configure_provider_for_benchmark("gpt-4.1", "azure", std::nullopt, "bench-secret-key-77");
  ASSERT_EQ(azure_.built.size(), 1u);
  EXPECT_EQ(azure_.built[0].api_key, "bench-secret-key-77");
  EXPECT_EQ(azure_.built[0].azure_endpoint, kAzureEndpoint);
  EXPECT_EQ(azure_.built[0].api_version, "2024-02-15-preview");
  EXPECT_EQ(agents::default_openai_client(), azure_.client);
  // The benchmark set-up registers its client for tracing as well.
  EXPECT_EQ(agents::current_defaults().client_used_for_tracing, true);
  EXPECT_EQ(agents::default_openai_api(), agents::kChatCompletionsApi);
  EXPECT_TRUE(agents::tracing_disabled());
  EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "gpt-4.1");
  // Unlike the local set-up, the benchmark set-up does not write OPENAI_PROVIDER.
  EXPECT_EQ(env::get("OPENAI_PROVIDER"), std::nullopt);
  EXPECT_EQ(
      log_lines(capture, kLogger),
      std::vector<std::string>{"INFO Benchmark: configured azure provider with model gpt-4.1"});
  EXPECT_THAT(capture.text(), Not(HasSubstr("bench-secret-key-77")));
  EXPECT_THAT(capture.text(), Not(HasSubstr(kAzureKey)));
}

TEST_F(BenchmarkProviderTest, TheDefaultProviderIsAzure) {
  configure_provider_for_benchmark("m");
  EXPECT_EQ(azure_.built.size(), 1u);
  EXPECT_TRUE(openai_.built.empty());
}

TEST_F(BenchmarkProviderTest, AzureKeyEndpointAndVersionRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> variables;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::string key;
    std::string endpoint;
    std::string version;
  };
  const std::string endpoint = kAzureEndpoint;
  // An empty or absent argument key falls back to the environment's first key, then to
  // AZURE_OPENAI_API_KEY. A non-empty base_url replaces the endpoint and loses spaces and trailing
  // slashes, while an empty one falls back. The version is read only from
  // AZURE_OPENAI_API_VERSION, even when empty.
  const std::vector<Case> cases = {
      {"environment key",
       {},
       std::nullopt,
       std::nullopt,
       kAzureKey,
       endpoint,
       "2024-02-15-preview"},
      {"empty argument key", {}, std::nullopt, "", kAzureKey, endpoint, "2024-02-15-preview"},
      {"second key variable",
       {{"AZURE_OPENAI_KEY", ""}, {"AZURE_OPENAI_API_KEY", "second-key"}},
       std::nullopt,
       std::nullopt,
       "second-key",
       endpoint,
       "2024-02-15-preview"},
      {"base_url is the endpoint",
       {{"AZURE_OPENAI_ENDPOINT", std::nullopt}},
       "  https://bench.example.invalid// ",
       std::nullopt,
       kAzureKey,
       "https://bench.example.invalid",
       "2024-02-15-preview"},
      {"empty base_url", {}, "", std::nullopt, kAzureKey, endpoint, "2024-02-15-preview"},
      {"environment endpoint cleaned",
       {{"AZURE_OPENAI_ENDPOINT", " https://env.example.invalid/// "}},
       std::nullopt,
       std::nullopt,
       kAzureKey,
       "https://env.example.invalid",
       "2024-02-15-preview"},
      {"set but empty version is used as it is",
       {{"AZURE_OPENAI_API_VERSION", ""}, {"AZURE_API_VERSION", "2024-10-21"}},
       std::nullopt,
       std::nullopt,
       kAzureKey,
       endpoint,
       ""},
      {"second version variable is not read",
       {{"AZURE_API_VERSION", "2024-10-21"}},
       std::nullopt,
       std::nullopt,
       kAzureKey,
       endpoint,
       "2024-02-15-preview"},
      {"version",
       {{"AZURE_OPENAI_API_VERSION", "2025-01-01"}},
       std::nullopt,
       std::nullopt,
       kAzureKey,
       endpoint,
       "2025-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::ScopedOverride scope;
    for (const auto& [name, value] : c.variables) scope.with(name, value);
    // The fixture's recorder lives across cases, so it is emptied to make built[0] this case's
    // client.
    azure_.built.clear();
    configure_provider_for_benchmark("m", "azure", c.base_url, c.api_key);
    ASSERT_EQ(azure_.built.size(), 1u);
    EXPECT_EQ(azure_.built[0].api_key, c.key);
    EXPECT_EQ(azure_.built[0].azure_endpoint, c.endpoint);
    EXPECT_EQ(azure_.built[0].api_version, c.version);
  }
}

TEST_F(BenchmarkProviderTest, AzureWithoutKeyOrEndpoint) {
  const std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> cases = {
      {{"AZURE_OPENAI_KEY", std::nullopt}},
      {{"AZURE_OPENAI_KEY", ""}, {"AZURE_OPENAI_API_KEY", ""}},
      {{"AZURE_OPENAI_ENDPOINT", ""}},
  };
  for (const auto& variables : cases) {
    SCOPED_TRACE(variables.front().first);
    env::ScopedOverride scope;
    for (const auto& [name, value] : variables) scope.with(name, value);
    // Reset for each case, so expect_only_tracing_changed shows that this call turned tracing off.
    agents::set_tracing_disabled(false);
    LogCapture capture;
    // The message differs from the local set-up's and is not logged, and tracing is already off
    // when the check fails.
    EXPECT_EQ(message_of<RuntimeError>([] { configure_provider_for_benchmark("m", "azure"); }),
              "Azure OpenAI requires AZURE_OPENAI_KEY and AZURE_OPENAI_ENDPOINT");
    EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
    EXPECT_TRUE(azure_.built.empty());
    expect_only_tracing_changed();
  }
}

TEST_F(BenchmarkProviderTest, OpenAIUsesTheArgumentKeyElseTheEnvironmentsAndNoBaseUrl) {
  // The openai provider ignores base_url. The later calls show that an empty argument key falls
  // back to OPENAI_API_KEY, and that an empty environment key is passed on as it is.
  configure_provider_for_benchmark("gpt-4o", "openai", "http://ignored.invalid", "sk-arg");
  ASSERT_EQ(openai_.built.size(), 1u);
  EXPECT_EQ(openai_.built[0].api_key, "sk-arg");
  EXPECT_EQ(openai_.built[0].base_url, std::nullopt);
  EXPECT_EQ(agents::default_openai_client(), openai_.client);
  EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "gpt-4o");

  env::ScopedOverride key("OPENAI_API_KEY", "sk-env");
  configure_provider_for_benchmark("gpt-4o", "openai", std::nullopt, "");
  EXPECT_EQ(openai_.built.back().api_key, "sk-env");

  key.with("OPENAI_API_KEY", "");
  configure_provider_for_benchmark("gpt-4o", "openai");
  EXPECT_EQ(openai_.built.back().api_key, "");  // passed even when empty
  EXPECT_TRUE(azure_.built.empty());
}

TEST_F(BenchmarkProviderTest, OpenAIWithoutAnyKeyFailsInTheClientLibrary) {
  LogCapture capture;
  EXPECT_THROW(configure_provider_for_benchmark("gpt-4o", "openai"), agents::OpenAIError);
  ASSERT_EQ(openai_.built.size(), 1u);
  // With no key anywhere the option is nullopt; the build is still attempted, and the client
  // library's own OpenAIError escapes.
  EXPECT_EQ(openai_.built[0].api_key, std::nullopt);
  EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
  expect_only_tracing_changed();
}

TEST_F(BenchmarkProviderTest, CustomPassesBaseUrlUntouchedAndTheKeyAsGiven) {
  // For custom, base_url keeps its spaces; an empty key stays empty and an absent key is nullopt,
  // with no fallback to the environment.
  configure_provider_for_benchmark("llama3", "custom", " http://127.0.0.1:8080/v1 ", "sk-custom");
  ASSERT_EQ(openai_.built.size(), 1u);
  EXPECT_EQ(openai_.built[0].base_url, " http://127.0.0.1:8080/v1 ");
  EXPECT_EQ(openai_.built[0].api_key, "sk-custom");

  env::ScopedOverride key("OPENAI_API_KEY", "sk-env");
  configure_provider_for_benchmark("llama3", "custom", "http://127.0.0.1:8080/v1", "");
  EXPECT_EQ(openai_.built.back().api_key, "");  // no environment fallback
  configure_provider_for_benchmark("llama3", "custom", "http://127.0.0.1:8080/v1");
  EXPECT_EQ(openai_.built.back().api_key, std::nullopt);
  EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "llama3");
  EXPECT_EQ(agents::default_openai_client(), openai_.client);
}

TEST_F(BenchmarkProviderTest, CustomWithoutBaseUrl) {
  for (const std::optional<std::string>& base_url :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An absent or empty base_url is rejected before any client is built, with tracing already
    // switched off.
    LogCapture capture;
    EXPECT_EQ(message_of<ValueError>(
                  [&] { configure_provider_for_benchmark("m", "custom", base_url, "k"); }),
              "Custom provider requires base_url");
    EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
    expect_only_tracing_changed();
  }
  // The client library is loaded first: without it the load error comes instead.
  hooks::ScopedHook absent(hooks::table().async_openai);
  EXPECT_THROW(configure_provider_for_benchmark("m", "custom"), LoadError);
}

TEST_F(BenchmarkProviderTest, UnknownProviders) {
  // Provider names match exactly, with case and spaces counting, and the message quotes the name
  // the same way client names are quoted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Azure", "'Azure'"}, {"", "''"}, {" azure", "' azure'"}, {"open'ai", "\"open'ai\""}};
  for (const auto& [provider, quoted] : cases) {
    SCOPED_TRACE(provider);
    agents::set_tracing_disabled(false);
    LogCapture capture;
    EXPECT_EQ(message_of<ValueError>([&] { configure_provider_for_benchmark("m", provider); }),
              "Unknown provider: " + quoted + ". Use 'azure', 'openai', or 'custom'.");
    EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
    expect_only_tracing_changed();
  }
  EXPECT_TRUE(azure_.built.empty());
  EXPECT_TRUE(openai_.built.empty());
}

TEST_F(BenchmarkProviderTest, WhenTheRuntimeCannotBeLoadedNothingIsWrittenOrLogged) {
  {
    // Without the API setter tracing stays on and nothing is logged; without the Azure client
    // factory, tracing is already off when the LoadError comes.
    hooks::ScopedHook absent(hooks::table().set_default_openai_api);
    LogCapture capture;
    EXPECT_THROW(configure_provider_for_benchmark("m", "azure"), LoadError);
    EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
    EXPECT_FALSE(agents::tracing_disabled());
  }
  {
    hooks::ScopedHook absent(hooks::table().async_azure_openai);
    LogCapture capture;
    EXPECT_THROW(configure_provider_for_benchmark("m", "azure"), LoadError);
    EXPECT_THAT(log_lines(capture, kLogger), ::testing::IsEmpty());
    expect_only_tracing_changed();
  }
}

TEST_F(BenchmarkProviderTest, AClientThatRefusesToBuildLeavesOnlyTracingChanged) {
  hooks::ScopedHook refusing(
      hooks::table().async_azure_openai,
      [](const agents::AzureOpenAIOptions&) -> std::shared_ptr<agents::AsyncAzureOpenAI> {
        throw ValueError("bad endpoint");
      });
  EXPECT_THROW(configure_provider_for_benchmark("m", "azure"), ValueError);
  expect_only_tracing_changed();
}

// The local set-up that get_starting_agent runs after a benchmark set-up replaces its client and,
// when a deployment is set, its model; OPENAI_DEFAULT_MODEL survives only without one.
TEST_F(BenchmarkProviderTest, TheLocalSetUpAfterABenchmarkSetUp) {
  // No deployment variable is set in this fixture, so the first local set-up leaves gpt-4o in
  // place; DEFAULT_MODEL, the last fallback, is enough to replace it.
  configure_provider_for_benchmark("gpt-4o", "custom", "http://127.0.0.1:9/v1", "k");
  _configure_openai();
  EXPECT_EQ(agents::default_openai_client(), azure_.client);
  EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "gpt-4o");
  env_.set("DEFAULT_MODEL", "gpt-4.1");
  _configure_openai();
  EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "gpt-4.1");
}

// ---------------------------------------------------------------------------------------------
// The span of a local benchmark

class BenchmarkScopeTest : public BenchmarkProviderTest {
 protected:
  // The deployment gives a reload's own Azure set-up a known model, and the client "acme" is
  // mapped to the test network module.
  BenchmarkScopeTest() {
    env_.set("AZURE_OPENAI_DEPLOYMENT", "env-deployment");
    use_manifest_entry(kNetworkModule);
  }

  // A forced reload after which the environment's Azure set-up is in place.
  void expect_reload_sets_up_azure() {
    // Counted so the check below can require exactly one new Azure client for the reload.
    const std::size_t built = azure_.built.size();
    (void)get_starting_agent("acme", true);
    EXPECT_EQ(azure_.built.size(), built + 1);
    EXPECT_EQ(azure_.built.back().api_key, kAzureKey);
    EXPECT_EQ(agents::default_openai_client(), azure_.client);
    EXPECT_EQ(env::get("OPENAI_PROVIDER"), "azure");
    EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "env-deployment");
  }
};

// While a scope is open, the reload after a successful benchmark set-up keeps that set-up's
// client, API and model, names its provider, and asks for no Azure settings.
TEST_F(BenchmarkScopeTest, TheReloadKeepsTheBenchmarksSetUp) {
  struct Case {
    std::string provider;
    std::optional<std::string> base_url;
    bool azure_settings;  // AZURE_OPENAI_KEY and AZURE_OPENAI_ENDPOINT set
  };
  // Every provider's set-up is kept; only the last case leaves the Azure settings in place, to
  // show the reload still builds no Azure client, while the others remove them to show they are
  // not needed.
  const std::vector<Case> cases = {{"custom", "http://127.0.0.1:9/v1", false},
                                   {"openai", std::nullopt, false},
                                   {"azure", "https://bench.example.invalid", false},
                                   {"azure", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    env::ScopedOverride azure_settings;
    if (!c.azure_settings) {
      azure_settings.with("AZURE_OPENAI_KEY", std::nullopt)
          .with("AZURE_OPENAI_ENDPOINT", std::nullopt);
    }
    {
      // The scope is open from construction to destruction, and only set-ups made while it is open
      // are kept for reloads.
      const BenchmarkProviderScope scope;
      EXPECT_TRUE(benchmark_provider_scope_open());
      configure_provider_for_benchmark("bench-model", c.provider, c.base_url, "bench-key");
      EXPECT_EQ(benchmark_provider_kept(), c.provider);
      const hooks::ClientHandle benchmark_client = agents::default_openai_client();
      const std::size_t azure_built = azure_.built.size();
      LogCapture capture;

      // The log has the purge and load lines but no Azure set-up line, and the unchanged Azure
      // build count shows no client was made.
      const StartingAgent pair = get_starting_agent("acme", true);

      EXPECT_NE(pair.first, nullptr);
      EXPECT_EQ(agents::default_openai_client(), benchmark_client);
      EXPECT_EQ(agents::default_openai_api(), agents::kChatCompletionsApi);
      EXPECT_EQ(env::get("OPENAI_DEFAULT_MODEL"), "bench-model");
      EXPECT_EQ(env::get("OPENAI_PROVIDER"), c.provider);
      EXPECT_EQ(azure_.built.size(), azure_built);
      EXPECT_EQ(log_lines(capture, kLogger),
                (std::vector<std::string>{
                    "INFO Cleared module caches for network reload",
                    "INFO Loaded network for client 'acme' via manifest (acme_pkg.some.module)"}));
    }
    // Closing the scope forgets the kept set-up, so the next reload runs the Azure set-up again:
    // it succeeds with Azure settings present and otherwise fails with kPortugueseAzureError.
    EXPECT_FALSE(benchmark_provider_scope_open());
    EXPECT_EQ(benchmark_provider_kept(), std::nullopt);
    if (c.azure_settings) {
      expect_reload_sets_up_azure();
    } else {
      EXPECT_EQ(message_of<RuntimeError>([] { get_starting_agent("acme", true); }),
                kPortugueseAzureError);
    }
  }
}

TEST_F(BenchmarkScopeTest, AFailedSetUpKeepsNothingSoTheReloadSetsUpAzure) {
  const BenchmarkProviderScope scope;
  configure_provider_for_benchmark("m", "custom", "http://127.0.0.1:9/v1", "k");
  // A later failed set-up in the same scope discards the earlier kept one, not just its own.
  EXPECT_THROW(configure_provider_for_benchmark("m", "Azure"), ValueError);
  EXPECT_EQ(benchmark_provider_kept(), std::nullopt);
  expect_reload_sets_up_azure();
}

TEST_F(BenchmarkScopeTest, WithoutAScopeOrAfterAnErrorClosedItTheReloadSetsUpAzure) {
  // A set-up made outside any scope is never kept.
  configure_provider_for_benchmark("m", "custom", "http://127.0.0.1:9/v1", "k");
  EXPECT_EQ(benchmark_provider_kept(), std::nullopt);  // no scope: nothing is kept
  expect_reload_sets_up_azure();

  // The scope is destroyed while the exception unwinds and closes just as on a normal exit.
  try {
    const BenchmarkProviderScope scope;
    configure_provider_for_benchmark("m", "custom", "http://127.0.0.1:9/v1", "k");
    throw RuntimeError("the suite run failed");
  } catch (const RuntimeError&) {
  }
  EXPECT_FALSE(benchmark_provider_scope_open());
  expect_reload_sets_up_azure();
}

}  // namespace
}  // namespace veltrix_tester::agent_bootstrap
