// lcd: the front panel's display, touch screen and pages.
#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/lcd/controller.h"
#include "services/lcd/interface_info.h"
#include "services/lcd/pages.h"
#include "services/lcd/slide_table.h"

namespace {

lcd::Controller* gController = nullptr;

// The loop: the bus shutdown puts the logo on the display.
class LcdLooper : public zl::Looper {
 public:
  LcdLooper() : zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  void cmdShutdown() override {
    if (gController) gController->shutdown();
    zl::Looper::cmdShutdown();
  }
};

}  // namespace

int main() {
  if (insmod("misc/ts.ko", "") == -1) cout << "Cannot load ts driver: " << endl;
  if (insmod("misc/lcd.ko", "") == -1) cout << "Cannot load lcd driver: " << endl;
  LcdLooper* loop = new LcdLooper;
  lcd::InterfaceInfo* interfaces = new lcd::InterfaceInfo;
  interfaces->set_policy(1, 0x80);
  interfaces->set_policy(2, 0x80);
  lcd::Controller* controller = new lcd::Controller(interfaces);
  lcd::SlideTable* slides = new lcd::SlideTable;
  loop->addHandler(2, slides);
  controller->setSlides(slides);
  controller->set_policy(1, 0x280);
  controller->set_policy(2, 0x80);
  controller->set_policy(3, 0x80);
  controller->set_policy(4, 0x80);
  lcd::Pages* pages = new lcd::Pages(interfaces, [controller]() { return controller->cfg()->disabled; });
  controller->setPageStore(pages);
  loop->addHandler(3, interfaces);
  cout << "InterfaceInfo: loading store: ";
  interfaces->init();
  cout << endl;
  loop->addHandler(1, controller);
  gController = controller;
  controller->start();
  // The panel is off: the types of the stored interfaces are learned now,
  // as the panel does not read the interfaces while it is off.
  if (controller->cfg()->disabled) interfaces->fetchMissingTypes();
  loop->addHandler(4, pages);
  pages->init();
  pages->start();
  loop->run();
  cout << "Exiting..." << endl;
  gController = nullptr;
  delete pages;
  delete slides;
  delete controller;
  delete interfaces;
  delete loop;
  return 0;
}
