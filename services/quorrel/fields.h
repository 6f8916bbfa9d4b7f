// Field ids of the peer-link service's six tables and the tagged id lists
// handed to the configuration managers.
#pragma once

#include <stdint.h>

#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"

namespace qf {

// Handlers and store files.
enum : unsigned { H_STORE = 1, H_CONN = 2, H_PEER = 3, H_LOCAL = 4, H_REMOTE = 5, H_RULE = 6 };
extern const char* const STORE_PATH;   // "/zelu/store/quorrel/store"
extern const char* const CONN_PATH;    // "/zelu/store/quorrel/conn"
extern const char* const PEER_PATH;
extern const char* const LOCAL_PATH;
extern const char* const REMOTE_PATH;
extern const char* const RULE_PATH;    // "/zelu/store/quorrel-rule"

// Identity values: an id pair is a message {raw 1 = peer's key, raw 2 = ours}.
constexpr zl::raw_id PAIR_PEER(1);
constexpr zl::raw_id PAIR_OURS(2);

// conn
constexpr zl::message_id CONN_LISTEN(0x1101);
constexpr zl::message_id CONN_CONNECT(0x1102);
constexpr zl::string_array_id CONN_REQUESTS(0x1103);
constexpr zl::u32_id CONN_1105(0x1105);
constexpr zl::u32_id CONN_CERTIFICATE(0x1106);
constexpr zl::raw_id CONN_PEER_ID(0x1107);
constexpr zl::raw_id CONN_LOCAL_ID(0x1108);  // write-only
constexpr zl::u32_id CONN_PURPOSE(0x1109);

// peer
constexpr zl::message_id PEER_IDS(0x1201);
constexpr zl::raw_id PEER_OUR_COOKIE(0x1202);
constexpr zl::raw_id PEER_HIS_COOKIE(0x1203);
constexpr zl::string_array_id PEER_REQUESTED(0x1204);
constexpr zl::bool_id PEER_CONNECTED(0x1205);

// store
constexpr zl::raw_id STORE_BLOB(0x1001);
constexpr zl::string_id STORE_TEXT(0x1002);

// local
constexpr zl::u32_id LOCAL_PEER(0x1301);
constexpr zl::u32_id LOCAL_BOUND_PEER(0x1302);
constexpr zl::message_id LOCAL_IDS(0x1303);
constexpr zl::u32_id LOCAL_STORE(0x1304);
constexpr zl::raw_id LOCAL_BLOB(0x1305);
constexpr zl::raw_id LOCAL_PARAMS(0x1306);
constexpr zl::string_id LOCAL_NAME(0x1307);
constexpr zl::bool_id LOCAL_FROM_PEER(0x1308);
constexpr zl::bool_id LOCAL_ORPHAN(0x1309);
constexpr zl::string_id LOCAL_TEXT(0x130a);
constexpr zl::string_id LOCAL_BUNDLE(0x130c);
constexpr zl::message_id LOCAL_PARAMS_MSG(0x130d);

// remote
constexpr zl::u32_id REMOTE_PEER(0x1401);
constexpr zl::u32_id REMOTE_BOUND_PEER(0x1402);
constexpr zl::message_id REMOTE_IDS(0x1403);
constexpr zl::u32_id REMOTE_STORE(0x1404);
constexpr zl::raw_id REMOTE_PARAMS(0x1405);
constexpr zl::bool_id REMOTE_TRANSIENT(0x1406);
constexpr zl::bool_id REMOTE_DROPPED(0x1407);
constexpr zl::message_id REMOTE_PARAMS_MSG(0x1408);

// rule (plain records of an AOmap)
constexpr zl::string_id RULE_NAME(0x1501);
constexpr zl::u32_id RULE_STORE(0x1502);

// Blob encodings: first byte of a blob.
enum : unsigned char { BLOB_TEXT = 0x01, BLOB_MESSAGE = 0x02 };

// Tagged id lists (config, state) per table.
extern const uint32_t CONN_CONFIG[8], CONN_STATE[5];
extern const uint32_t PEER_CONFIG[4], PEER_STATE[1];
extern const uint32_t STORE_CONFIG[2], STORE_STATE[2];
extern const uint32_t LOCAL_CONFIG[11], LOCAL_STATE[6];
extern const uint32_t REMOTE_CONFIG[8], REMOTE_STATE[2];

}  // namespace qf
