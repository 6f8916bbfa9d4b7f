// GuestMod and WifiGuestMod: the guest network, one virtual access-point
// interface per radio of the port provider, kept in the interface table
// [20,0]. Both are port providers themselves: ports() holds, per provider
// radio in the provider's order, the id of its guest interface (NONE when
// it has none), for the modules that act on the guest interfaces.
//
// Record: 630 (bool) the guest network is on (every radio has an enabled
// guest), 631 (string) its name (default: the first radio's name + "'s
// Guests", or "Guests"; a new name sent with the network on must have 1-32
// bytes without control characters). WifiGuestMod adds 632 (bool) the guest network has
// a key and 634 (string) the key, a secret: checked before any write (8-63
// printable characters or 64 hex digits), never stored with the mode's
// request.
//
// "wireless" guests (type 35): {0x10001 = 35, 2051 = radio, 2003 = name}, a
// type-35 interface with 2001 = 0 whose 2051 is a provider radio. "wifi"
// guests (type 68): {0x10001 = 68, 16385 = radio, 4100 = name, 8196 = key},
// a type-68 interface whose 16385 names a provider radio.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class GuestMod : public Mod {
 public:
  enum : uint32_t { NONE = 0xffffffffu };

  GuestMod(SetupMode* owner, PortsMod* provider);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  // The guest interface of each provider radio, NONE = none.
  const vector<uint32_t>& ports() const { return guests_; }
  PortsMod* provider() const { return provider_; }
  ObjMap* ifaces() const { return provider_->ifaces(); }

 protected:
  // The radio `o` is a guest of (the field naming it), NONE when `o` is no
  // guest interface of this package.
  virtual uint32_t guestRadio(const zl::message& o) const;
  // Fills ports() from the interface mirror; the first radio's guest, or
  // null, and whether every radio has an enabled guest.
  const zl::message* collect(bool* allEnabled);
  // The first radio's name field + "'s Guests", or "Guests".
  string defaultName(zl::string_id nameField) const;
  // Removes every guest interface (queued).
  void removeGuests(const RequestIdentity& who);

  PortsMod* provider_;
  vector<uint32_t> guests_;
};

class WifiGuestMod : public GuestMod {
 public:
  using GuestMod::GuestMod;

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void addSecrets(vector<uint32_t>& tagged) const override;

 protected:
  uint32_t guestRadio(const zl::message& o) const override;
};

// Two id lists hold the same ids in the same order.
bool sameIds(const vector<uint32_t>& a, const vector<uint32_t>& b);

}  // namespace brisconf
