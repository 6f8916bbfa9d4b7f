// The UPS service `ups`, bus service 54: [54,1] the UPS table, [54,2] the
// USB port list. With any argument it prints the report layout of the USB
// power devices instead and exits.
#include "platform/qmsg/looper.h"
#include "services/ups/dump.h"
#include "services/ups/ups_table.h"
#include "services/ups/usb_ports.h"

int main(int argc, char** argv) {
  if (argc > 1) return ups::dumpDevices();
  zl::Looper* loop = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  ups::UsbPorts* ports = new ups::UsbPorts;
  loop->addHandler(2, ports);
  ports->init();
  ups::UpsTable* table = new ups::UpsTable;
  loop->addHandler(1, table);
  table->init();
  loop->run();
  delete table;
  delete ports;
  delete loop;
  return 0;
}
