// The SNMP agent `snmp`: bus service 34.

#include "core/iostream.h"
#include "services/snmp/agent.h"
#include "services/snmp/host_objects.h"
#include "services/snmp/if_objects.h"
#include "services/snmp/ip_objects.h"
#include "services/snmp/lldp_objects.h"
#include "services/snmp/private_objects.h"
#include "services/snmp/service_objects.h"
#include "services/snmp/system_objects.h"
#include "services/snmp/ups_proxy_objects.h"

int main() {
  cerr << "loop = new SnmpLooper();" << endl;
  SnmpLooper* looper = new SnmpLooper;
  looper->start();
  // Order matters among these calls: when two nodes claim the same OID for the same operation, the
  // tree keeps the first and refuses the later one. Some groups, such as the LLDP one, already
  // exchange messages while registering.
  registerSystemObjects(*looper);
  registerHostObjects(*looper);
  registerInterfaceObjects(*looper);
  registerLldpObjects(*looper);
  registerIpObjects(*looper);
  registerBridgeObjects(*looper);
  registerDhcpObjects(*looper);
  registerPrivateObjects(*looper);
  registerServiceObjects(*looper);
  registerUpsObjects(*looper);
  registerProxyObjects(*looper);
  looper->announce();
  cout << "run" << endl;
  // Entered only after every group has registered.
  looper->run();
  delete looper;
  return 0;
}
