/*
 * Prints one line to standard error and exits with status 1.
 */
#include <cstdio>

int main() {
  std::fputs("tarvo: not yet wired\n", stderr);
  return 1;
}
