#include <cstdio>

int main() {
  std::fprintf(stderr, "[helper] the daemon is not available in this build yet\n");
  return 1;
}
