/*
 * Keeps one shared Settings object in a function-local static: get_config builds it from the
 * environment on first request, and reset_config drops it. configure changes that object in place
 * through its locked setters, so handles taken earlier see the change. A handle taken before
 * reset_config keeps the old object.
 */
#include "halvorn/settings.h"

#include <utility>

#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/text.h"

namespace halvorn {
namespace {

namespace env = veltrix_tester::env;

// Maps the variable to three states. For example, "YES" lowers to "yes" and gives true, while
// "maybe" or an unset variable gives nullopt.
std::optional<bool> dialect_from(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string lowered = veltrix_tester::text::lower(*value);
  if (lowered == "true" || lowered == "1" || lowered == "yes") return true;
  if (lowered == "false" || lowered == "0" || lowered == "no") return false;
  return std::nullopt;
}

struct Live {
  std::mutex mutex;
  std::shared_ptr<Settings> settings;
};

Live& live() {
  static Live instance;
  return instance;
}

}  // namespace

Settings::Settings(std::optional<bool> prompt_dialect_enabled, std::string prompt_optim_mode)
    : prompt_dialect_enabled_(prompt_dialect_enabled),
      prompt_optim_mode_(std::move(prompt_optim_mode)) {}

std::shared_ptr<Settings> Settings::from_environment() {
  // The mode falls back to kDefaultPromptOptimMode when its variable is unset or empty.
  return std::make_shared<Settings>(
      dialect_from(env::get(kPromptDialectEnabledVariable)),
      env::get_non_empty(kPromptOptimModeVariable).value_or(kDefaultPromptOptimMode));
}

std::optional<bool> Settings::prompt_dialect_enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prompt_dialect_enabled_;
}

void Settings::set_prompt_dialect_enabled(std::optional<bool> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompt_dialect_enabled_ = value;
}

std::string Settings::prompt_optim_mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prompt_optim_mode_;
}

void Settings::set_prompt_optim_mode(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompt_optim_mode_ = std::move(value);
}

std::optional<Json> Settings::attribute(std::string_view name) const {
  if (name == "prompt_dialect_enabled") {
    const auto value = prompt_dialect_enabled();
    // Reads through the locked getter. An unset value becomes JSON null, while nullopt is kept for
    // names that are no setting.
    return value ? Json(*value) : Json(nullptr);
  }
  if (name == "prompt_optim_mode") return Json(prompt_optim_mode());
  return std::nullopt;
}

std::shared_ptr<Settings> get_config() {
  Live& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (!l.settings) l.settings = Settings::from_environment();
  return l.settings;
}

void configure(const ConfigureOptions& options) {
  // Goes through get_config, so a configure call made before any read first builds the settings
  // from the environment and then overrides only the fields given.
  const std::shared_ptr<Settings> settings = get_config();
  if (options.prompt_dialect_enabled) {
    settings->set_prompt_dialect_enabled(*options.prompt_dialect_enabled);
  }
  if (options.prompt_optim_mode) settings->set_prompt_optim_mode(*options.prompt_optim_mode);
}

void reset_config() {
  Live& l = live();
  // Declared before the lock, so the old object, when this is its last reference, is released
  // after unlocking.
  std::shared_ptr<Settings> dropped;
  std::lock_guard<std::mutex> lock(l.mutex);
  dropped = std::move(l.settings);
}

}  // namespace halvorn
