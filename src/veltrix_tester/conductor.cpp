/*
 * Runs the test tool from start-up to exit code. main loads a .env file, optionally pulls secrets
 * through a key-vault module, parses the options and hands them to TestLocal, which loops over
 * clients, run modes, benchmark models and prompt-dialect states. Each single run loads a test
 * CSV, runs the suite, saves the results under an exclusively claimed file stem, then builds a KPI
 * report, joins groundedness shadow data when asked, and draws charts. Interrupts are polled
 * between runs, and any failed run makes the exit status 1.
 */
#include "veltrix_tester/conductor.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <iostream>
#include <system_error>

#include "halvorn/settings.h"
#include "veltrix_tester/agent_bootstrap.h"
#include "veltrix_tester/cli/charts_cmd.h"
#include "veltrix_tester/console_echo.h"
#include "veltrix_tester/core/atomic_file.h"
#include "veltrix_tester/core/digest.h"
#include "veltrix_tester/core/dotenv.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/interrupt.h"
#include "veltrix_tester/core/lexical_path.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/open_files.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/core/visible_text.h"
#include "veltrix_tester/groundedness_shadow.h"
#include "veltrix_tester/hooks.h"
#include "veltrix_tester/scorecard.h"

namespace veltrix_tester::conductor {
namespace fs = std::filesystem;

namespace {

// Logged at INFO, not as an error, when the key-vault module or its get-secret function cannot be
// bound; start-up then goes on with the values already in the environment.
constexpr std::string_view kKeyvaultMissingMessage =
    "veltrix-keyvault não instalado; usando AZURE_OPENAI_* de .env/ambiente. Para auto-fetch do "
    "Azure Key Vault instale: pip install 'veltrix-tester[keyvault]'";

// Prefix of the RuntimeError thrown at start-up; the names of every required secret that is still
// blank are appended after it, joined by ", ".
constexpr std::string_view kAzureRequiredMessage =
    "Azure OpenAI é obrigatório. Defina no ambiente/.env (ou instale 'veltrix-tester[keyvault]' "
    "para buscar do Azure Key Vault) os secrets: ";

// Logged once, from the constructor, when a shadow file is given together with two or more
// benchmark models.
constexpr std::string_view kShadowWithModelsWarning =
    "--groundedness-shadow with --models: the SAME shadow NDJSON is joined into every model's KPI "
    "(the suffix-match absorbs each per-model session prefix). Collect one NDJSON per model run "
    "if you need per-model measured groundedness.";

// The %s receives the shadow path; after this warning the KPI report and its file stay as the
// scorecard wrote them.
constexpr std::string_view kShadowMissingWarning =
    "Groundedness shadow NDJSON not found at %s — skipping the measured per_bucket_groundedness "
    "block. Collect the engine's groundedness_verdict shadow log (e.g. from the service logs) "
    "before the run ends, or join it later via 'veltrix-tester-cli kpi --groundedness-shadow'.";

// The %s receives the dialect mode; logged at most once per TestLocal, and only for service runs
// whose dialect mode is not "auto".
constexpr std::string_view kServiceDialectWarning =
    "========================================================================\n"
    "--dialect=%s in service mode: the Halvorn server currently ONLY LOGS\n"
    "prompt_dialect_enabled per-request; it does NOT rebuild agents.\n"
    "Both 'on' and 'off' runs will produce the same behavior — KPI deltas are noise, not "
    "signal.\n"
    "For a real A/B, restart the Halvorn service with PROMPT_DIALECT_ENABLED=true|false in the "
    "environment and run benchmark once per setting.\n"
    "========================================================================";

// Two %s: the dialect mode, then the optimizer mode as text.
constexpr std::string_view kOptimCacheWarning =
    "--dialect=%s combined with halvorn prompt_optim_mode=%s: if the prompt hash is cached for "
    "the target model, the DSPy-optimized text bypasses the dialect adapter entirely — both 'on' "
    "and 'off' iterations would then produce identical behavior. Set PROMPT_OPTIM_MODE=off in the "
    "environment for a valid dialect A/B.";

// The framework's settings attributes read here.
constexpr std::string_view kPromptDialectEnabledAttribute = "prompt_dialect_enabled";
// Read through the get-config hook to decide whether a cached optimized prompt could hide the
// dialect A/B.
constexpr std::string_view kPromptOptimModeAttribute = "prompt_optim_mode";
// Only a string value equal to this silences the warning; a non-string value always warns, even if
// its text reads "off".
constexpr std::string_view kOptimModeOff = "off";

// An attribute of the framework's settings object; nullopt when the object (or the attribute)
// is absent.
std::optional<Json> settings_attribute(const std::shared_ptr<const halvorn::Settings>& settings,
                                       std::string_view name) {
  // A null settings pointer counts as a missing attribute, so callers treat "no config object" and
  // "no attribute" alike.
  if (!settings) return std::nullopt;
  return settings->attribute(name);
}

// Secret names asked of the key vault must also appear in _KEY_VAULT_KEYS; any other name is
// skipped without being fetched.
bool in_allow_list(std::string_view name) {
  return std::find(_KEY_VAULT_KEYS.begin(), _KEY_VAULT_KEYS.end(), name) != _KEY_VAULT_KEYS.end();
}

// The local wall-clock time as "%Y%m%d_%H%M%S".
std::string timestamp_of(std::chrono::system_clock::time_point time) {
  // localtime_r fills a caller-owned struct, so concurrent runs do not share the static buffer
  // that localtime uses.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  // The format gives 8 date digits, an underscore and 6 time digits, well inside 32 bytes;
  // strftime returns 0 on overflow, which would give an empty string.
  const std::size_t size = std::strftime(buffer, sizeof(buffer), "%Y%m%d_%H%M%S", &local);
  return std::string(buffer, size);
}

// main prints each error on a single line, so CR and LF inside an exception message become spaces
// first.
std::string one_line(std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::replace(message.begin(), message.end(), '\r', ' ');
  return message;
}

// The output folder of the settings: the one given, else "results" in the working folder.
fs::path output_dir_of(const TestLocalSettings& settings) {
  // An empty output folder string counts as not given.
  if (settings.output_dir && !settings.output_dir->empty()) return *settings.output_dir;
  return fs::current_path() / "results";
}

// Whether a folder entry's name is that of a CSV file ("*.csv").
bool is_csv_name(const std::string& name) { return name.ends_with(".csv"); }

// Whether `folder` holds an entry named "*.csv" directly.
bool holds_csv_files(const fs::path& folder) {
  // Failing to open the folder or to advance through it ends the scan and counts as holding no
  // CSV.
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (is_csv_name(it->path().filename().string())) return true;
  }
  return false;
}

// An empty option string maps to nullopt, so an empty option behaves exactly like an absent one.
std::optional<fs::path> path_if_set(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

// Where the switch that turns TLS verification off came from ("--skip-tls-verify",
// "SKIP_TLS_VERIFY in /p/.env", "SKIP_TLS_VERIFY in the environment", or two of them joined by
// " and "); empty when verification stays on.
std::string tls_off_source(bool flag_given, bool variable_set, const StartupReport& startup) {
  // The flag is listed before the variable, so with both set the result starts with
  // "--skip-tls-verify and ".
  std::vector<std::string> sources;
  if (flag_given) sources.emplace_back("--skip-tls-verify");
  if (variable_set) {
    const std::string name(SKIP_TLS_VERIFY_ENV_VAR);
    // The variable counts as coming from the .env file when the .env load reported setting that
    // name; env_names_set is only filled when an env_file was found, so the dereference below runs
    // only then.
    const bool from_file = std::find(startup.env_names_set.begin(), startup.env_names_set.end(),
                                     name) != startup.env_names_set.end();
    sources.push_back(name + " in " +
                      (from_file ? startup.env_file->string() : std::string("the environment")));
  }
  return text::join(sources, " and ");
}

// main after start-up and a successful parse.
int run_main(const ParsedOptions& options, const StartupReport& startup) {
  // The variable alone turns verification off too: it is ORed with the flag when the orchestrator
  // is built.
  const bool tls_variable_set = env::flag(std::string(SKIP_TLS_VERIFY_ENV_VAR));
  const std::string tls_off = tls_off_source(options.skip_tls_verify, tls_variable_set, startup);
  if (!tls_off.empty()) {
    logger().warning(
        "TLS certificate verification is OFF for the agent service (turned off by %s): any "
        "server can pose as the service and read or change every turn",
        tls_off);
  }
  // The estimate for the requested workers is compared with the soft limit start-up raised; an
  // unknown limit (nullopt) skips the check.
  const std::uint64_t files_needed = open_files::files_needed(options.workers);
  if (startup.open_files_limit && files_needed > *startup.open_files_limit) {
    logger().warning(
        "--workers %d may need about %d open files at once, but this process may open only %d: "
        "turns could then fail to connect as if the service refused them. Use fewer workers or "
        "raise the limit (ulimit -n)",
        options.workers, files_needed, *startup.open_files_limit);
  }

  // An empty services root is ignored just like an absent one.
  if (options.veltrix_services_root && !options.veltrix_services_root->empty()) {
    agent_bootstrap::configure_veltrix_services_root(fs::path(*options.veltrix_services_root));
  }

  std::optional<turn_exchange::HmacConfig> hmac_config;
  // The option has the form "HEADER:VARIABLE": the header name comes before the first colon and
  // the secret is read from the environment variable named after it, so "X-Sig:MY_SECRET" signs
  // with header X-Sig and the value of MY_SECRET.
  if (options.hmac_signature && !options.hmac_signature->empty()) {
    const std::string& signature = *options.hmac_signature;
    const std::size_t colon = signature.find(':');
    const std::string header = signature.substr(0, colon);
    const std::string variable =
        colon == std::string::npos ? std::string() : signature.substr(colon + 1);
    const std::string secret = variable.empty() ? std::string() : env::get_or_empty(variable);
    // A missing colon, an empty variable name or an unset variable all yield an empty secret,
    // which ends the program with status 1 before any run starts.
    if (secret.empty()) {
      logger().error("HMAC secret env var '%s' is not set", variable);
      return 1;
    }
    hmac_config = turn_exchange::HmacConfig{header, secret};
  }

  // The orchestrator receives the parsed options directly, except that charts are the inverse of
  // --no-charts and TLS skipping merges the flag with the variable.
  TestLocal orchestrator({
      .mode = options.mode,
      .client = options.client,
      .data_dir = fs::path(options.data_dir),
      .csv_path = path_if_set(options.csv),
      .output_dir = path_if_set(options.output_dir),
      .timeout = options.timeout,
      .skip_tls_verify = options.skip_tls_verify || tls_variable_set,
      .limit = options.limit,
      .hmac_config = hmac_config,
      .models = options.models,
      .session_prefix = options.session_prefix,
      .session_prefix_fields = options.session_prefix_fields,
      .dialect_mode = options.dialect,
      .service_client_id = options.service_client_id,
      .charts = !options.no_charts,
      .tool_match_mode = options.tool_match_mode,
      .groundedness_shadow = path_if_set(options.groundedness_shadow),
      .groundedness_session_field = options.groundedness_session_field,
      .workers = options.workers,
  });
  // The exit status of the whole tool is the orchestrator's: 1 when any run failed, else 0.
  return orchestrator.run();
}

}  // namespace

// Bound once on first use; the initialisation of a function-local static is thread-safe.
const logging::Logger& logger() {
  static const logging::Logger& instance = logging::get_logger("veltrix_tester");
  return instance;
}

// ---------------------------------------------------------------------------------------------
// Start-up and entry

void _load_secrets_from_keyvault_if_available() {
  // Both a missing module and a missing function are handled alike: one INFO line, then no secrets
  // are fetched.
  std::optional<modules::Value> get_secret;
  try {
    get_secret = modules::load(KEYVAULT_MODULE)->get(KEYVAULT_GET_SECRET);
  } catch (const LoadError&) {
    logger().info("%s", kKeyvaultMissingMessage);
  } catch (const AttributeError&) {
    logger().info("%s", kKeyvaultMissingMessage);
  }

  if (get_secret) {
    for (const std::string_view name : _KEYS_TO_GET_FROM_KEYVAULT) {
      if (!in_allow_list(name)) continue;
      // The default "" makes an absent secret come back falsy, and falsy values are treated as
      // empty text.
      const modules::Value value =
          (*get_secret)({modules::Value(name)}, modules::Map{{"default", modules::Value("")}});
      const std::string secret = value.truthy() ? value.as_text() : std::string();
      const std::string_view trimmed = text::trim(secret);
      // Only non-blank, trimmed secrets are written, so an empty vault value never clears a value
      // already set from .env or the environment.
      if (!trimmed.empty()) env::set(std::string(name), std::string(trimmed));
    }
  }

  // Checked whether or not the vault was reachable: every required name must be non-blank in the
  // environment by now, from whichever source.
  std::vector<std::string> missing;
  for (const std::string_view name : _REQUIRED_FROM_KEYVAULT) {
    if (text::is_blank(env::get_or_empty(std::string(name)))) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    throw RuntimeError(std::string(kAzureRequiredMessage) + text::join(missing, ", "));
  }
}

StartupReport startup() {
  StartupReport report;
  // The raised soft limit is kept in the report so run_main can warn when the worker count may
  // exceed it.
  report.open_files_limit = open_files::raise_soft_limit();
  std::error_code error;
  const fs::path working_folder = fs::current_path(error);
  // The .env search starts from the working folder and goes upward; if the working folder cannot
  // be read, no .env file is loaded.
  if (!error) report.env_file = dotenv::find_upward(working_folder);
  if (report.env_file) report.env_names_set = dotenv::load(*report.env_file, STARTUP_ONLY_ENV_VARS);
  // Logging needs no set-up here: its default is the configuration the program wants (INFO and
  // above, one line per record, on standard error).
  if (!env::flag(std::string(SKIP_KEYVAULT_ENV_VAR))) _load_secrets_from_keyvault_if_available();
  return report;
}

int main(int argc, const char* const* argv) {
  // Stays 1 unless run_main returns, so an exception escaping the try body can never leave a
  // success status.
  int status = 1;
  try {
    // The handler only logs; stopping is done by the code that polls interrupt::requested and
    // throw_if_requested.
    const interrupt::Handler interrupts([](int signal_number) {
      logger().warning(
          "Interrupted by %s: no new turn starts; the turns in flight end, then the results are "
          "saved. Interrupt again to stop at once.",
          signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    });
    // Start-up runs before argument parsing, so even a bad command line or a help request first
    // loads .env and the vault secrets.
    const StartupReport report = startup();
    ParseOutcome outcome = parse_args(argc, argv);
    // With no options, the parser has already prepared the text (help, usage or error) and the
    // status to print and return.
    if (!outcome.options) {
      std::cout << outcome.standard_output << std::flush;
      std::cerr << outcome.standard_error << std::flush;
      return outcome.exit_status;
    }
    status = run_main(*outcome.options, report);
  } catch (const StopRequested& stop) {
    std::cout.flush();
    // The shell convention of 128 plus the signal number, so SIGINT (2) exits with 130; a signal
    // number of 0 or below gives 1.
    return stop.signal_number() > 0 ? 128 + stop.signal_number() : 1;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << PROGRAM_NAME << ": error: " << text::visible_form(one_line(error.what()))
              << std::endl;
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << PROGRAM_NAME << ": error: unknown error" << std::endl;
    return 1;
  }
  std::cout.flush();
  // A run that finished after an interrupt still reports the interrupt, so its status is 128 plus
  // the signal, not the test outcome.
  if (interrupt::requested() != 0) return 128 + interrupt::requested();
  return status;
}

// ---------------------------------------------------------------------------------------------
// Client discovery

fs::path _join(const fs::path& folder, const std::string& name) {
  // Keeps relative paths free of a "./" prefix: folder "." and name "a.csv" give "a.csv".
  if (folder == fs::path(".")) return fs::path(name);
  return folder / name;
}

std::optional<fs::path> _resolve_client_csv(const fs::path& client_dir,
                                            const std::string& client_name) {
  // Resolution order: Desempenho_<client>.csv, then the default file name, then the sole *.csv
  // entry of the folder.
  const fs::path conventional = _join(client_dir, "Desempenho_" + client_name + ".csv");
  if (fs::exists(conventional)) return conventional;
  const fs::path fallback = _join(client_dir, std::string(DEFAULT_CSV_FILENAME));
  if (fs::exists(fallback)) return fallback;

  std::error_code error;
  fs::directory_iterator it(client_dir, error);
  if (error) return std::nullopt;
  std::optional<std::string> only;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (is_csv_name(name)) {
      ++count;
      only = name;
    }
  }
  // Zero or several CSV entries, or an error while listing, give no file: a folder holding a.csv
  // and b.csv resolves to nullopt.
  if (error || count != 1) return std::nullopt;
  return _join(client_dir, *only);
}

ClientCsvMap _build_client_csv_map(const fs::path& data_dir,
                                   const std::optional<fs::path>& output_dir) {
  // One (name, CSV path) pair per client sub-folder whose CSV resolves, in directory-iteration
  // order, which the filesystem decides.
  ClientCsvMap map;
  std::error_code error;
  fs::directory_iterator it(data_dir, error);
  if (error) {
    logger().debug("Cannot iterate data_dir %s: %s", data_dir, error.message());
    return map;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      logger().debug("Cannot iterate data_dir %s: %s", data_dir, error.message());
      // An error during the scan discards every pair found so far rather than returning a partial
      // client list.
      return {};
    }
    const std::string name = it->path().filename().string();
    const fs::path entry = _join(data_dir, name);
    std::optional<fs::path> csv;
    try {
      if (!fs::is_directory(entry)) continue;
      std::error_code same_error;
      // The output folder is skipped when it lies inside the data folder; equivalent returns false
      // with an error when either path does not exist yet, so a not-yet-created output folder is
      // simply not matched.
      if (output_dir && fs::equivalent(entry, *output_dir, same_error)) {
        logger().debug("Skipping the output folder %s", entry);
        continue;
      }
      csv = _resolve_client_csv(entry, name);
    } catch (const fs::filesystem_error& failure) {
      logger().debug("Skipping unreadable subdir %s: %s", entry, failure.code().message());
      continue;
    }
    if (csv) map.emplace_back(name, *csv);
  }
  if (error) {
    logger().debug("Cannot iterate data_dir %s: %s", data_dir, error.message());
    return {};
  }
  return map;
}

// Slashes, backslashes and NUL become underscores so a client name cannot add folders to an output
// file name.
std::string _safe_client_name(std::string_view client_name) {
  std::string safe(client_name);
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return safe;
}

// Slashes and colons from model specs become underscores: "org/m:1" becomes "org_m_1".
std::string _safe_model(std::string_view model_label) {
  std::string safe(model_label);
  std::replace(safe.begin(), safe.end(), '/', '_');
  std::replace(safe.begin(), safe.end(), ':', '_');
  return safe;
}

OutputClaim _claim_output_stem(const fs::path& output_dir, const std::string& stem) {
  // The results CSV is created exclusively, so it marks every stem in use, across programs too.
  std::string claimed = stem;
  // Tries results_<stem>.csv, then results_<stem>_2.csv, results_<stem>_3.csv and so on, returning
  // the first suffix whose CSV it creates; the loop only exits through a successful claim.
  for (int n = 2;; ++n) {
    std::optional<atomic_file::ClaimedFile> file =
        atomic_file::ClaimedFile::claim(output_dir / ("results_" + claimed + ".csv"));
    if (file) return OutputClaim{claimed, std::move(*file)};
    claimed = stem + "_" + std::to_string(n);
  }
}

// ---------------------------------------------------------------------------------------------
// TestLocal

TestLocal::TestLocal(TestLocalSettings settings, const Clock& clock)
    : mode_(std::move(settings.mode)),
      client_(std::move(settings.client)),
      data_dir_(lexical_path::normal(settings.data_dir)),
      client_csv_map_(_build_client_csv_map(data_dir_, output_dir_of(settings))),
      csv_path_(std::move(settings.csv_path)),
      output_dir_(output_dir_of(settings)),
      timeout_(settings.timeout),
      skip_tls_verify_(settings.skip_tls_verify),
      limit_(settings.limit),
      hmac_config_(std::move(settings.hmac_config)),
      models_(std::move(settings.models)),
      session_prefix_(std::move(settings.session_prefix)),
      session_prefix_fields_(std::move(settings.session_prefix_fields)),
      dialect_mode_(std::move(settings.dialect_mode)),
      service_client_id_(std::move(settings.service_client_id)),
      charts_(settings.charts),
      tool_match_mode_(std::move(settings.tool_match_mode)),
      workers_(settings.workers),
      groundedness_shadow_(settings.groundedness_shadow && !settings.groundedness_shadow->empty()
                               ? settings.groundedness_shadow
                               : std::nullopt),
      groundedness_session_field_(std::move(settings.groundedness_session_field)),
      clock_(&clock) {
  // The constructor warns at most once, before any run, so the warning does not repeat for each
  // model.
  if (groundedness_shadow_ && models_ && models_->size() >= 2) {
    logger().warning("%s", kShadowWithModelsWarning);
  }
}

fs::path TestLocal::_resolve_csv(const std::string& client_name) const {
  // A --csv file overrides the per-client map for every client, including each client of "all".
  if (csv_path_ && !csv_path_->empty()) return *csv_path_;
  const auto found = std::find_if(client_csv_map_.begin(), client_csv_map_.end(),
                                  [&](const auto& entry) { return entry.first == client_name; });
  if (found == client_csv_map_.end()) {
    std::vector<std::string> available;
    for (const auto& [name, path] : client_csv_map_)
      available.push_back(text::quoted_literal(name));
    // The message lists the clients that do have a CSV, each quoted, so the user can pick a valid
    // name.
    throw FileNotFoundError("CSV não encontrado para o cliente " +
                            text::quoted_literal(client_name) + ". Procurando em " +
                            _join(data_dir_, client_name).string() + " (Desempenho_" + client_name +
                            ".csv ou " + std::string(DEFAULT_CSV_FILENAME) +
                            ", ou um único .csv na pasta). Clientes disponíveis: [" +
                            text::join(available, ", ") + "]. Use --csv para indicar o arquivo.");
  }
  // The map was built in the constructor, so the file is checked again here in case it went away
  // since.
  if (!fs::exists(found->second)) {
    throw FileNotFoundError("CSV not found: " + found->second.string());
  }
  return found->second;
}

int TestLocal::_run_for_client(const std::string& client_name, const std::string& run_mode) {
  // With benchmark models, local runs reload the agent network per model in-process; service and
  // auto runs send each model name to the service instead.
  if (models_ && !models_->empty()) {
    if (run_mode == "local") {
      _warn_if_optim_cache_may_mask_dialect(run_mode);
      return _run_benchmark(client_name, run_mode);
    }
    return _run_benchmark_service(client_name, run_mode);
  }

  _warn_if_service_mode_dialect_has_no_effect(run_mode);
  _warn_if_optim_cache_may_mask_dialect(run_mode);
  int exit_code = 0;
  for (const std::optional<bool> state : _dialect_states()) {
    interrupt::throw_if_requested();
    const std::string label = _label_with_dialect("default", state);
    if (state) logger().info("=== Run: dialect=%s ===", *state);
    // Outside local mode the dialect reaches the runs only as the prompt_dialect_enabled option;
    // the environment and framework config are left untouched.
    const std::optional<bool> scope_state = run_mode == "local" ? state : std::nullopt;
    int code = 0;
    _dialect_env(scope_state, [&] {
      code = _run_single(client_name, run_mode,
                         {.model_label = label,
                          .session_prefix = session_prefix_,
                          .session_prefix_fields = session_prefix_fields_,
                          .prompt_dialect_enabled = state});
    });
    // Every dialect state still runs after a failure; the result only records that one failed.
    if (code != 0) exit_code = 1;
  }
  return exit_code;
}

void TestLocal::_warn_if_service_mode_dialect_has_no_effect(const std::string& run_mode) {
  if (run_mode != "service") return;
  if (dialect_mode_ == "auto") return;
  // The flag keeps the banner to once per TestLocal, even across clients and modes.
  if (_service_dialect_warned) return;
  _service_dialect_warned = true;
  logger().warning(kServiceDialectWarning, dialect_mode_);
}

void TestLocal::_warn_if_optim_cache_may_mask_dialect(const std::string& run_mode) {
  if (dialect_mode_ == "auto" || run_mode != "local") return;
  if (_optim_cache_warned) return;
  std::function<std::shared_ptr<const halvorn::Settings>()> get_config;
  try {
    // A get-config hook that cannot be bound returns without setting the flag, so a later call
    // tries again.
    get_config = hooks::table().halvorn_get_config.load();
  } catch (const LoadError&) {
    return;
  }
  const std::optional<Json> mode = settings_attribute(get_config(), kPromptOptimModeAttribute);
  if (!mode) return;  // no such setting: counts as "off"
  const std::string optim_mode =
      mode->is_string() ? mode->get<std::string>() : text::plain_text(*mode);
  if (mode->is_string() && optim_mode == kOptimModeOff) return;
  // Set only when the warning is actually logged.
  _optim_cache_warned = true;
  logger().warning(kOptimCacheWarning, dialect_mode_, optim_mode);
}

int TestLocal::_run_single(const std::string& client_name, const std::string& run_mode,
                           const RunSingleOptions& options) {
  interrupt::throw_if_requested();
  const fs::path csv_path = _resolve_csv(client_name);
  logger().info("Loading test cases from %s", csv_path);
  const std::vector<utils::TestRow> rows = utils::load_input_file(csv_path);
  logger().info("Loaded %d rows", rows.size());

  // Benchmark runs pass a ready network and context; otherwise both start empty and are loaded
  // below when needed.
  std::shared_ptr<agents::Agent> starting_agent = options.starting_agent_override;
  agents::Context context = options.context_override;
  // An auto run loads the network as a local run does when any of its groups runs locally; a
  // failed load then fails those groups' turns alone. A service benchmark's model never reaches
  // a network loaded here, so its local groups are failed rather than run under a false label.
  std::optional<std::string> starting_agent_error;
  // Auto mode needs a local network only when some group within the limit runs locally, so an
  // all-service auto run never loads one.
  const bool auto_needs_network =
      run_mode == "auto" && !starting_agent && utils::_has_local_groups(rows, limit_);
  // A service benchmark carries a model override that a locally loaded network would not use, so
  // its local groups get this error instead of a load.
  if (auto_needs_network && options.model_override) {
    starting_agent_error =
        "local test groups do not run in a service benchmark of mode auto; benchmark them with "
        "--mode local";
  } else if (!starting_agent && (run_mode == "local" || auto_needs_network)) {
    try {
      auto [agent, loaded_context] = agent_bootstrap::get_starting_agent(client_name);
      starting_agent = std::move(agent);
      context = std::move(loaded_context);
    } catch (const std::exception& error) {
      logger().error("Failed to load agent network for %s: %s", client_name, error.what());
      // A load failure ends a local run with status 1 before any turn; in auto mode only the local
      // groups fail, with this message attached.
      if (run_mode == "local") return 1;
      starting_agent_error =
          "Failed to load agent network for " + client_name + ": " + error.what();
    }
  }

  // Before the first turn: a run whose results could not be saved is not worth its turns.
  try {
    // Checked before any turn so a run whose results could not be saved fails early instead of
    // after all its turns.
    atomic_file::ensure_writable_folder(output_dir_);
  } catch (const FileSystemError& error) {
    throw FileSystemError(std::string("The output folder cannot be written: ") + error.what());
  }

  const std::vector<utils::ResponseData> results = utils::run_test_suite(
      rows, {
                .mode = run_mode,
                .starting_agent = starting_agent,
                .context = context,
                .starting_agent_error = starting_agent_error,
                .timeout = timeout_,
                .max_groups = limit_,
                .skip_tls_verify = skip_tls_verify_,
                .service_client_id = run_mode == "service" ? service_client_id_ : std::nullopt,
                .hmac_config = hmac_config_,
                .model_label = options.model_label,
                .model_override = options.model_override,
                .session_prefix = options.session_prefix,
                .session_prefix_fields = options.session_prefix_fields,
                .prompt_dialect_enabled = options.prompt_dialect_enabled,
                .tool_match_mode = tool_match_mode_,
                .workers = workers_,
                .stop_requested = [] { return interrupt::requested() != 0; },
            });

  for (const utils::ResponseData& result : results) console_echo::print_interaction_result(result);
  console_echo::print_summary(results);
  std::cout.flush();

  const std::string timestamp = timestamp_of(clock_->now());
  fs::create_directories(output_dir_);
  // The stem reads <client>_<mode>_<model label>_<timestamp>; the timestamp has one-second
  // resolution, so two runs in the same second rely on the numeric suffix from the claim.
  OutputClaim claim =
      _claim_output_stem(output_dir_, _safe_client_name(client_name) + "_" + run_mode + "_" +
                                          _safe_model(options.model_label) + "_" + timestamp);
  const std::string& stem = claim.stem;
  const fs::path results_csv = claim.results_csv.path();
  utils::save_results(results, results_csv);
  // The claimed CSV is kept only after save_results has written it.
  claim.results_csv.keep();
  const fs::path kpi_path = output_dir_ / ("detailed_kpi_report_" + stem + ".json");

  // Any KPI failure, including a report without overall.pass_rate, is only a warning; the exit
  // status comes from the results alone.
  try {
    const scorecard::Scorecard card(results_csv);
    Json report = card.generate_comprehensive_report(kpi_path);
    // The rate is a fraction: 0.875 is logged as "87.5%".
    const double pass_rate = report.at("overall").at("pass_rate").get<double>();
    logger().info("KPI report: pass_rate=%.1f%%", pass_rate * 100);
    // The shadow join runs before the charts and edits the report in place, so the charts can
    // include its measured groundedness section.
    if (groundedness_shadow_) _apply_groundedness_shadow(report, rows, kpi_path);
    if (charts_) {
      try {
        const fs::path charts_dir = output_dir_ / ("charts_" + stem);
        const auto names = cli::charts_cmd::generate_run_charts(report, charts_dir);
        logger().info("Charts: %d generated in %s", names.size(), charts_dir);
      } catch (const std::exception& error) {
        logger().warning("Chart generation failed: %s", error.what());
      }
    }
  } catch (const std::exception& error) {
    logger().warning("KPI generation failed: %s", error.what());
  }

  // A result without a validation counts as failed, as does one whose overall check did not pass.
  const auto failed = std::count_if(results.begin(), results.end(), [](const auto& result) {
    return !result.validation || !result.validation->overall_pass;
  });
  return failed > 0 ? 1 : 0;
}

void TestLocal::_apply_groundedness_shadow(Json& report, const std::vector<utils::TestRow>& rows,
                                           const fs::path& kpi_path) {
  // The caller already tests this; the check keeps the method usable on its own.
  if (!groundedness_shadow_) return;
  // The join module is linked into the program, so binding it cannot fail here.
  const fs::path& shadow = *groundedness_shadow_;
  if (!fs::exists(shadow)) {
    logger().warning(kShadowMissingWarning, shadow);
    return;
  }

  groundedness_shadow::GroundednessBlock block;
  try {
    block = groundedness_shadow::build_per_bucket_groundedness_from_rows(
        shadow, rows, {.session_field = groundedness_session_field_});
  } catch (const std::exception& error) {
    logger().exception(error,
                       "Groundedness shadow-join failed; KPI keeps no per_bucket_groundedness "
                       "block");
    return;
  }

  // The report is augmented even when the block is empty, but the file on disk is rewritten only
  // for a non-empty block.
  groundedness_shadow::augment_kpi_report(report, block);
  if (block.empty()) return;
  // Through a temporary file and a rename: a failed rewrite leaves the KPI writer's report whole.
  atomic_file::replace_file(kpi_path, json::to_report_text(report, 2));
  logger().info("Measured per_bucket_groundedness (%d bucket(s)) injected into %s", block.size(),
                kpi_path);
}

std::vector<std::optional<bool>> TestLocal::_dialect_states() const {
  // "on" and "off" give one pinned state, "both" runs on first then off, and any other mode gives
  // one nullopt state, which leaves the dialect untouched.
  if (dialect_mode_ == "on") return {true};
  if (dialect_mode_ == "off") return {false};
  if (dialect_mode_ == "both") return {true, false};
  return {std::nullopt};
}

std::string TestLocal::_label_with_dialect(const std::string& model,
                                           std::optional<bool> dialect_state) {
  // With no state the label stays as given; model "m" with state true gives "m-dialect-on".
  if (!dialect_state) return model;
  return model + "-dialect-" + (*dialect_state ? "on" : "off");
}

int TestLocal::_run_benchmark(const std::string& client_name, const std::string& run_mode) {
  // The reloads of this loop keep each iteration's provider and model (agent_bootstrap).
  const agent_bootstrap::BenchmarkProviderScope benchmark_provider;
  int status = 0;
  for (const std::string& spec : *models_) {
    // A spec reads model[:provider[:base_url[:api_key]]]; see parse_model_spec.
    const ModelSpec parsed = parse_model_spec(spec);
    for (const std::optional<bool> state : _dialect_states()) {
      interrupt::throw_if_requested();
      const std::string label = _label_with_dialect(parsed.model, state);
      logger().info("=== Benchmark: model=%s provider=%s dialect=%s ===", parsed.model,
                    parsed.provider, state);
      int code = 0;
      _dialect_env(state, [&] {
        agent_bootstrap::StartingAgent network;
        try {
          agent_bootstrap::configure_provider_for_benchmark(parsed.model, parsed.provider,
                                                            parsed.base_url, parsed.api_key);
          // A forced reload rebuilds the network with the provider just configured instead of
          // reusing one built for another model.
          network = agent_bootstrap::get_starting_agent(client_name, /*force_reload=*/true);
        } catch (const std::exception& error) {
          logger().error("Failed to configure model %s dialect=%s: %s", parsed.model, state,
                         error.what());
          // A configuration or load failure marks this iteration failed and the loop goes on with
          // the next state or model.
          code = 1;
          return;
        }
        code = _run_single(client_name, run_mode,
                           {.model_label = label,
                            .starting_agent_override = std::move(network.first),
                            .context_override = std::move(network.second),
                            .prompt_dialect_enabled = state});
      });
      if (code != 0) status = 1;
    }
  }
  return status;
}

int TestLocal::_run_benchmark_service(const std::string& client_name, const std::string& run_mode) {
  _warn_if_service_mode_dialect_has_no_effect(run_mode);
  int status = 0;
  for (const std::string& spec : *models_) {
    const std::string model = parse_model_spec(spec).model;
    for (const std::optional<bool> state : _dialect_states()) {
      interrupt::throw_if_requested();
      const std::string label = _label_with_dialect(model, state);
      // Without an explicit prefix each model gets its own slug, so sessions of different models
      // stay apart on the service.
      std::string prefix =
          session_prefix_ && !session_prefix_->empty() ? *session_prefix_ : _model_slug(model);
      // The suffix keeps dialect-on and dialect-off sessions apart: slug "abc123" becomes
      // "abc123-don" or "abc123-doff".
      if (state) prefix += *state ? "-don" : "-doff";
      logger().info("=== Benchmark (service): model=%s dialect=%s session_prefix=%s ===", model,
                    state, prefix);
      const int code = _run_single(client_name, run_mode,
                                   {.model_label = label,
                                    .model_override = model,
                                    .session_prefix = prefix,
                                    .session_prefix_fields = session_prefix_fields_,
                                    .prompt_dialect_enabled = state});
      if (code != 0) status = 1;
    }
  }
  return status;
}

void TestLocal::_check_data_dir() const {
  // Only "all" relies on scanning the data folder; a single named client is checked later through
  // its CSV lookup.
  if (client_ != "all") return;
  const std::string folder = data_dir_.string();
  std::error_code error;
  const fs::file_status status = fs::status(data_dir_, error);
  // A missing folder is an error, while other status errors fall through to the client-map checks.
  if (status.type() == fs::file_type::not_found) {
    throw FileNotFoundError("--data-dir " + folder + ": no such folder");
  }
  if (!error && status.type() != fs::file_type::directory) {
    throw FileSystemError("--data-dir " + folder + ": not a folder");
  }
  if (!client_csv_map_.empty()) return;
  // CSV files directly in the data folder mean the user pointed at a client folder, so the message
  // suggests its parent.
  if (holds_csv_files(data_dir_)) {
    const fs::path parent = data_dir_.has_parent_path() ? data_dir_.parent_path() : "..";
    throw FileSystemError("--data-dir " + folder +
                          " holds test CSV files itself but no client folder: give the folder "
                          "that holds one sub-folder per client (here --data-dir " +
                          parent.string() + "), or one file with --csv FILE --client NAME");
  }
  // Only a warning: run then finds no clients, starts no run and returns 0.
  logger().warning(
      "No client folder in %s holds a test CSV, so nothing was tested. Give each client a "
      "sub-folder with its test CSV (%s/<client>/Desempenho_<client>.csv), or point --data-dir at "
      "the folder that holds the client folders.",
      data_dir_, data_dir_);
}

int TestLocal::run() {
  _check_data_dir();
  std::vector<std::string> clients;
  if (client_ == "all") {
    // Clients run in the map's order, the directory-iteration order of the constructor's scan.
    for (const auto& [name, path] : client_csv_map_) clients.push_back(name);
  } else {
    clients.push_back(client_);
  }
  // "both" runs local first, then service, for each client; any other mode text is passed through
  // as the only mode.
  const std::vector<std::string> modes = mode_ == "both"
                                             ? std::vector<std::string>{"local", "service"}
                                             : std::vector<std::string>{mode_};
  int exit_code = 0;
  for (const std::string& client_name : clients) {
    for (const std::string& run_mode : modes) {
      // After an interrupt no further run starts (StopRequested ends the program).
      interrupt::throw_if_requested();
      logger().info("=== Running tests: client=%s mode=%s ===", client_name, run_mode);
      if (_run_for_client(client_name, run_mode) != 0) exit_code = 1;
    }
  }
  return exit_code;
}

// ---------------------------------------------------------------------------------------------
// The prompt-dialect scope

void _dialect_env(std::optional<bool> dialect_state, const std::function<void()>& body) {
  // No pinned state runs the body with the environment and framework config as they are.
  if (!dialect_state) {
    body();
    return;
  }
  const std::string variable(_DIALECT_ENV_VAR);
  // The previous value is saved so the variable can be put back, or removed if it was unset.
  const std::optional<std::string> previous_env = env::get(variable);
  std::optional<bool> previous_cfg;
  bool cfg_applied = false;
  // The framework first, then the variable: the reverse of the order they were set in. An error
  // of the framework leaves the variable as it is.
  const auto restore = [&] {
    // The framework is restored only after its config was applied; if applying threw, only the
    // variable is put back.
    if (cfg_applied) _restore_halvorn_dialect_config(previous_cfg);
    if (previous_env) {
      env::set(variable, *previous_env);
    } else {
      env::unset(variable);
    }
  };
  try {
    // The variable is set before the framework call so it is already in place when the framework
    // is configured.
    env::set(variable, *dialect_state ? "true" : "false");
    previous_cfg = _apply_halvorn_dialect_config(*dialect_state);
    cfg_applied = true;
    body();
  } catch (...) {
    // If restoring throws, that exception replaces the body's one.
    restore();  // an error here replaces the one being handled
    throw;
  }
  restore();
}

std::optional<bool> _apply_halvorn_dialect_config(bool dialect_state) {
  hooks::Table& table = hooks::table();
  std::function<void(const halvorn::ConfigureOptions&)> configure;
  std::function<std::shared_ptr<const halvorn::Settings>()> get_config;
  try {
    // If either hook cannot be bound, nothing is configured and nullopt is returned, so the
    // restore step later does nothing.
    configure = table.halvorn_configure.load();
    get_config = table.halvorn_get_config.load();
  } catch (const LoadError&) {
    return std::nullopt;
  }
  const std::optional<Json> value =
      settings_attribute(get_config(), kPromptDialectEnabledAttribute);
  // The previous value is kept only when the attribute exists and is boolean; otherwise nullopt is
  // returned even though configure still runs below.
  const std::optional<bool> previous =
      value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
  configure({.prompt_dialect_enabled = dialect_state});
  return previous;
}

void _restore_halvorn_dialect_config(std::optional<bool> previous) {
  // nullopt means there is nothing known to restore, so the framework keeps its current setting.
  if (!previous) return;
  std::function<void(const halvorn::ConfigureOptions&)> configure;
  try {
    // A hook that cannot be bound leaves the framework config as it is.
    configure = hooks::table().halvorn_configure.load();
  } catch (const LoadError&) {
    return;
  }
  configure({.prompt_dialect_enabled = *previous});
}

// ---------------------------------------------------------------------------------------------
// Benchmark model specs

ModelSpec parse_model_spec(const std::string& spec) {
  ModelSpec parsed;
  const std::size_t first = spec.find(':');
  // The model is everything before the first colon; a spec with no colon sets only the model.
  parsed.model = spec.substr(0, first);
  if (first == std::string::npos) return parsed;

  const std::size_t second = spec.find(':', first + 1);
  // The provider runs up to the second colon, or to the end when there is none.
  parsed.provider =
      spec.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (second == std::string::npos) return parsed;

  const std::string rest = spec.substr(second + 1);
  std::string base_url;
  std::string api_key;
  bool bracketed = false;
  if (!rest.empty() && rest.front() == '[') {
    // The "]" that closes the opening "[" (brackets nest, as in an IPv6 host).
    int depth = 0;
    std::size_t close = std::string::npos;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '[') ++depth;
      if (rest[i] == ']' && --depth == 0) {
        close = i;
        break;
      }
    }
    // The closing bracket counts only when it ends the text or is followed by ":"; otherwise the
    // text is split the plain way below.
    if (close != std::string::npos && (close + 1 == rest.size() || rest[close + 1] == ':')) {
      bracketed = true;
      base_url = rest.substr(1, close - 1);
      if (close + 1 < rest.size()) api_key = rest.substr(close + 2);
    }
  }
  if (!bracketed) {
    const std::size_t third = rest.find(':');
    base_url = rest.substr(0, third);
    if (third != std::string::npos) api_key = rest.substr(third + 1);
  }
  // Empty parts leave the optional fields unset, so "m:p::KEY" sets an API key but no base URL.
  if (!base_url.empty()) parsed.base_url = std::move(base_url);
  if (!api_key.empty()) parsed.api_key = std::move(api_key);
  return parsed;
}

// Dropping ".", "-" and "/" can make two names alike, so the first six hex digits of the SHA-1 of
// the full name are appended: "gpt-4.1" gives "gpt41" and six hex digits.
std::string _model_slug(std::string_view model) {
  std::string slug;
  for (const char c : model) {
    if (c != '.' && c != '-' && c != '/') slug += c;
  }
  return slug + digest::sha1_hex(model).substr(0, 6);
}

}  // namespace veltrix_tester::conductor
