/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Parser of the switch control messages (netlink protocol 31): a netlink
 * header, then three u32 words w1 w2 w3, then class-defined attributes.
 * Plain C, built into the module and into the user-space fuzz target.
 */
#ifndef OMB_SW_NLPARSE_H
#define OMB_SW_NLPARSE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
#endif

#define SW_NL_PROTO		31
#define SW_NL_HDR		16
#define SW_NL_MIN		28	/* netlink header + w1 w2 w3 */
#define SW_NL_BUF		3776
#define SW_NL_ALL_SWITCHES	0xFFFFFFFFu

#ifdef __cplusplus
extern "C" {
#endif

struct sw_nlreq {
	u32 len;
	u16 type;
	u16 flags;
	u32 seq;
	u32 portid;
	u8 cls;
	u8 cmd;
	u32 w1, w2, w3;
	u32 offset;			/* of the message in the buffer */
	u32 attrs_len;			/* bytes after the 28-byte header */
};

/*
 * Takes the next message at *off of buf[0..len).
 * Returns 1 with *req filled, 0 when the buffer is used up, -1 when the rest
 * is not a well-formed message (the caller stops there). Messages shorter
 * than 28 bytes are stepped over and not returned.
 */
int sw_nl_next(const u8 *buf, size_t len, size_t *off, struct sw_nlreq *req);

/* Whether a request addresses the switch with this index. */
int sw_nl_for_switch(const struct sw_nlreq *req, u32 index);

#ifdef __cplusplus
}
#endif

#endif
