/*
 * Closes, encrypts and signs an outgoing message in the one order that works: each step changes
 * bytes or lengths that the next one covers.
 */
#include "services/snmp/v3_seal.h"

#include <string.h>

#include "services/snmp/communities.h"
#include "services/snmp/usm.h"

bool sealV3Message(OutStream& out, unsigned level, const Community* user, uint32_t boots, uint32_t time,
                   const string& salt) {
  while (out.depth() > 1) out.exitSeq();  // up to the scoped PDU
  if (level == 2) {
    // The scoped PDU, padded to whole blocks, goes as one encrypted string.
    vector<unsigned char> plain(out.bytes.begin() + out.scopedOffset, out.bytes.end());
    unsigned block = user->privProto == usm::PRIV_DES ? 8 : 16;
    while (plain.size() % block) plain.push_back(0x05);
    vector<unsigned char> enc;
    if (!usm::crypt(true, user->privProto, user->privKey, boots, time, salt, plain, enc)) return false;
    // The ciphertext replaces the plain scoped PDU while the outer sequence is still open, so
    // closing that sequence afterwards accounts for the new size.
    out.truncate(out.scopedOffset);
    out.writeBytes(enc.data(), unsigned(enc.size()));
  }
  while (out.depth() > 0) out.exitSeq();
  // Signing comes last, over the final bytes with all sequences closed.
  if (level >= 1) {
    unsigned char mac[usm::kAuthParamsLen];
    if (!usm::sign(user->authKey, user->authProto, out.bytes, out.authOffset, mac)) return false;
    memcpy(out.bytes.data() + out.authOffset, mac, sizeof mac);
  }
  return true;
}
