// The agent framework's live settings: one process-wide settings object, made from the
// environment the first time it is asked for and kept from then on, so that a later change of
// the environment no longer reaches it; `configure` changes it in place.
//
//   prompt_dialect_enabled  whether agents are built with the prompt-dialect adapter: true,
//                           false or none (the framework's default). From PROMPT_DIALECT_ENABLED:
//                           "true", "1", "yes" -> true; "false", "0", "no" -> false (any case);
//                           unset, empty or anything else -> none.
//   prompt_optim_mode       the prompt-optimisation mode, from PROMPT_OPTIM_MODE; "off" when that
//                           is unset or empty.
//
// Thread safety: every function and member may be called from any thread; the settings object
// guards its values with its own mutex.
#ifndef VELTRIX_HALVORN_SETTINGS_H_
#define VELTRIX_HALVORN_SETTINGS_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix_tester/core/json.h"

namespace halvorn {

using veltrix_tester::Json;

inline constexpr const char* kPromptDialectEnabledVariable = "PROMPT_DIALECT_ENABLED";
inline constexpr const char* kPromptOptimModeVariable = "PROMPT_OPTIM_MODE";
inline constexpr const char* kDefaultPromptOptimMode = "off";

class Settings {
 public:
  Settings(std::optional<bool> prompt_dialect_enabled, std::string prompt_optim_mode);
  virtual ~Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Settings read from the environment now (see the top of this header).
  static std::shared_ptr<Settings> from_environment();

  std::optional<bool> prompt_dialect_enabled() const;
  void set_prompt_dialect_enabled(std::optional<bool> value);
  std::string prompt_optim_mode() const;
  void set_prompt_optim_mode(std::string value);

  // A setting looked up by name, as code that reads settings by name sees it: for
  // "prompt_dialect_enabled" a boolean or null, for "prompt_optim_mode" a text; nullopt for a
  // name that is no setting. A settings object of another shape overrides this.
  virtual std::optional<Json> attribute(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::optional<bool> prompt_dialect_enabled_;
  std::string prompt_optim_mode_;
};

// The live settings; made from the environment on first use.
std::shared_ptr<Settings> get_config();

// The settings `configure` changes; a setting left nullopt keeps its value.
struct ConfigureOptions {
  std::optional<bool> prompt_dialect_enabled;
  std::optional<std::string> prompt_optim_mode;
};
void configure(const ConfigureOptions& options);

// Drops the live settings: the next use reads the environment again (a fresh start, as after the
// framework is loaded anew).
void reset_config();

}  // namespace halvorn

#endif  // VELTRIX_HALVORN_SETTINGS_H_
