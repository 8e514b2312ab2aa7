#include "daemon_main.h"

int main() {
  return quelvarin::helper::daemon_main();
}
