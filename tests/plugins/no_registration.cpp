// Test plug-in built without VELTRIX_TESTER_MODULE.
extern "C" __attribute__((visibility("default"))) int veltrix_test_not_a_registration() {
  return 1;
}
