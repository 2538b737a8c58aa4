// Test plug-in: module state of every kind that a reload must reset.
//   bump()    adds one to every counter
//   counts()  [plain, external, inline, template static, function-local static, registrations]
#include <veltrix_tester/plugin.h>

namespace vm = veltrix_tester::modules;

namespace {
int plain_counter = 0;
}  // namespace

// External linkage, default visibility: a later copy must still get its own.
int veltrix_test_external_counter = 0;

// Without -fno-gnu-unique these three are STB_GNU_UNIQUE symbols.
inline int veltrix_test_inline_counter = 0;

template <typename T>
struct VeltrixTestHolder {
  static inline int count = 0;
};

inline int& veltrix_test_function_counter() {
  static int count = 0;
  return count;
}

inline int veltrix_test_registrations = 0;

VELTRIX_TESTER_MODULE(module) {
  ++veltrix_test_registrations;
  module.set("bump", vm::Value::function([](const vm::Arguments&) -> vm::Value {
               ++plain_counter;
               ++veltrix_test_external_counter;
               ++veltrix_test_inline_counter;
               ++VeltrixTestHolder<int>::count;
               ++veltrix_test_function_counter();
               return vm::Value();
             }));
  module.set("counts", vm::Value::function([](const vm::Arguments&) -> vm::Value {
               return vm::List{plain_counter,
                               veltrix_test_external_counter,
                               veltrix_test_inline_counter,
                               VeltrixTestHolder<int>::count,
                               veltrix_test_function_counter(),
                               veltrix_test_registrations};
             }));
}
