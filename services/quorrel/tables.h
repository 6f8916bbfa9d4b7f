// The service's table managers (process-wide, made by createTables of
// setup.h) and the small helpers every table callback uses: reading fields, config and
// state updates, status notes, releasing an item, blob forms.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/aomap.h"
#include "platform/qbox/cfgman.h"
#include "platform/qmsg/message.h"
#include "services/quorrel/fields.h"

namespace qt {

extern CfgMan* peerMan;
extern CfgMan* storeMan;
extern CfgMan* localMan;
extern CfgMan* remoteMan;
extern CfgMan* connMan;
extern AOmap* rules;

}  // namespace qt

// The process's run-time flag word; bit 0x2 turns on the consistency checks.
extern unsigned runtimeDFLAGS;

// Consistency check: with bit 0x2 of runtimeDFLAGS, a failed expectation
// prints one bold line on stderr (the source file's name and line, "ECF",
// the expression) and the service goes on.
void consistencyFailed(const char* file, unsigned line, const char* expr);
#define QCHECK(cond)                                              \
  do {                                                            \
    if (!(cond)) consistencyFailed(__FILE__, __LINE__, #cond);    \
  } while (0)

namespace qt {

// Schedules a config update of the item.
void configUpdate(CfgMan* m, unsigned itemId, const zl::message& fields);
void configUpdate(CfgMan* m, unsigned itemId, zl::message&& fields);
// A state update: direct when the item's callback is running, else scheduled.
void stateUpdate(CfgMan* m, CfgItem* item, const zl::message& fields);
// Drops state fields (tagged ids) the same way.
void dropState(CfgMan* m, CfgItem* item, const vector<uint32_t>& tagged);
// Config update dropping config fields (tagged ids).
void dropConfig(CfgMan* m, unsigned itemId, const vector<uint32_t>& tagged);
// STD_NOTES = [text], or dropped for an empty text.
void setNotes(CfgMan* m, CfgItem* item, const string& text);
// Detaches the item's object and marks the item removed (STD_REMOVED = 1).
void releaseItem(CfgMan* m, CfgItem* item);

// An id pair message {1 = peer's key, 2 = ours} from the 64 bytes of a
// session (ours first, then the peer's), and back (false when either key is
// not exactly 32 bytes; such a key reads as zero).
zl::message pairMessage(const unsigned char ids[64]);
void pairFromMessage(const zl::message& m, unsigned char ids[64]);
bool allZero(const unsigned char* p, unsigned n);

// Blob forms: 0x01 + text, 0x02 + flattened message.
vector<unsigned char> textBlob(const string& text);
// The text after a leading 0x01; false for another or no leading byte.
bool blobText(const vector<unsigned char>& blob, string& text);
vector<unsigned char> messageBlob(const zl::message& m);
bool blobMessage(const vector<unsigned char>& blob, zl::message& m);
// Keeps an item's parameters in both forms, from whichever its config holds:
// a blob becomes the message form in state (dropped when the blob does not
// decode), a message the blob form. Gives the parameters flattened, empty
// when there are none or the blob does not decode.
vector<unsigned char> syncParamForms(CfgMan* m, CfgItem* item, zl::raw_id blob, zl::message_id msg);

// Lower-case hex of n bytes.
string hex(const unsigned char* p, unsigned n);
string hex32(uint32_t v);  // 8 hex digits

}  // namespace qt
