// The entry module of veltrix-tester.
#include <cstdio>

int main() {
  std::printf("veltrix-tester %s\n", VELTRIX_TESTER_VERSION);
  return 0;
}
