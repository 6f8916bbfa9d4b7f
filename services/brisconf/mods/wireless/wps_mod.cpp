/*
 * Runs a push command over a list of radios one at a time, as a chain of posted messages. read()
 * rebuilds the list of eligible radios; handleCommand() takes a copy of the list from pushRadios()
 * and starts pushNext(), whose reply callback moves on to the next radio or ends the chain.
 * WifiWpsMod reuses the chain with another target, command and list.
 */
#include "services/brisconf/mods/wireless/wps_mod.h"

#include <stdio.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mods/wireless/radio.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

namespace {
const zl::bool_id ELIGIBLE(805);
const zl::u32_id RADIO_MODE(2002);
const unsigned WIRELESS = 88, WIFI = 138;
const uint32_t WIRELESS_PUSH = 4, WIFI_PUSH = 1;
}  // namespace

WpsMod::WpsMod(SetupMode* owner, PortsMod* ports, ObjMap* type61, ObjHolder* settings88)
    : WpsMod(owner, ports, vector<unsigned>{WIRELESS, 0}, WIRELESS_PUSH) {
  type61_ = type61;
  settings88_ = settings88;
  watch(ports->ifaces());
  // Whether a radio has a twin: both mirrors must be followed.
  watch(type61);
  if (settings88) watch(settings88);
}

// Leaves type61_ and settings88_ null. WpsMod::read() dereferences type61_, so a subclass built
// this way needs its own read(), as WifiWpsMod has.
WpsMod::WpsMod(SetupMode* owner, PortsMod* ports, vector<unsigned> target, uint32_t command)
    : Mod(owner, ports), ports_(ports), target_(target), command_(command) {}

bool WpsMod::apply(const RequestIdentity&, const zl::message&, const zl::message&) { return false; }

void WpsMod::read(zl::message& record) {
  eligible_.clear();
  const ObjMap* ifaces = ports_->ifaces();
  for (uint32_t id : ports_->ports()) {
    const zl::message* r = ifaces->find(id);
    // Missing fields count as enabled and as mode 0.
    if (!r || r->get(STD_DISABLED, false) || !radio::apGroup(r->get(RADIO_MODE, 0u))) continue;
    if (radio::twin(*type61_, settings88_, *r)) continue;
    eligible_.push_back(id);
  }
  record.set(ELIGIBLE, !eligible_.empty());
}

bool WpsMod::handleCommand(const zl::message& request, unsigned cmd) {
  // False lets SetupMode offer the command to its next module.
  if (cmd != CMD_PUSH) return false;
  // A command may come before any get: the mirrors must be there.
  owner()->host()->ensureLoaded();
  pushNext(request, pushRadios(), 0);
  return true;
}

void WpsMod::pushNext(const zl::message& request, vector<uint32_t> radios, size_t next) {
  SetupMode* mode = owner();
  // Also reached at once for an empty list, which therefore gets the same empty reply as a full
  // success.
  if (next >= radios.size()) {
    mode->replyMessage(request, zl::message());
    return;
  }
  printf("WPS PUSH\n");
  fflush(stdout);
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(target_.begin(), target_.end()));
  q.set(SYS_CMD, command_);
  q.set(STD_ID, radios[next]);
  // The reply arrives after this call has returned, so the callback holds its own copy of the
  // request.
  zl::message req = request;
  mode->postMessage(q, ObjMirror::TIMEOUT_MS, [this, req, radios, next](const zl::message& reply) {
    // With radios 1, 2, 3 and a refusal by 2, radio 3 is not asked and the push on 1 stands.
    if (zl::isError(reply)) {
      owner()->replyMessage(req, zl::errorMsg(zl::getErrno(reply), zl::getError(reply)));
      return;
    }
    pushNext(req, radios, next + 1);
  });
}

WifiWpsMod::WifiWpsMod(SetupMode* owner, PortsMod* ports)
    : WpsMod(owner, ports, vector<unsigned>{WIFI, 1}, WIFI_PUSH) {}

bool WifiWpsMod::apply(const RequestIdentity&, const zl::message&, const zl::message&) { return false; }
void WifiWpsMod::read(zl::message&) {}

}  // namespace brisconf
