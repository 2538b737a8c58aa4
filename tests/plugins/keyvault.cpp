// Test plug-in standing in for the key-vault provider `veltrix_keyvault`:
//   get_secret(name, default="")  the vault's value of `name`
// The "vault" is the environment: VELTRIX_TEST_VAULT_<name> holds the value; the value "<none>"
// answers none, "<raise>" throws RuntimeError("vault unavailable"); an unset variable answers
// the default.
#include <veltrix_tester/plugin.h>

#include <string>

#include "veltrix_tester/core/env.h"

namespace vm = veltrix_tester::modules;
namespace env = veltrix_tester::env;

VELTRIX_TESTER_MODULE(module) {
  module.set("get_secret", vm::Value::function(
                               [](const vm::Arguments& arguments) -> vm::Value {
                                 const std::string name = arguments.positional.at(0).as_text();
                                 const vm::Value* fallback = arguments.named.find("default");
                                 const auto value = env::get("VELTRIX_TEST_VAULT_" + name);
                                 if (!value) return fallback ? *fallback : vm::Value("");
                                 if (*value == "<none>") return vm::Value();
                                 if (*value == "<raise>") {
                                   throw veltrix_tester::RuntimeError("vault unavailable");
                                 }
                                 return vm::Value(*value);
                               },
                               "get_secret"));
}
