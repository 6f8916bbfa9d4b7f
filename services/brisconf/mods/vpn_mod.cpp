/*
 * Presents an L2TP/IPsec VPN, whose parts are spread over several tables, as a single on/off
 * switch with a password. read() looks up each part, remembers its id and reports the VPN as on
 * only if the required parts are all in place. apply() uses those ids to update what exists and
 * create what is missing, so it depends on a preceding read(). The order of its writes matters:
 * the pool comes before the profile that names it, and each accept rule is placed relative to the
 * one before.
 */
#include "services/brisconf/mods/vpn_mod.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>

#include "platform/kstub/device.h"
#include "platform/kstub/flashsim.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/brisconf/deployment.h"
#include "services/brisconf/setup_mode.h"

namespace brisconf {

namespace {
const zl::bool_id R_ON(40), R_OBJECT(45);
const zl::string_id R_ADDRESS(41), R_USER(42), R_PASSWORD(43);
const zl::string_id SECRET_NAME(1), SECRET_PASSWORD(2), POOL_NAME(10), CHAIN(39);
const zl::u32_id OBJ_KIND(4361), ACTION(40), PROTO(11), P_24(24), P_POOL(9), L_PROFILE(204), L_208(208);
const zl::bool_id P_107(107), P_110(110), L_ON(200), F418(418), F404(404), F440(440);
const zl::be32_id P_LOCAL(7), M_FROM(50), M_TO(51);
const zl::string_id L_SECRET(209);
const zl::be32_array_id POOL_RANGES(11);
const zl::u32_array_id PORTS(99);
const uint32_t kPorts[3] = {1701, 500, 4500};
const char* const kComments[3] = {"allow l2tp", "allow IKE", "allow IPsec NAT"};

// Builds 192.168.89.d in network byte order, so ip(2) is stored as the bytes 192, 168, 89, 2.
uint32_t ip(uint8_t d) { return htonl((192u << 24) | (168u << 16) | (89u << 8) | d); }
}  // namespace

// Returns the serial in lower case, or an empty string if the device cannot be opened or queried;
// read() then shows the WAN address instead.
string flashSerial() {
  kstub::Device dev;
  if (dev.open("/dev/flash", O_RDWR) != 0) return string();
  char buf[16] = {};
  if (dev.ioctl(kstub::FLASH_SERIAL, buf, sizeof buf) < 0) return string();
  // The serial may fill all 16 bytes with no terminator, so the length is bounded by the buffer.
  size_t n = 0;
  while (n < sizeof buf && buf[n]) ++n;
  string s;
  // The cast matters because tolower() is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (size_t i = 0; i < n; ++i) s += char(tolower(static_cast<unsigned char>(buf[i])));
  return s;
}

VpnMod::VpnMod(SetupMode* owner, WanAddressMod* wan, FirewallMod* firewall, ObjHolder* l2tp, ObjMap* secrets,
               ObjMap* pools, ObjMap* profiles, ObjHolder* s123, ObjMap* nat, ObjMap* s153)
    : Mod(owner, wan, firewall), wan_(wan), firewall_(firewall), l2tp_(l2tp), secrets_(secrets), pools_(pools),
      profiles_(profiles), nat_(nat), s153_(s153) {
  watch(l2tp);
  watch(secrets);
  watch(pools);
  watch(profiles);
  watch(s123);
  watch(nat);
  watch(s153);
}

void VpnMod::addSecrets(vector<uint32_t>& tagged) const { tagged.push_back(R_PASSWORD.tagged()); }

bool VpnMod::validate(const zl::message& req, zl::message& error) {
  // Fields absent from the request are taken from the current record, so switching on with a
  // stored password passes if that password is long enough. With the VPN off, the password is not
  // checked.
  bool on = req.get(R_ON, owner()->record().get(R_ON, false));
  if (!on) return true;
  string password = req.has(R_PASSWORD) ? req.get(R_PASSWORD, string()) : owner()->record().get(R_PASSWORD, string());
  if (password.size() >= MIN_PASSWORD) return true;
  error = zl::errorMsg(ERR_INVALID, "VPN password must have at least 8 characters");
  return false;
}

void VpnMod::read(zl::message& record) {
  firewallOn_ = firewall_->on();
  // Ids from an earlier read are dropped first; otherwise apply() could write to an object that
  // has since been removed.
  secret_ = pool_ = masq_ = object_ = BridgeMod::NONE;
  for (uint32_t& a : accept_) a = BridgeMod::NONE;
  // vpnOn starts true and each missing or disabled part below clears it; nothing sets it back,
  // apart from the secret's own state, which is read before the other parts are tested.
  bool vpnOn = true, objectOn = true;

  object_ = BridgeMod::NONE;
  for (const auto& e : s153_->objects())
    if (e.second.get(OBJ_KIND, 0u) == 1) {
      object_ = e.first;
      objectOn = !e.second.get(STD_DISABLED, false);
      break;
    }
  if (object_ == BridgeMod::NONE) objectOn = false;

  for (const auto& e : secrets_->objects())
    if (e.second.get(SECRET_NAME, string()) == "vpn") {
      secret_ = e.first;
      vpnOn = !e.second.get(STD_DISABLED, false);
      record.set(R_PASSWORD, e.second.get(SECRET_PASSWORD, string()));
      break;
    }
  if (secret_ == BridgeMod::NONE) vpnOn = false;

  const zl::message* profile = profiles_->find(PROFILE);
  // A pool is taken from the profile only if both flags are set and P_24 is not zero, and it must
  // still exist in the pool table.
  if (profile && profile->get(P_107, false) && profile->get(P_110, false) && profile->get(P_24, 0u) != 0) {
    pool_ = profile->get(P_POOL, BridgeMod::NONE);
    if (!pools_->find(pool_)) {
      pool_ = BridgeMod::NONE;
      vpnOn = false;
    }
  } else {
    vpnOn = false;
  }
  // Falls back to a pool named "vpn" so that apply() reuses it instead of adding a second one.
  // This does not turn vpnOn back on.
  if (pool_ == BridgeMod::NONE)
    for (const auto& e : pools_->objects())
      if (e.second.get(POOL_NAME, string()) == "vpn") {
        pool_ = e.first;
        break;
      }

  const zl::message& l2tp = l2tp_->object();
  if (!(l2tp.get(L_ON, false) && l2tp.get(L_PROFILE, 0u) == PROFILE)) vpnOn = false;

  for (const auto& e : nat_->objects()) {
    const zl::message& r = e.second;
    if (r.get(CHAIN, string()) == "srcnat" && r.get(ACTION, 0u) == 21 && r.get(F418, false) &&
        r.get(M_FROM, 0u) == ip(0) && r.get(M_TO, 0u) == ip(255)) {
      masq_ = e.first;
      if (r.get(STD_DISABLED, false)) vpnOn = false;
      break;
    }
  }
  if (masq_ == BridgeMod::NONE) vpnOn = false;

  unsigned enabled = 0;
  for (const auto& e : firewall_->filter()->objects()) {
    const zl::message& r = e.second;
    const vector<uint32_t>* ports = r.find(PORTS);
    // The default of 1 keeps a rule without an action from passing as action 0. Protocol 17 is
    // UDP.
    if (r.get(CHAIN, string()) != "input" || r.get(ACTION, 1u) != 0 || !r.get(F404, false) || !r.get(F440, false) ||
        !ports || ports->empty() || r.get(PROTO, 0u) != 17)
      continue;
    // Only the first port of a rule is compared: [500, 4500] counts as the rule for 500.
    for (unsigned i = 0; i < 3; ++i)
      if ((*ports)[0] == kPorts[i]) {
        accept_[i] = e.first;
        if (!r.get(STD_DISABLED, false)) ++enabled;
      }
  }
  // One enabled accept rule is enough here, and none is required while the firewall is off.
  if (firewallOn_ && enabled == 0) vpnOn = false;

  string serial = flashSerial();
  if (!serial.empty()) {
    record.set(R_ADDRESS, serial + kVpnDomainSuffix);
  } else {
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr a;
    a.s_addr = wan_->address();
    inet_ntop(AF_INET, &a, text, sizeof text);
    record.set(R_ADDRESS, text);
  }
  record.set(R_ON, vpnOn);
  record.set(R_OBJECT, objectOn);
  record.set(R_USER, "vpn");
}

bool VpnMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  bool on = next.get(R_ON, false), objectOn = next.get(R_OBJECT, false);
  string password = next.get(R_PASSWORD, string());
  // With both switches unchanged, a write is still needed if the VPN is on and either the password
  // differs or the firewall was switched since read(), as the accept rules depend on it.
  if (on == record.get(R_ON, false) && objectOn == record.get(R_OBJECT, false)) {
    if (!on) return false;
    if (password == record.get(R_PASSWORD, string()) && firewall_->on() == firewallOn_) return false;
  }
  if (objectOn) {
    zl::message o;
    o.set(OBJ_KIND, 1u);
    o.set(STD_DISABLED, false);
    writeQueued(*s153_, who, object_, o);
  }
  if (on) {
    zl::message s;
    s.set(SECRET_NAME, "vpn");
    s.set(SECRET_PASSWORD, password);
    s.set(STD_DISABLED, false);
    writeQueued(*secrets_, who, secret_, s);
    if (!pools_->find(pool_)) {
      // An existing pool is left as it is; a new one ends at .254, below
      // the broadcast address of 192.168.89.0/24.
      zl::message p;
      p.set(POOL_NAME, "vpn");
      p.set(POOL_RANGES, vector<uint32_t>{ip(2), ip(254)});
      // The id of the new pool is needed at once, because the profile below refers to it.
      uint32_t got = writeQueued(*pools_, who, BridgeMod::NONE, p);
      if (got != BridgeMod::NONE) pool_ = got;
    }
    zl::message prof;
    prof.set(P_24, 1u);
    prof.set(P_107, true);
    prof.set(P_LOCAL, ip(1));
    prof.set(P_110, true);
    prof.set(P_POOL, pool_);
    writeQueued(*profiles_, who, PROFILE, prof);
  }
  zl::message l;
  l.set(L_ON, on);
  if (on) {
    l.set(L_PROFILE, uint32_t(PROFILE));
    l.set(L_208, 1u);
    l.set(L_SECRET, password);
  }
  l2tp_->postSet(who, l, this);
  zl::message m;
  m.set(CHAIN, "srcnat");
  m.set(ACTION, 21u);
  m.set(F418, true);
  m.set(M_FROM, ip(0));
  m.set(M_TO, ip(255));
  m.set(STD_DISABLED, false);
  m.set(STD_COMMENT, "masq. vpn traffic");
  writeQueued(*nat_, who, masq_, m);
  if (firewall_->on()) {
    // New rules have to stand ahead of the drop rule, since the first matching rule decides and a
    // rule behind it would not be reached.
    uint32_t before = firewall_->dropRule();
    for (unsigned i = 0; i < 3; ++i) {
      if (accept_[i] == BridgeMod::NONE) {
        zl::message r;
        r.set(CHAIN, "input");
        r.set(ACTION, 0u);
        r.set(F404, true);
        r.set(PROTO, 17u);
        r.set(F440, true);
        r.set(PORTS, vector<uint32_t>{kPorts[i]});
        r.set(STD_NEXTID, before);
        r.set(STD_COMMENT, kComments[i]);
        r.set(STD_DISABLED, false);
        uint32_t got = writeQueued(*firewall_->filter(), who, BridgeMod::NONE, r);
        if (got != BridgeMod::NONE) accept_[i] = got;
      }
      // The next rule goes in front of this one. With drop rule 9 and new ids 10, 11 and 12, the
      // final order is 12 (4500), 11 (500), 10 (1701), 9.
      before = accept_[i];
    }
  }
  return true;
}

}  // namespace brisconf
