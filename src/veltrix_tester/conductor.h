// The orchestrator of veltrix-tester: the start-up configuration of the process, the command-line
// entry `main`, and `TestLocal`, which finds each client's test CSV and runs the suite for every
// selected client, mode and prompt-dialect state, writing each run's results CSV, KPI report and
// charts and computing the program's exit status.
//
// Start-up (`startup`) runs once, before any option is parsed: the nearest ".env" is loaded
// without replacing variables already set (and never setting where plug-in modules and entry
// points are found: those come only from the environment the program was started with); logging
// writes INFO and above to standard error in the one-line format; unless
// VELTRIX_TESTER_SKIP_KEYVAULT says yes, the two Azure OpenAI settings are fetched through the
// optional key-vault plug-in module `veltrix_keyvault` and then required.
//
// Threads: everything here runs on the program's one thread. The concurrency of a run (test
// groups on `--workers` threads) lies inside `utils::run_test_suite`, which returns only when all
// of them are done. The process environment is written only at start-up and between runs.
#ifndef VELTRIX_TESTER_CONDUCTOR_H_
#define VELTRIX_TESTER_CONDUCTOR_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "veltrix_tester/conductor_options.h"
#include "veltrix_tester/core/atomic_file.h"
#include "veltrix_tester/core/clock.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/modules_entry_points.h"
#include "veltrix_tester/turn_exchange.h"
#include "veltrix_tester/utils.h"

namespace veltrix_tester::conductor {

// ---------------------------------------------------------------------------------------------
// Module constants

// The only names ever fetched from the key vault (an allow-list).
inline constexpr std::array<std::string_view, 17> _KEY_VAULT_KEYS = {
    "AD_CLIENT_ID",
    "AD_CLIENT_SECRET",
    "AD_TENANT_ID",
    "APPLICATIONINSIGHTS_CONNECTION_STRING",
    "APPLICATION_INSIGHTS_CONNECTION_STRING",
    "AZURE_AI_VISION_ENDPOINT",
    "AZURE_AI_VISION_KEY",
    "AZURE_API_ENDPOINT",
    "AZURE_API_KEY",
    "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_KEY",
    "AzureWebJobsStorage",
    "BLOB_STORAGE_CONNECTION_STRING",
    "COSMO_CONNECTION_STRING",
    "OPENAI_API_KEY_BRASILSOUTH",
    "OPENAI_AZURE_ENDPOINT_BRASILSOUTH",
    "QUEUE_CONNECTION_STRING"};
// Fetched at start-up, in this order.
inline constexpr std::array<std::string_view, 2> _KEYS_TO_GET_FROM_KEYVAULT = {
    "AZURE_OPENAI_KEY", "AZURE_OPENAI_ENDPOINT"};
// Required to be non-blank once the fetch is over; reported in this order.
inline constexpr std::array<std::string_view, 2> _REQUIRED_FROM_KEYVAULT = {
    "AZURE_OPENAI_KEY", "AZURE_OPENAI_ENDPOINT"};

// The key-vault plug-in module and its one member used.
inline constexpr std::string_view KEYVAULT_MODULE = "veltrix_keyvault";
inline constexpr std::string_view KEYVAULT_GET_SECRET = "get_secret";
// Skips the key-vault fetch and the check when it says yes.
inline constexpr std::string_view SKIP_KEYVAULT_ENV_VAR = "VELTRIX_TESTER_SKIP_KEYVAULT";
// Turns TLS verification off for service calls when it says yes.
inline constexpr std::string_view SKIP_TLS_VERIFY_ENV_VAR = "SKIP_TLS_VERIFY";
// Where plug-in code is found: the module search path and the entry-point registry folders.
// Only the environment the program was started with sets them; a .env file cannot, since the
// upward search may find a file in a folder that others can write.
inline constexpr std::array<std::string_view, 2> STARTUP_ONLY_ENV_VARS = {
    modules::kSearchPathVariable, modules::kEntryPointsVariable};

// The fallback test CSV inside a client folder.
inline constexpr std::string_view DEFAULT_CSV_FILENAME = "Desempenho_agentes_local.csv";
// The variable the prompt-dialect scope sets and restores.
inline constexpr std::string_view _DIALECT_ENV_VAR = "PROMPT_DIALECT_ENABLED";

// The package logger "veltrix_tester".
const logging::Logger& logger();

// ---------------------------------------------------------------------------------------------
// Start-up and entry

// Fetches the Azure OpenAI key and endpoint through `veltrix_keyvault.get_secret(name,
// default="")` when that plug-in can be loaded (else logs one INFO line saying so), writes each
// non-blank, trimmed value into the environment, then requires both settings to be non-blank:
// RuntimeError "Azure OpenAI é obrigatório. ... os secrets: <missing names>". Errors raised by
// get_secret propagate. Secrets are never logged.
void _load_secrets_from_keyvault_if_available();

// What start-up found: the .env file it read and the limit of open files.
struct StartupReport {
  std::optional<std::filesystem::path> env_file;  // the .env file loaded, if any
  std::vector<std::string> env_names_set;         // the variables it set, in file order
  std::optional<std::uint64_t> open_files_limit;  // the soft limit after raising it
};

// The start-up configuration: raises the soft limit of open files to the hard limit, loads the
// nearest .env (variables already set win; the
// STARTUP_ONLY_ENV_VARS are never set from it, with a WARNING when it names them), leaves
// logging at its one-line INFO configuration on standard error, and unless
// VELTRIX_TESTER_SKIP_KEYVAULT is "true", "1" or "yes" (any case) runs
// `_load_secrets_from_keyvault_if_available`. Its errors propagate.
StartupReport startup();

// The command-line entry: runs `startup`, parses `argv` (help: exit 0; invalid command line: the
// usage and error lines, exit 2), derives the TLS switch (a WARNING naming its source when
// verification is off), warns when --workers may need more open files than the limit allows, hands
// --veltrix-services-root to the local agent bootstrap, builds the signature configuration (an
// unset or empty secret variable: ERROR "HMAC secret env var '%s' is not set", exit 1), builds one
// TestLocal and returns the status its run returns. An error that ends start-up or the run is
// printed as the one line "veltrix-tester: error: <message>" on standard error and gives exit
// status 1.
//
// Interrupts: from the start, a first SIGINT or SIGTERM logs a WARNING and lets the current run
// wind down (turns in flight end, no new one starts; its results, KPI report, blocks and summary
// are written); no later run starts, and the status is 130 (SIGINT) or 143 (SIGTERM). A second
// one ends the process at once with that status, removing any temporary file (core/interrupt).
// A StopRequested that reaches `main` gives 128 + its signal number (1 without one).
int main(int argc, const char* const* argv);

// ---------------------------------------------------------------------------------------------
// The orchestrator

// The nineteen settings of a TestLocal, with their defaults. `mode`, `client` and `data_dir`
// must be given.
struct TestLocalSettings {
  std::string mode;                                 // "local", "service", "both" or "auto"
  std::string client;                               // a client folder name, or "all"
  std::filesystem::path data_dir;                   // one sub-folder per client
  std::optional<std::filesystem::path> csv_path;    // one CSV for every client
  std::optional<std::filesystem::path> output_dir;  // default: <working folder>/results
  double timeout = 60.0;
  bool skip_tls_verify = false;
  std::optional<std::int64_t> limit;
  std::optional<turn_exchange::HmacConfig> hmac_config;
  std::optional<std::vector<std::string>> models;
  std::optional<std::string> session_prefix;
  std::optional<std::vector<std::string>> session_prefix_fields;
  std::string dialect_mode = "auto";  // "auto", "on", "off" or "both"
  std::optional<std::string> service_client_id;
  bool charts = true;
  std::string tool_match_mode = "exact";
  std::optional<std::filesystem::path> groundedness_shadow;
  std::string groundedness_session_field = "data.sender_phone";
  std::int64_t workers = 1;
};

// The by-name settings of one suite run beyond client and mode.
struct RunSingleOptions {
  std::string model_label = "default";
  std::shared_ptr<agents::Agent> starting_agent_override;
  agents::Context context_override;
  std::optional<std::string> model_override;
  std::optional<std::string> session_prefix;
  std::optional<std::vector<std::string>> session_prefix_fields;
  std::optional<bool> prompt_dialect_enabled;
};

// The client map: client folder name -> its test CSV, in the order the data folder was listed.
using ClientCsvMap = std::vector<std::pair<std::string, std::filesystem::path>>;

// `folder` joined with `name`; a folder of "." gives `name` alone.
std::filesystem::path _join(const std::filesystem::path& folder, const std::string& name);

// The test CSV of a client folder: "Desempenho_<client>.csv", else DEFAULT_CSV_FILENAME (when
// the entry exists), else the folder's only entry named "*.csv" (case-sensitive; none or several
// give nullopt; an unlistable folder gives nullopt). The existence tests let operating-system
// errors (filesystem_error) through.
std::optional<std::filesystem::path> _resolve_client_csv(const std::filesystem::path& client_dir,
                                                         const std::string& client_name);

// Every folder (or link to one) of `data_dir` with a test CSV, in listing order. A data folder
// that cannot be listed gives an empty map (DEBUG "Cannot iterate data_dir %s: %s"); a folder
// that cannot be read is skipped (DEBUG "Skipping unreadable subdir %s: %s"). The folder
// `output_dir`, when it is an entry of the data folder (the same folder on disk, however
// written), is never a client: it is skipped (DEBUG "Skipping the output folder %s").
ClientCsvMap _build_client_csv_map(const std::filesystem::path& data_dir,
                                   const std::optional<std::filesystem::path>& output_dir = {});

// A client name as it goes into output file names: "/", "\" and NUL replaced by "_".
std::string _safe_client_name(std::string_view client_name);
// A run label as it goes into output file names: "/" and then ":" replaced by "_".
std::string _safe_model(std::string_view model_label);

// A run's claim on its output names in `output_dir` (which must exist): the stem, and its results
// CSV "results_<stem>.csv" created empty and exclusively.
struct OutputClaim {
  std::string stem;
  atomic_file::ClaimedFile results_csv;
};

// Claims the stem of a run's output names: `stem`, or, when a results CSV of that stem is already
// there (another run of the same client, mode and label in the same second, in this program, such
// as two benchmark specs of one model, or in another one writing to the same folder), `stem`
// followed by "_2", "_3", ... whichever is the first that can be claimed. The claim creates the
// results CSV exclusively, so no two runs ever get one stem. FileSystemError when the file cannot
// be created for another reason.
OutputClaim _claim_output_stem(const std::filesystem::path& output_dir, const std::string& stem);

class TestLocal {
 public:
  // Stores the settings and discovers the client map (reading the file system once).
  // `clock` gives the runs' time stamps and must outlive the orchestrator.
  explicit TestLocal(TestLocalSettings settings, const Clock& clock = system_clock());

  // The path of the client's test CSV: the csv_path setting when set; else the mapped CSV.
  // FileNotFoundError "CSV não encontrado para o cliente ..." when the client is not mapped, and
  // "CSV not found: <path>" when the mapped file has gone.
  std::filesystem::path _resolve_csv(const std::string& client_name) const;

  // All runs of one client in one mode ("local", "service" or "auto"): the benchmark loops when
  // models are set, else one run per dialect state. Returns 0 when every run passed, else 1.
  // Errors of a run propagate.
  int _run_for_client(const std::string& client_name, const std::string& run_mode);

  // The one-shot warnings about --dialect having no visible effect; each is logged at most once
  // per orchestrator, at WARNING under the package logger, and sets its flag just before.
  //
  // Service mode: only for run mode "service" with a dialect mode other than "auto": the
  // framework's service merely records the flag of each request (a six-line banner framed by
  // rules of 72 "=").
  void _warn_if_service_mode_dialect_has_no_effect(const std::string& run_mode);
  // Local mode: only for run mode "local" with a dialect mode other than "auto", when the
  // framework's settings (reached through the hook table) give a prompt_optim_mode other than
  // "off" (exact, case-sensitive; a settings object without it counts as "off"). A framework
  // that cannot be loaded gives no warning and leaves the flag unset; errors of get_config
  // propagate with the flag unset.
  void _warn_if_optim_cache_may_mask_dialect(const std::string& run_mode);

  // One suite run: StopRequested when an interrupt was recorded before it starts; resolves and
  // loads the client's rows, loads the agent network for a local run without override (failure:
  // ERROR "Failed to load agent network for %s: %s", returns 1), and for an auto run one of whose
  // groups is local (outside benchmarks; a failure is logged the same way and fails only the
  // local groups' turns, with that text as their error), makes sure the output folder takes
  // files (FileSystemError "The output folder cannot be written: ..." before any turn is sent),
  // runs the suite (an interrupt during it lets the turns in flight end and starts no other),
  // prints every result and the summary, claims the output stem, writes the results CSV, the KPI
  // report and the charts (KPI and chart failures are WARNINGs). Returns 1 when any result lacks
  // a passing validation, else 0. Errors of the unguarded steps propagate.
  int _run_single(const std::string& client_name, const std::string& run_mode,
                  const RunSingleOptions& options = {});

  // Joins the groundedness shadow log into the KPI report of a run (nothing when no log is
  // set). A log that is not there: WARNING "Groundedness shadow NDJSON not found at %s — ...",
  // nothing else. A join that fails: ERROR "Groundedness shadow-join failed; KPI keeps no
  // per_bucket_groundedness block" with the error's trace, nothing else. Otherwise the block goes
  // into `report` (also when empty); a non-empty block also rewrites `kpi_path` with the whole
  // report (temporary file and rename, so a failed rewrite leaves the old file whole) and logs
  // INFO "Measured per_bucket_groundedness (%d bucket(s)) injected into %s". Errors of the
  // report update and of the rewrite propagate.
  void _apply_groundedness_shadow(Json& report, const std::vector<utils::TestRow>& rows,
                                  const std::filesystem::path& kpi_path);

  // The dialect states of `dialect_mode`: "on" {true}, "off" {false}, "both" {true, false},
  // anything else {none}.
  std::vector<std::optional<bool>> _dialect_states() const;
  // `model`, with "-dialect-on" or "-dialect-off" for a set state.
  static std::string _label_with_dialect(const std::string& model,
                                         std::optional<bool> dialect_state);

  // The local benchmark: for each model spec and, inside it, each dialect state, logs the banner
  // "=== Benchmark: model=%s provider=%s dialect=%s ===", and inside the dialect scope points
  // the runtime at the model spec's provider and model, reloads the client's network and runs the
  // suite on it, labelled with the model (and dialect suffix). A failed set-up or reload is
  // logged (ERROR "Failed to configure model %s dialect=%s: %s") and makes the status 1 without
  // a run; the loop goes on. The whole loop runs inside an agent_bootstrap
  // BenchmarkProviderScope, so the reload keeps the benchmark's provider and model. Errors of a
  // suite run propagate (the dialect setting restored first). Returns 1 when any iteration
  // failed, else 0.
  int _run_benchmark(const std::string& client_name, const std::string& run_mode);
  // The service benchmark: gives the service-mode dialect warning, then for each model and
  // dialect state runs the suite with the model as the request's model override and the
  // session prefix (`session_prefix` when non-empty, else the model's slug, plus "-don" or
  // "-doff" for a set state), logging "=== Benchmark (service): model=%s dialect=%s
  // session_prefix=%s ===" before each run. No dialect scope. Errors propagate. Returns 1 when
  // any run failed, else 0.
  int _run_benchmark_service(const std::string& client_name, const std::string& run_mode);

  // With client "all", what the data folder gives before anything runs: FileNotFoundError
  // "--data-dir <folder>: no such folder" when it does not exist, FileSystemError
  // "--data-dir <folder>: not a folder" when it is something else, FileSystemError
  // "--data-dir <folder> holds test CSV files itself but no client folder: ..." when no client
  // was found but the folder holds "*.csv" files directly (a client folder given instead of its
  // parent), and a WARNING "No client folder in %s holds a test CSV, so nothing was tested. ..."
  // when no client was found otherwise. A named client is left to `_resolve_csv`.
  void _check_data_dir() const;

  // Checks the data folder (`_check_data_dir`), then runs every selected client in every
  // selected mode; 0 when every run returned 0, else 1. Once an interrupt is recorded
  // (core/interrupt), the run in progress winds down and is saved, and the next one (client,
  // mode, dialect state or benchmark model) throws StopRequested instead of starting.
  int run();

  // The settings, as stored.
  const std::string& mode() const { return mode_; }
  const std::string& client() const { return client_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const ClientCsvMap& client_csv_map() const { return client_csv_map_; }
  const std::optional<std::filesystem::path>& csv_path() const { return csv_path_; }
  const std::filesystem::path& output_dir() const { return output_dir_; }
  double timeout() const { return timeout_; }
  bool skip_tls_verify() const { return skip_tls_verify_; }
  const std::optional<std::int64_t>& limit() const { return limit_; }
  const std::optional<turn_exchange::HmacConfig>& hmac_config() const { return hmac_config_; }
  const std::optional<std::vector<std::string>>& models() const { return models_; }
  const std::optional<std::string>& session_prefix() const { return session_prefix_; }
  const std::optional<std::vector<std::string>>& session_prefix_fields() const {
    return session_prefix_fields_;
  }
  const std::string& dialect_mode() const { return dialect_mode_; }
  const std::optional<std::string>& service_client_id() const { return service_client_id_; }
  bool charts() const { return charts_; }
  const std::string& tool_match_mode() const { return tool_match_mode_; }
  std::int64_t workers() const { return workers_; }
  const std::optional<std::filesystem::path>& groundedness_shadow() const {
    return groundedness_shadow_;
  }
  const std::string& groundedness_session_field() const { return groundedness_session_field_; }
  bool service_dialect_warned() const { return _service_dialect_warned; }
  bool optim_cache_warned() const { return _optim_cache_warned; }

 private:
  std::string mode_;
  std::string client_;
  std::filesystem::path data_dir_;
  ClientCsvMap client_csv_map_;
  std::optional<std::filesystem::path> csv_path_;
  std::filesystem::path output_dir_;
  double timeout_;
  bool skip_tls_verify_;
  std::optional<std::int64_t> limit_;
  std::optional<turn_exchange::HmacConfig> hmac_config_;
  std::optional<std::vector<std::string>> models_;
  std::optional<std::string> session_prefix_;
  std::optional<std::vector<std::string>> session_prefix_fields_;
  std::string dialect_mode_;
  std::optional<std::string> service_client_id_;
  bool charts_;
  std::string tool_match_mode_;
  std::int64_t workers_;
  std::optional<std::filesystem::path> groundedness_shadow_;
  std::string groundedness_session_field_;
  bool _service_dialect_warned = false;
  bool _optim_cache_warned = false;
  const Clock* clock_;
};

// ---------------------------------------------------------------------------------------------
// The prompt-dialect scope

// The prompt-dialect scope around one run. A none state runs `body` and touches nothing.
// Otherwise, in this order: remembers PROMPT_DIALECT_ENABLED (unset or its text, the empty text
// included); sets it to "true" or "false"; switches the framework with
// `_apply_halvorn_dialect_config`; runs `body`; then, whether the body returned or threw (or the
// switch itself failed), restores the framework (only when the switch was applied) and then the
// variable (removed when it was unset). The error of the body or of the switch then propagates
// unchanged; an error while restoring the framework leaves the variable as it is and replaces any
// error of the body. Scopes must not overlap; the orchestrator's thread only.
void _dialect_env(std::optional<bool> dialect_state, const std::function<void()>& body);

// Switches the framework's prompt_dialect_enabled to `dialect_state` with `configure` and
// returns the value it held before (nullopt when the settings have no such attribute, hold none
// or hold no boolean). When `configure` or `get_config` cannot be loaded from the hook table,
// nothing is called and nullopt is returned. Errors of the framework propagate.
std::optional<bool> _apply_halvorn_dialect_config(bool dialect_state);

// Puts the framework's prompt_dialect_enabled back to `previous` with `configure`; a nullopt
// `previous`, or a framework that cannot be loaded, changes nothing. Errors of `configure`
// propagate.
void _restore_halvorn_dialect_config(std::optional<bool> previous);

// ---------------------------------------------------------------------------------------------
// Benchmark model specs

// A model spec of --models, split: "model[:provider[:base_url[:api_key]]]".
struct ModelSpec {
  std::string model;                    // possibly empty
  std::string provider = "azure";       // the second part as given, also when empty
  std::optional<std::string> base_url;  // nullopt when absent or empty
  // Goes only to the provider set-up: never logged, never part of a label, prefix or file name.
  std::optional<std::string> api_key;  // nullopt when absent or empty

  bool operator==(const ModelSpec&) const = default;
};

// Splits `spec` at its first three colons (the fourth part keeps any further colons). A third
// part that opens with "[" and whose matching "]" is followed by ":" or the end of the text is
// taken whole without its brackets, colons included ("m:custom:[http://h:8080/v1]:key"), and
// the API key is whatever follows that ":". Nothing is trimmed, lower-cased or validated.
ModelSpec parse_model_spec(const std::string& spec);

// The model name as a short session prefix: the name without ".", "-" and "/", followed by the
// first 6 lowercase hexadecimal digits of the SHA-1 of the whole name ("gpt-4.1" ->
// "gpt41df63c0").
std::string _model_slug(std::string_view model);

}  // namespace veltrix_tester::conductor

#endif  // VELTRIX_TESTER_CONDUCTOR_H_
