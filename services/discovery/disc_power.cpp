// Power over Ethernet: the poll of an Ethernet interface's power state and
// the forwarding of a powered device's requests to the network service.
#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/discovery/disc.h"

namespace {

constexpr unsigned BUS_TIMEOUT_MS = 60000;
constexpr unsigned POWER_REQUEST_CMD = 1011;

// The most a powered device of the 802.3 class byte (class + 1) may ask
// for, in tenths of a watt.
uint16_t classMaximum(uint8_t classByte) {
  switch (classByte) {
    case 1: return 130;  // class 0: 12.95 W
    case 2: return 39;   // class 1: 3.84 W
    case 3: return 65;   // class 2: 6.49 W
    case 4: return 130;  // class 3: 12.95 W
    case 5: return 255;  // class 4: 25.5 W
    default: return 0;
  }
}

}  // namespace

void Discovery::poll(IfaceEntry& e) {
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{20, 0});
  req.set(SYS_CMD, uint32_t(CMD_GETOBJ));
  req.set(STD_ID, e.id);
  req.set(STD_FLAGS, 0x40002u);
  uint32_t ifId = e.id;
  e.poll.post(&bus_, req, BUS_TIMEOUT_MS, [this, ifId](const zl::message& reply) { onPollReply(ifId, reply); });
}

void Discovery::onPollReply(uint32_t ifId, const zl::message& reply) {
  IfaceEntry* e = entry(ifId);
  if (!e) return;
  LldpPowerState& p = e->power;
  if (zl::isError(reply)) {
    p.poeStatus = 0;
    p.givesPower = false;
  } else {
    p.poeStatus = reply.get(zl::u32_id(1129), 0u);
    p.givesPower = reply.get(zl::bool_id(1160), false);
    if (p.givesPower) {
      uint32_t cls = reply.get(zl::u32_id(1164), 0u) + 1;
      p.powerClass = uint8_t(cls > 5 ? 5 : cls);
      p.role = uint8_t(reply.get(zl::u32_id(1163), 0u) & 0xff);
    }
  }
  e->askedThisPoll = false;
  e->pollTimer.start(500);
}

void Discovery::powerRequest(IfaceEntry& e, uint16_t tenths) {
  if (e.powerRequest.pending()) return;
  uint16_t most = classMaximum(e.power.powerClass);
  if (tenths == 0 || tenths > most) {
    cout << prefix(e) << "POE power req " << tenths << "dW out of range (at most " << most << "dW), not forwarded"
         << endl;
    return;
  }
  if (e.askedThisPoll) return;
  e.askedThisPoll = true;
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{20, 0});
  req.set(SYS_CMD, uint32_t(POWER_REQUEST_CMD));
  req.set(STD_ID, e.id);
  req.set(zl::u32_id(1161), uint32_t(tenths));
  uint32_t ifId = e.id;
  e.powerRequest.post(&bus_, req, BUS_TIMEOUT_MS, [this, ifId, tenths](const zl::message& reply) {
    IfaceEntry* en = entry(ifId);
    if (!en) return;
    bool approved = !zl::isError(reply);
    cout << prefix(*en) << "POE power req " << tenths << "dW " << (approved ? "approved" : "denied") << endl;
    if (!approved) return;
    en->power.granted = tenths;
    startRandom(en->lldpTimer);
  });
}
