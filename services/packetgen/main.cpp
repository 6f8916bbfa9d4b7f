// packetgen: the traffic generator's bus service.
#include "core/iostream.h"
#include "services/packetgen/service.h"

int main() {
  pgen::GeneratorService svc;
  cout << "init" << endl;
  svc.setUp();
  svc.setupLeave(1000);
  cout << "run" << endl;
  svc.run();
  cout << "return" << endl;
  return 0;
}
