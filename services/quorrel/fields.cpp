/*
 * Supplies the constant data for the service's tables: the path of each table and the field tags
 * listed for its config and its state. It has no logic; the other sources reach such names through
 * the qf namespace.
 */
#include "services/quorrel/fields.h"

namespace qf {

const char* const STORE_PATH = "/zelu/store/quorrel/store";
const char* const CONN_PATH = "/zelu/store/quorrel/conn";
const char* const PEER_PATH = "/zelu/store/quorrel/peer";
const char* const LOCAL_PATH = "/zelu/store/quorrel/local";
const char* const REMOTE_PATH = "/zelu/store/quorrel/remote";
const char* const RULE_PATH = "/zelu/store/quorrel-rule";

// The sizes are written out, so a tag too many fails to compile, but one too few silently leaves a
// 0 at the end.
const uint32_t CONN_CONFIG[8] = {0x08001109, 0x30001108, 0x30001107, 0x08001105,
                                 0xa0001103, 0x08001106, 0x28001102, 0x28001101};
// Four of these five tags are in CONN_CONFIG too, so such a field can be held on either side.
const uint32_t CONN_STATE[5] = {0xa0fe001c, 0x30001107, 0xa0001103, 0x28001102, 0x28001101};
const uint32_t PEER_CONFIG[4] = {0xa0001204, 0x30001203, 0x30001202, 0x28001201};
const uint32_t PEER_STATE[1] = {0x00001205};
const uint32_t STORE_CONFIG[2] = {0x20001002, 0x30001001};
const uint32_t STORE_STATE[2] = {0x20001002, 0x30001001};
const uint32_t LOCAL_CONFIG[11] = {0x00001309, 0x00001308, 0x20001307, 0x2800130d,
                                   0x30001306, 0x2000130a, 0x30001305, 0x08001304,
                                   0x28001303, 0x08001302, 0x08001301};
const uint32_t LOCAL_STATE[6] = {0x2000130c, 0x2000130a, 0x30001305, 0x2800130d, 0x30001306, 0xa0fe001c};
const uint32_t REMOTE_CONFIG[8] = {0x00001407, 0x00001406, 0x28001408, 0x30001405,
                                   0x08001404, 0x28001403, 0x08001402, 0x08001401};
const uint32_t REMOTE_STATE[2] = {0x28001408, 0x30001405};

}  // namespace qf
