#include "veltrix_tester/agent_bootstrap.h"

#include <mutex>
#include <system_error>
#include <vector>

#include "agents/defaults.h"
#include "agents/openai_client.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/lexical_path.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/networks_manifest.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::agent_bootstrap {
namespace {

namespace fs = std::filesystem;

constexpr char kAzureRequiredForLocal[] =
    "Azure OpenAI é obrigatório para modo local. Defina AZURE_OPENAI_KEY e AZURE_OPENAI_ENDPOINT.";
constexpr char kAzureRequiredForBenchmark[] =
    "Azure OpenAI requires AZURE_OPENAI_KEY and AZURE_OPENAI_ENDPOINT";
constexpr char kNetworksTable[] = "networks";

const logging::Logger& logger() {
  static const logging::Logger& instance = logging::get_logger("veltrix_tester.agent_bootstrap");
  return instance;
}

std::string quote(std::string_view value) { return text::quoted_literal(value); }

// _VELTRIX_SERVICES_ROOT. The orchestrator sets it from its one thread; the mutex only keeps a
// reader on another thread from seeing a half-written path.
struct ServicesRoot {
  std::mutex mutex;
  std::optional<fs::path> path;
};

ServicesRoot& services_root() {
  static ServicesRoot instance;
  return instance;
}

// Whether anything is at `path` (a dangling link or an unreadable parent counts as nothing).
bool something_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// Blanks at both ends removed, then every trailing "/".
std::string cleaned_endpoint(std::string_view endpoint) {
  std::string cleaned(text::trim(endpoint));
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// The run context a loader returned: none is no context, an object handle the object itself,
// any other value (text, list, map, callable) a `modules::Value` holding it.
agents::Context context_of(const modules::Value& value) {
  if (value.is_none()) return nullptr;
  if (value.is_object()) return value.object_pointer();
  return std::make_shared<modules::Value>(value);
}

// Calls a network loader with no arguments and unpacks its result into the starting agent and
// the context. TypeError when the result is not a list or its first item is neither none nor an
// agent; ValueError when the list does not hold exactly two items.
StartingAgent call_loader(const modules::Value& loader) {
  const modules::List items = loader().unpack(2);
  std::shared_ptr<agents::Agent> agent;
  if (!items[0].is_none()) agent = items[0].as_object<agents::Agent>();
  return {std::move(agent), context_of(items[1])};
}

// The Azure OpenAI settings of local mode, from the environment; empty values count as unset.
struct AzureSettings {
  std::string key;
  std::string endpoint;  // as set, not yet cleaned
  std::string api_version;
  std::optional<std::string> deployment;
};

AzureSettings azure_settings_from_environment() {
  AzureSettings settings;
  settings.key = env::first_non_empty({"AZURE_OPENAI_KEY", "AZURE_OPENAI_API_KEY"}).value_or("");
  settings.endpoint = env::get_non_empty("AZURE_OPENAI_ENDPOINT").value_or("");
  settings.api_version = env::first_non_empty({"AZURE_OPENAI_API_VERSION", "AZURE_API_VERSION"})
                             .value_or(std::string(DEFAULT_AZURE_API_VERSION));
  settings.deployment =
      env::first_non_empty({"AZURE_OPENAI_DEPLOYMENT", "AZURE_DEPLOYMENT_NAME", "DEFAULT_MODEL"});
  return settings;
}

// The three setters of the runtime's process-wide defaults, loaded through the hook table.
struct RuntimeSetters {
  hooks::Hook<void(const hooks::ClientHandle&, bool)>::Function set_default_openai_client;
  hooks::Hook<void(const std::string&)>::Function set_default_openai_api;
  hooks::Hook<void(bool)>::Function set_tracing_disabled;
};

RuntimeSetters load_runtime_setters() {
  hooks::Table& table = hooks::table();
  return {table.set_default_openai_client.load(), table.set_default_openai_api.load(),
          table.set_tracing_disabled.load()};
}

// set_default_openai_client(client): a call with the client alone, whose tracing use is the
// runtime's default (true).
constexpr bool kClientUsedForTracing = true;

// The state behind BenchmarkProviderScope.
struct BenchmarkProviderState {
  std::mutex mutex;
  bool open = false;
  std::optional<std::string> provider;  // of the set-up kept; nullopt: none succeeded
};

BenchmarkProviderState& benchmark_provider_state() {
  static BenchmarkProviderState instance;
  return instance;
}

// Inside an open scope: forgets the kept set-up (a set-up is being attempted).
void forget_benchmark_set_up() {
  BenchmarkProviderState& state = benchmark_provider_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.open) state.provider.reset();
}

// Inside an open scope: keeps the set-up of `provider`, which has just succeeded.
void keep_benchmark_set_up(const std::string& provider) {
  BenchmarkProviderState& state = benchmark_provider_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.open) state.provider = provider;
}

}  // namespace

void configure_veltrix_services_root(const std::filesystem::path& path) {
  // One folder, however it is written, is one root and one search path entry. An empty path
  // names the working directory, as "." does.
  const fs::path root = lexical_path::normal(path);
  {
    ServicesRoot& state = services_root();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.path = root;
  }
  if (something_at(root)) modules::add_search_folder_front(root.string());
}

std::optional<std::filesystem::path> veltrix_services_root() {
  ServicesRoot& state = services_root();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.path;
}

void _reset_veltrix_services_root() {
  ServicesRoot& state = services_root();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.path.reset();
}

std::optional<modules::EntryPoint> _resolve_network_plugin(const std::string& client) {
  for (modules::EntryPoint& entry : modules::entry_points(_NETWORK_PLUGIN_GROUP)) {
    if (entry.name == client) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<std::string> _manifest_network_spec(const std::string& client) {
  const std::optional<fs::path> root = veltrix_services_root();
  if (!root) return std::nullopt;
  return networks_manifest::lookup(*root / _NETWORKS_MANIFEST, kNetworksTable, client, logger());
}

std::pair<modules::Value, std::string> _load_from_spec(const std::string& spec) {
  networks_manifest::LoaderSpec parts = networks_manifest::split_loader_spec(spec);
  const modules::ModulePtr module = modules::load(parts.module);
  return {module->get(parts.callable, modules::Value()), std::move(parts.module)};
}

BenchmarkProviderScope::BenchmarkProviderScope() {
  BenchmarkProviderState& state = benchmark_provider_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  was_open_ = state.open;
  saved_provider_ = std::move(state.provider);
  state.open = true;
  state.provider.reset();
}

BenchmarkProviderScope::~BenchmarkProviderScope() {
  BenchmarkProviderState& state = benchmark_provider_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.open = was_open_;
  state.provider = std::move(saved_provider_);
}

bool benchmark_provider_scope_open() {
  BenchmarkProviderState& state = benchmark_provider_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.open;
}

std::optional<std::string> benchmark_provider_kept() {
  BenchmarkProviderState& state = benchmark_provider_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.open) return std::nullopt;
  return state.provider;
}

void _configure_openai() {
  try {
    const RuntimeSetters setters = load_runtime_setters();
    const auto async_azure_openai = hooks::table().async_azure_openai.load();
    if (const std::optional<std::string> kept = benchmark_provider_kept()) {
      // A local benchmark iteration: its provider, client and model stay in place.
      env::set("OPENAI_PROVIDER", *kept);
      return;
    }
    const AzureSettings settings = azure_settings_from_environment();
    if (settings.key.empty() || settings.endpoint.empty()) {
      throw RuntimeError(kAzureRequiredForLocal);
    }
    env::set("OPENAI_PROVIDER", "azure");
    setters.set_tracing_disabled(true);
    const hooks::ClientHandle client =
        async_azure_openai({.api_key = settings.key,
                            .azure_endpoint = cleaned_endpoint(settings.endpoint),
                            .api_version = settings.api_version});
    logger().info("Configured Azure OpenAI client for local testing");
    setters.set_default_openai_client(client, kClientUsedForTracing);
    setters.set_default_openai_api(agents::kChatCompletionsApi);
    if (settings.deployment) env::set("OPENAI_DEFAULT_MODEL", *settings.deployment);
  } catch (const LoadError& error) {
    logger().error("Cannot configure OpenAI client: %s", error.what());
    throw;
  }
}

StartingAgent get_starting_agent(const std::string& client, bool force_reload) {
  const std::optional<modules::EntryPoint> plugin = _resolve_network_plugin(client);
  std::optional<std::string> spec;
  if (!plugin) spec = _manifest_network_spec(client);
  const bool has_spec = non_empty(spec);

  if (force_reload) {
    std::vector<std::string> roots;
    if (plugin) {
      roots.push_back(modules::root_package(plugin->module()));
    } else if (has_spec) {
      roots.push_back(modules::root_package(modules::split_reference(*spec).first));
    }
    for (const std::string& root : roots) modules::purge(root);
    try {
      hooks::table().halvorn_clear_client_cache.load()();
    } catch (const LoadError&) {
      // A framework without the cache has nothing to clear.
    }
    logger().info("Cleared module caches for network reload");
  }

  if (plugin) {
    _configure_openai();
    const modules::Value loader = plugin->load();
    StartingAgent pair = call_loader(loader);
    logger().info("Loaded network for client %r via entry-point plugin", client);
    return pair;
  }
  if (has_spec) {
    _configure_openai();
    const auto [loader, module_part] = _load_from_spec(*spec);
    if (loader.is_none()) {
      throw ValueError("Manifest entry for " + quote(client) + " (" + quote(*spec) +
                       ") does not expose the loader callable.");
    }
    StartingAgent pair = call_loader(loader);
    logger().info("Loaded network for client %r via manifest (%s)", client, module_part);
    return pair;
  }
  throw ValueError("Unknown client: " + quote(client) + ". Register a " +
                   quote(_NETWORK_PLUGIN_GROUP) + " entry point, or declare it in a " +
                   quote(_NETWORKS_MANIFEST) + " manifest at --veltrix-services-root.");
}

void configure_provider_for_benchmark(const std::string& model, const std::string& provider,
                                      const std::optional<std::string>& base_url,
                                      const std::optional<std::string>& api_key) {
  forget_benchmark_set_up();
  const RuntimeSetters setters = load_runtime_setters();
  setters.set_tracing_disabled(true);

  hooks::ClientHandle client;
  if (provider == "azure") {
    const auto async_azure_openai = hooks::table().async_azure_openai.load();
    const std::string key =
        non_empty(api_key)
            ? *api_key
            : env::first_non_empty({"AZURE_OPENAI_KEY", "AZURE_OPENAI_API_KEY"}).value_or("");
    const std::string endpoint =
        non_empty(base_url) ? *base_url : env::get_or_empty("AZURE_OPENAI_ENDPOINT");
    // Set, even to the empty text, wins; AZURE_API_VERSION is not consulted here.
    const std::string api_version =
        env::get("AZURE_OPENAI_API_VERSION").value_or(std::string(DEFAULT_AZURE_API_VERSION));
    if (key.empty() || endpoint.empty()) throw RuntimeError(kAzureRequiredForBenchmark);
    client = async_azure_openai(
        {.api_key = key, .azure_endpoint = cleaned_endpoint(endpoint), .api_version = api_version});
  } else if (provider == "openai") {
    const auto async_openai = hooks::table().async_openai.load();
    client = async_openai({.api_key = non_empty(api_key) ? api_key : env::get("OPENAI_API_KEY")});
  } else if (provider == "custom") {
    const auto async_openai = hooks::table().async_openai.load();
    if (!non_empty(base_url)) throw ValueError("Custom provider requires base_url");
    client = async_openai({.api_key = api_key, .base_url = base_url});
  } else {
    throw ValueError("Unknown provider: " + quote(provider) +
                     ". Use 'azure', 'openai', or 'custom'.");
  }

  env::set("OPENAI_DEFAULT_MODEL", model);
  setters.set_default_openai_client(client, kClientUsedForTracing);
  setters.set_default_openai_api(agents::kChatCompletionsApi);
  keep_benchmark_set_up(provider);
  logger().info("Benchmark: configured %s provider with model %s", provider, model);
}

}  // namespace veltrix_tester::agent_bootstrap
