#include <stdio.h>

int main() {
  printf("main() in\n");
  printf("main() out\n");
  return 0;
}
