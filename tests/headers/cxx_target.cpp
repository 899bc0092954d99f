// Built with CXX_STANDARD 17 and linked with jalt::cxx: the target brings
// the C++20 that jalt.hpp needs.
#include "jalt.hpp"

static_assert(__cplusplus >= 202002L, "jalt::cxx asks for C++20");

int main() {
  jalt::endpoint e("239.1.2.3", 7000);
  return e.to_string() == "239.1.2.3:7000" ? 0 : 1;
}
