/*
 * Shows and writes the first radio's channel fields, and carries out the page's connect and
 * disconnect commands. read() keeps the radio's band value and profile id, which apply() and
 * connect() then use. A record set is queued and its result arrives through a later read, while a
 * command waits for the owner and answers the request itself. connect() changes two objects, the
 * profile and then the radio, and undoes the first when the second is refused.
 */
#include "services/brisconf/mods/wireless/station_mod.h"

#include <stdio.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/mods/wireless/security_key.h"
#include "services/brisconf/setup_mode.h"
#include "services/brisconf/wifi_key.h"

namespace brisconf {

namespace {
// Record fields and the radio fields they show.
const zl::u32_id BANDS(502), R_500(500), R_501(501), R_504(504), R_505(505), R_506(506);
const zl::u32_id RADIO_2221(2221), RADIO_2075(2075), RADIO_2074(2074), RADIO_2222(2222), RADIO_2329(2329);
const zl::u32_id RADIO_2274(2274), RADIO_MODE(2002), RADIO_PROFILE(2225);
const zl::bool_id RADIO_2328(2328), RADIO_2030(2030);
const zl::string_id RADIO_NAME(2003);
// Command fields.
const zl::string_id C_NAME(300), C_KEY(301);
const zl::bool_id C_KEYED(302), C_WDS(303), C_BRIDGE(304), C_OWN_PEER(305);
// Security-profile fields ([88,14]).
const zl::string_id P_NAME(2), P_KEY(4), P_KEY2(21);
const zl::u32_id P_MODE(3), P_AUTH(20), P_CIPHERS(6), P_CIPHERS2(5);

// Radio modes written by a connect.
const uint32_t MODE_BRIDGE = 10, MODE_WDS_OWN_PEER = 6, MODE_STATION = 8;

// Removing the target when the source is absent keeps a value of an earlier read from staying in
// the record.
void copyIfPresent(const zl::message* from, zl::u32_id src, zl::message& to, zl::u32_id dst) {
  if (const uint32_t* v = from->find(src))
    to.set(dst, *v);
  else
    to.remove(dst);
}
}  // namespace

StationMod::StationMod(SetupMode* owner, PortsMod* ports, ObjMap* profiles)
    : Mod(owner, ports), ports_(ports), profiles_(profiles) {
  watch(ports->ifaces());
  watch(profiles);
}

// An id is returned only when the mirror holds the radio, which is why read() can use the result
// of find() without a null check.
uint32_t StationMod::firstRadio() const {
  const vector<uint32_t>& radios = ports_->ports();
  if (radios.empty() || !ports_->ifaces()->find(radios[0])) return NONE;
  return radios[0];
}

void StationMod::read(zl::message& record) {
  // Both are reset before the early return, so a radio that has gone does not leave its band and
  // profile behind.
  band_ = 0;
  profile_ = NONE;
  uint32_t id = firstRadio();
  if (id == NONE) return;
  const zl::message* r = ports_->ifaces()->find(id);
  record.set(BANDS, radioBands(*r));
  copyIfPresent(r, RADIO_2074, record, R_504);
  copyIfPresent(r, RADIO_2221, record, R_500);
  copyIfPresent(r, RADIO_2075, record, R_501);
  copyIfPresent(r, RADIO_2222, record, R_505);
  copyIfPresent(r, RADIO_2329, record, R_506);
  band_ = r->get(RADIO_2074, 0u);
  profile_ = r->get(RADIO_PROFILE, uint32_t(NONE));
}

bool StationMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  uint32_t id = firstRadio();
  if (!next.has(BANDS) || id == NONE) return false;
  // A set without 504 keeps the band last read, so it counts as unchanged.
  uint32_t band = next.get(R_504, band_);
  bool same = band == band_;
  // A field matches when both records lack it or both hold the same value; present on one side
  // only is a difference. Field 506 is not compared or written, so changing it alone has no effect
  // here.
  for (zl::u32_id f : {R_500, R_501, R_505}) {
    const uint32_t* a = next.find(f);
    const uint32_t* b = record.find(f);
    same = same && (a ? b && *a == *b : !b);
  }
  if (same) return false;
  zl::message w;
  w.set(RADIO_2274, 5u);
  w.set(RADIO_2074, band);
  if (const uint32_t* v = next.find(R_500)) w.set(RADIO_2221, *v);
  if (const uint32_t* v = next.find(R_505)) w.set(RADIO_2222, *v);
  if (const uint32_t* v = next.find(R_501)) w.set(RADIO_2075, *v);
  w.set(RADIO_2328, true);
  writeQueued(*ports_->ifaces(), who, id, w);
  // The owner's notice brings the new values into the record.
  return false;
}

// True means the command was taken, not that it succeeded: connect() and disconnect() send their
// own reply, also on failure.
bool StationMod::handleCommand(const zl::message& request, unsigned cmd) {
  if (cmd != CMD_CONNECT && cmd != CMD_DISCONNECT) return false;
  // A command may come before any get: the mirrors must be there.
  owner()->host()->ensureLoaded();
  if (cmd == CMD_CONNECT)
    connect(request);
  else
    disconnect(request);
  return true;
}

// Name, key and radio are checked before the first write, so these refusals leave nothing to undo.
// Every path sends exactly one reply.
void StationMod::connect(const zl::message& request) {
  string name = request.get(C_NAME, string());
  bool keyed = request.get(C_KEYED, false);
  string key = request.get(C_KEY, string());
  if (!validNetworkName(name)) {
    owner()->replyMessage(request, zl::errorMsg(ERR_INVALID, "network name must be 1-32 characters"));
    return;
  }
  // The key is checked only for a keyed network; whatever came in 301 is ignored otherwise.
  if (keyed && !wifiKeyValid(key)) {
    owner()->replyMessage(request, zl::errorMsg(ERR_INVALID, BAD_WIFI_KEY));
    return;
  }
  uint32_t radio = firstRadio();
  if (radio == NONE) {
    owner()->replyMessage(request, zl::failedMsg("no radio to connect with"));
    return;
  }
  RequestIdentity who = RequestIdentity::from(request);
  bool wds = request.get(C_WDS, false), bridge = request.get(C_BRIDGE, false);
  bool ownPeer = request.get(C_OWN_PEER, false);
  printf("CONNECT ssid=%s, wds=%d, omx=%d, bridge=%d\n", name.c_str(), wds ? 1 : 0, ownPeer ? 1 : 0,
         bridge ? 1 : 0);
  // Without the flush the line could wait in the buffer when stdout is not a terminal.
  fflush(stdout);

  zl::message p;
  if (keyed) {
    p.set(P_MODE, 3u);
    p.set(P_AUTH, 3u);
    // 24 is cipher bits 8 and 16 together, wider than the 8 that the key-only and switched
    // security modules write.
    p.set(P_CIPHERS, 24u);
    p.set(P_CIPHERS2, 24u);
    p.set(P_KEY, key);
    p.set(P_KEY2, key);
  } else {
    p.set(P_MODE, 0u);
  }
  const zl::message* held = profile_ == NONE ? nullptr : profiles_->find(profile_);
  // Copied before the write, because setObject() may change the mirrored object that held points
  // to. After this, held only tells whether a profile existed.
  zl::message before = held ? *held : zl::message();
  uint32_t profile = profile_;
  if (!held) {
    // A radio without a profile gets one, so the key is not lost.
    p.set(P_NAME, "profile");
    profile = NONE;
  }
  uint32_t got = profiles_->setObject(who, profile, p, this, true);
  if (got == NONE) {
    owner()->replyMessage(request, zl::failedMsg(profiles_->lastError()));
    return;
  }

  zl::message r;
  r.set(STD_DISABLED, false);
  r.set(RADIO_NAME, name);
  // Bridge wins over the other two flags. WDS gives mode 6 only together with 305: bridge with WDS
  // gives 10, WDS alone gives 8.
  r.set(RADIO_MODE, bridge ? MODE_BRIDGE : (wds && ownPeer) ? MODE_WDS_OWN_PEER : MODE_STATION);
  r.set(RADIO_2030, true);
  // A held profile is already named by the radio, so only a new one has to be linked.
  if (!held) r.set(RADIO_PROFILE, got);
  // Every listener of the interface mirror hears of it, this module too.
  if (ports_->ifaces()->setObject(who, radio, r, nullptr, true) == NONE) {
    string refusal = ports_->ifaces()->lastError();
    // The radio kept its settings: so does its profile.
    if (held) {
      // Only fields this connect may have written are put back, and only those the profile had
      // before. The result is not checked, since the reply is the radio's refusal either way.
      zl::message undo;
      for (zl::u32_id f : {P_MODE, P_AUTH, P_CIPHERS, P_CIPHERS2})
        if (const uint32_t* v = before.find(f)) undo.set(f, *v);
      for (zl::string_id f : {P_KEY, P_KEY2})
        if (const string* v = before.find(f)) undo.set(f, *v);
      profiles_->setObject(who, profile, undo, this, true);
    } else {
      // The radio write that would have linked the new profile was refused, so it is removed
      // instead of being left without a user.
      profiles_->removeObject(who, got, this);
    }
    owner()->replyMessage(request, zl::failedMsg(refusal));
    return;
  }
  owner()->replyMessage(request, zl::message());
}

// Only the disabled flag is written. Network name, mode and profile stay on the radio, and a later
// connect clears the flag and reuses the profile.
void StationMod::disconnect(const zl::message& request) {
  uint32_t radio = firstRadio();
  if (radio == NONE) {
    owner()->replyMessage(request, zl::failedMsg("no radio to disconnect"));
    return;
  }
  zl::message r;
  r.set(STD_DISABLED, true);
  if (ports_->ifaces()->setObject(RequestIdentity::from(request), radio, r, nullptr, true) == NONE) {
    owner()->replyMessage(request, zl::failedMsg(ports_->ifaces()->lastError()));
    return;
  }
  owner()->replyMessage(request, zl::message());
}

}  // namespace brisconf
