// The header for plug-in authors: write a module that veltrix-tester loads by dotted name.
//
// A plug-in is a shared object built against the installed headers with
// `veltrix_tester_add_plugin(<dotted.module.name> <sources>...)` from the CMake package
// `veltrix_tester`. One source file of it fills the module with its members:
//
//   #include <veltrix_tester/plugin.h>
//
//   namespace vm = veltrix_tester::modules;
//
//   VELTRIX_TESTER_MODULE(module) {
//     module.set("greeting", "hello");
//     module.set("load_network", vm::Value::function([](const vm::Arguments&) -> vm::Value {
//       auto agent = std::make_shared<agents::Agent>(...);
//       return vm::List{vm::Value::object(agent), vm::Value()};  // (starting agent, context)
//     }));
//   }
//
// The registration runs each time the module is loaded afresh (first load, and the first load
// after a purge), on a fresh copy of the plug-in's static variables. It may throw: the load then
// fails with a LoadError that carries the exception.
//
// Rules for plug-in code:
// - Reach a member that others may replace through the module (`module.get(name)` at call time,
//   or `module.late_bound(name)`), never by calling the C++ function directly.
// - Objects, closures and callables may outlive a purge of their module; they keep working (the
//   code is never unloaded), but keep state in them or in the module, not in globals shared with
//   a later copy.
// - Use the system's runtime through its headers; never link a second copy of it.
#ifndef VELTRIX_TESTER_PLUGIN_H_
#define VELTRIX_TESTER_PLUGIN_H_

#include <string_view>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/modules_value.h"

static_assert(std::string_view(::veltrix_tester::modules::kRegisterSymbol) ==
                  "veltrix_tester_register_module",
              "VELTRIX_TESTER_MODULE must define the symbol the loader looks up");

// Defines the plug-in's registration function; the block that follows is its body and receives
// the fresh module as `module_parameter` (a `veltrix_tester::modules::Module&`). Use it once per
// plug-in.
#define VELTRIX_TESTER_MODULE(module_parameter)                                                \
  static void veltrix_tester_fill_module(::veltrix_tester::modules::Module& module_parameter); \
  extern "C" __attribute__((visibility("default"))) void veltrix_tester_register_module(       \
      ::veltrix_tester::modules::Module& module) {                                             \
    veltrix_tester_fill_module(module);                                                        \
  }                                                                                            \
  static void veltrix_tester_fill_module(::veltrix_tester::modules::Module& module_parameter)

#endif  // VELTRIX_TESTER_PLUGIN_H_
