// The interface of the objects that the greeter test plug-in makes; tests use them through it.
#ifndef VELTRIX_TESTER_TESTS_PLUGINS_WIDGET_H_
#define VELTRIX_TESTER_TESTS_PLUGINS_WIDGET_H_

#include <string>

namespace veltrix_test {

class Widget {
 public:
  virtual ~Widget() = default;
  virtual std::string describe() const = 0;
};

}  // namespace veltrix_test

#endif  // VELTRIX_TESTER_TESTS_PLUGINS_WIDGET_H_
