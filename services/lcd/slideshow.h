// The informative slideshow (page 5): the enabled slides of the slide table
// in turn, each for its time: aggregate traffic and packets from the
// interfaces' rate reports, resources, system, health and date and time
// from the system service [24, ...].
#pragma once

#include <stdint.h>

#include "services/lcd/info_table.h"
#include "services/lcd/rate_format.h"
#include "services/lcd/screen_object.h"

namespace lcd {

class InterfaceEntry;
class InterfaceInfo;
class Slide;
class SlideTable;

class Slideshow : public ButtonScreen {
 public:
  Slideshow(SlideTable* slides, InterfaceInfo* interfaces);
  ~Slideshow() override;

  void build() override;
  void init() override;
  void leave() override;

  // One interface's rate report.
  void rateReport(const zl::message& report);
  // The system service's replies.
  void identityReply(const zl::message& reply);
  void resourcesReply(const zl::message& reply);
  void healthReply(const zl::message& reply);
  void clockReply(const zl::message& reply);

  // For tests: the slide shown, whether "Loading..." is up, a slide's table.
  uint32_t currentSlide() const { return current_; }
  bool loading() const { return loading_; }
  const InfoTable* table(uint32_t slide) const { return slide >= 1 && slide <= 6 ? tables_[slide - 1] : nullptr; }
  const AggregateRates& rates() const { return rates_; }
  void advance();
  void paint();

 private:
  Slide* slide(uint32_t id) const;
  uint32_t nextEnabled() const;
  void endLoading();
  void requestTick();
  void redrawTick();
  void request(uint32_t table, void (Slideshow::*done)(const zl::message&), unsigned& post);
  void stopAll();
  unsigned interfaceCount() const;

  SlideTable* slides_;
  InterfaceInfo* ifaces_;
  InfoTable* tables_[6] = {};
  AggregateRates rates_;
  string identity_;
  uint32_t current_ = 0;
  bool loading_ = false;
  bool advanceArmed_ = false;
  bool listening_ = false;
  unsigned listener_ = 0;
  unsigned advanceTimer_ = 0;
  unsigned redrawTimer_ = 0;
  unsigned requestTimer_ = 0;
  unsigned posts_[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
};

}  // namespace lcd
