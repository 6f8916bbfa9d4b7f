// Finishing an outgoing SNMPv3 message (a reply or a trap): the writer holds
// the message and its scoped PDU still open; this closes them, encrypts the
// scoped PDU for authPriv and signs the message for authNoPriv and authPriv.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "services/snmp/ber.h"

class Community;

// `level` 0, 1 or 2; `user` may be null at level 0. False when the user's
// keys cannot encrypt or sign.
bool sealV3Message(OutStream& out, unsigned level, const Community* user, uint32_t boots, uint32_t time,
                   const string& salt);
