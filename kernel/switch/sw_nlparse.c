// SPDX-License-Identifier: GPL-2.0
/* Parser of the switch control messages; see sw_nlparse.h. */
#include "sw_nlparse.h"

#ifdef __KERNEL__
#include <linux/string.h>
#else
#include <string.h>
#endif

// Walks a buffer of netlink-framed messages one at a time, checking each length before reading its
// fields through memcpy, which works at any alignment.
static u32 sw_rd32(const u8 *p)
{
	u32 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static u16 sw_rd16(const u8 *p)
{
	u16 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

#define SW_NL_ALIGN(n) (((n) + 3u) & ~3u)

int sw_nl_next(const u8 *buf, size_t len, size_t *off, struct sw_nlreq *req)
{
	while (*off < len) {
		size_t rest = len - *off;
		const u8 *m = buf + *off;
		u32 mlen;

		if (rest < SW_NL_HDR)
			return -1;
		mlen = sw_rd32(m);
		if (mlen < SW_NL_HDR || mlen > rest)
			return -1;
		// *off moves before the short-message test, so a skipped message is not met again. The
		// last message may lack padding: with 30 bytes left and mlen 30, the aligned 32 is clamped
		// to len.
		if (SW_NL_ALIGN(mlen) >= rest)
			*off = len;
		else
			*off += SW_NL_ALIGN(mlen);
		if (mlen < SW_NL_MIN)
			continue;
		req->len = mlen;
		req->type = sw_rd16(m + 4);
		req->flags = sw_rd16(m + 6);
		req->seq = sw_rd32(m + 8);
		req->portid = sw_rd32(m + 12);
		req->cls = (u8)(req->type >> 8);
		req->cmd = (u8)req->type;
		req->w1 = sw_rd32(m + 16);
		req->w2 = sw_rd32(m + 20);
		req->w3 = sw_rd32(m + 24);
		req->offset = (u32)(m - buf);
		req->attrs_len = mlen - SW_NL_MIN;
		return 1;
	}
	return 0;
}

int sw_nl_for_switch(const struct sw_nlreq *req, u32 index)
{
	return req->w1 == SW_NL_ALL_SWITCHES || req->w1 == index;
}
