// portman: the serial-port manager, bus service 52. Handler 1 is the port
// table (port_table.h); the root handler takes the hot-plug notices.
#include <stdio.h>

#include "platform/qfiber/looper.h"
#include "platform/qmsg/root.h"
#include "services/portman/port_table.h"

namespace {

class PortLooper : public fb::MultifiberLooper {
 public:
  explicit PortLooper(portman::PortMan* t) : table_(t) {}
  void cmdShutdown() override {
    table_->stop();
    fb::MultifiberLooper::cmdShutdown();
  }

 private:
  portman::PortMan* table_;
};

}  // namespace

int main() {
  fprintf(stderr, "init\n");
  portman::PortMan* table = new portman::PortMan();
  PortLooper* loop = new PortLooper(table);
  table->setStore("/zelu/store/port_lock");
  loop->addHandler(1, table);
  table->start();
  loop->run();
  fprintf(stderr, "exit\n");
  loop->removeHandler(1);
  delete table;
  delete loop;
  return 0;
}
