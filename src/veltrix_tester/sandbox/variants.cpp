#include "veltrix_tester/sandbox/variants.h"

namespace veltrix_tester::sandbox::variants {

void Transform::apply(const modules::Value&) { throw NotImplementedError(""); }
void Transform::revert() { throw NotImplementedError(""); }

}  // namespace veltrix_tester::sandbox::variants
