// User TLVs: a byte sequence of LLDP TLVs that an interface appends to every
// LLDPDU it sends.
#pragma once

#include <stdint.h>

#include "services/discovery/lldp_tlv.h"

// Appends the whole entries of p (n bytes) to b. The walk stops after an
// entry of type 0 (not sent: the LLDPDU's own End follows) and at an entry
// running past the end; a type-127 entry shorter than its OUI and subtype
// ends it too. Entries that do not fit the LLDPDU are left out.
void addUserTlvs(const uint8_t* p, unsigned n, LldpBuilder& b);

// True when p (n bytes) is a sequence of whole entries, each type-127 one
// with its OUI and subtype, ending at the end of the bytes or at a type-0
// entry, and the entries take at most room bytes.
bool userTlvsValid(const uint8_t* p, unsigned n, unsigned room);
