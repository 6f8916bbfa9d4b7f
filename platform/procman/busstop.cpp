#include "platform/procman/busstop.h"

namespace procman {

bool sendBusShutdown(unsigned service) {
  (void)service;
  return false;
}

}  // namespace procman
