#include <cstdio>

#include "paths.hpp"

int main(int, char**) {
  std::printf("data directory: %s\n", paths::velk_base_dir().c_str());
  return 0;
}
