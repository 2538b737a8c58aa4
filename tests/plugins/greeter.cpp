// Test plug-in: callables with positional and named arguments, object handles whose code lives
// here, and a member reached late-bound through the module.
//   greet(name, greeting="Hello")  "<greeting>, <name>!"
//   shout(...)                     greet through the module, upper-cased
//   echo(...)                      {"positional": [...], "named": {...}}
//   make_widget(name, on_destroy=None)  a Widget; on_destroy(name) is called when it dies
//   load_network()                 [a Widget named "starter", {"client": "acme"}]
//   copy_id                        an integer that differs between loaded copies
#include <veltrix_tester/plugin.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "widget.h"

namespace vm = veltrix_tester::modules;

namespace {

// Only its address is used. Each loaded copy has its own copy_marker, so copy_id, the address as
// an integer, differs between copies.
int copy_marker = 0;

class PluginWidget : public veltrix_test::Widget {
 public:
  PluginWidget(std::string name, vm::Value on_destroy)
      : name_(std::move(name)), on_destroy_(std::move(on_destroy)) {}
  // on_destroy is called with the widget's name only if it is callable; an absent or non-callable
  // value is ignored.
  ~PluginWidget() override {
    if (on_destroy_.is_callable()) on_destroy_(vm::List{name_});
  }
  std::string describe() const override { return "widget " + name_; }

 private:
  std::string name_;
  vm::Value on_destroy_;
};

vm::Value make_widget(const std::string& name, vm::Value on_destroy) {
  // Returned through the base Widget type, so callers see only the interface from widget.h.
  std::shared_ptr<veltrix_test::Widget> widget =
      std::make_shared<PluginWidget>(name, std::move(on_destroy));
  return vm::Value::object(widget);
}

}  // namespace

VELTRIX_TESTER_MODULE(module) {
  module.set("copy_id", static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&copy_marker)));

  module.set("greet", vm::Value::function(
                          [](const vm::Arguments& arguments) -> vm::Value {
                            // A missing name is a TypeError. Positional arguments beyond the
                            // second are ignored.
                            if (arguments.positional.empty()) {
                              throw veltrix_tester::TypeError("greet() needs a name");
                            }
                            std::string greeting = "Hello";
                            if (arguments.positional.size() > 1) {
                              greeting = arguments.positional[1].as_text();
                            }
                            // A named greeting is checked last, so it wins over a positional one:
                            // greet("Ana", "Hi", greeting="Oi") returns "Oi, Ana!".
                            if (const vm::Value* named = arguments.named.find("greeting")) {
                              greeting = named->as_text();
                            }
                            return greeting + ", " + arguments.positional[0].as_text() + "!";
                          },
                          "greet"));

  // shout captures a late-bound reference to the module's greet entry rather than the greet lambda
  // itself, and forwards its full arguments unchanged.
  const vm::Value greet = module.late_bound("greet");
  module.set("shout", vm::Value::function([greet](const vm::Arguments& arguments) -> vm::Value {
               std::string text = greet.call(arguments).as_text();
               // The cast to unsigned char keeps toupper defined for bytes above 127.
               for (char& c : text)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               return text;
             }));

  module.set("echo", vm::Value::function([](const vm::Arguments& arguments) -> vm::Value {
               return vm::Map{{"positional", arguments.positional}, {"named", arguments.named}};
             }));

  module.set("make_widget", vm::Value::function([](const vm::Arguments& arguments) -> vm::Value {
               // The name must be the first positional argument (at throws otherwise). on_destroy
               // is read only as a named argument and defaults to an empty value.
               return make_widget(arguments.positional.at(0).as_text(),
                                  arguments.named.find("on_destroy") != nullptr
                                      ? *arguments.named.find("on_destroy")
                                      : vm::Value());
             }));

  module.set("load_network", vm::Value::function([](const vm::Arguments&) -> vm::Value {
               // The starter widget gets no destroy callback; the map stands beside it as the
               // second element.
               return vm::List{make_widget("starter", vm::Value()), vm::Map{{"client", "acme"}}};
             }));
}
