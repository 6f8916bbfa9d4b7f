/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the packet builder takes from its surroundings: in the kernel the
 * per-CPU prandom generator, the monotonic clock and the kernel's checksum
 * helpers; in user space a generator of the same kind (taus113), the
 * monotonic clock and plain C checksums.
 *
 * Checksums are one's-complement sums of 16-bit words read in memory order,
 * so a folded result stored with memcpy is the network-order checksum.
 */
#ifndef MORVANE_BUILD_PORT_H
#define MORVANE_BUILD_PORT_H

#ifdef __KERNEL__
#include <linux/prandom.h>
#include <linux/string.h>
#include <linux/ktime.h>
#include <linux/timekeeping.h>
#include <asm/unaligned.h>
#include <linux/in6.h>
#include <net/checksum.h>
#include <net/ip6_checksum.h>

typedef struct rnd_state morvane_rng;
typedef __wsum morvane_sum;

static inline __u32 morvane_rng_next(morvane_rng *r)
{
	return prandom_u32_state(r);
}

static inline __u32 morvane_now_ns32(void)
{
	return (__u32)ktime_get_ns();
}

static inline morvane_sum morvane_csum_add(const void *p, int len, morvane_sum sum)
{
	return csum_partial(p, len, sum);
}

/* Adds the sum of a block that starts offset bytes after the first one. */
static inline morvane_sum morvane_csum_block_add(morvane_sum sum, morvane_sum sum2, __u32 offset)
{
	return csum_block_add(sum, sum2, offset);
}

/* Folds and complements; the result is stored as it is (memory order). */
static inline __u16 morvane_csum_fold(morvane_sum sum)
{
	return (__force __u16)csum_fold(sum);
}

static inline __u16 morvane_csum_ip4(const void *saddr, const void *daddr,
				     __u32 len, __u8 proto, morvane_sum sum)
{
	return (__force __u16)csum_tcpudp_magic(get_unaligned((const __be32 *)saddr),
						get_unaligned((const __be32 *)daddr),
						len, proto, sum);
}

static inline __u16 morvane_csum_ip6(const void *saddr, const void *daddr,
				     __u32 len, __u8 proto, morvane_sum sum)
{
	struct in6_addr s, d;

	memcpy(&s, saddr, 16);
	memcpy(&d, daddr, 16);
	return (__force __u16)csum_ipv6_magic(&s, &d, len, proto, sum);
}

#else /* user space */

#include <stdint.h>
#include <string.h>
#include <time.h>
#include <arpa/inet.h>

typedef struct morvane_rng {
	uint32_t s1, s2, s3, s4;
} morvane_rng;
typedef uint32_t morvane_sum;

#define MORVANE_TAUS(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))

static inline __u32 morvane_rng_next(morvane_rng *r)
{
	r->s1 = MORVANE_TAUS(r->s1, 6U, 13U, 4294967294U, 18U);
	r->s2 = MORVANE_TAUS(r->s2, 2U, 27U, 4294967288U, 2U);
	r->s3 = MORVANE_TAUS(r->s3, 13U, 21U, 4294967280U, 7U);
	r->s4 = MORVANE_TAUS(r->s4, 3U, 12U, 4294967168U, 13U);
	return r->s1 ^ r->s2 ^ r->s3 ^ r->s4;
}

/* Seeds the generator; each word is kept above the minimum its step needs. */
static inline void morvane_rng_seed(morvane_rng *r, uint64_t seed)
{
	uint32_t w[4];
	int i;

	for (i = 0; i < 4; i++) {
		seed += 0x9E3779B97F4A7C15ull;
		uint64_t z = seed;
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		w[i] = (uint32_t)(z ^ (z >> 31));
	}
	r->s1 = w[0] < 2 ? w[0] + 2 : w[0];
	r->s2 = w[1] < 8 ? w[1] + 8 : w[1];
	r->s3 = w[2] < 16 ? w[2] + 16 : w[2];
	r->s4 = w[3] < 128 ? w[3] + 128 : w[3];
	for (i = 0; i < 10; i++)
		(void)morvane_rng_next(r);
}

static inline __u32 morvane_now_ns32(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (__u32)((uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec);
}

static inline morvane_sum morvane_csum_add(const void *p, int len, morvane_sum sum)
{
	const uint8_t *b = (const uint8_t *)p;
	uint64_t acc = sum;
	uint16_t w;

	while (len > 1) {
		memcpy(&w, b, 2);
		acc += w;
		b += 2;
		len -= 2;
	}
	if (len > 0) {
		uint8_t last[2] = { b[0], 0 };
		memcpy(&w, last, 2);
		acc += w;
	}
	while (acc >> 32)
		acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
	return (morvane_sum)acc;
}

static inline morvane_sum morvane_csum_block_add(morvane_sum sum, morvane_sum sum2, __u32 offset)
{
	uint32_t r;

	if (offset & 1)
		sum2 = (sum2 >> 8) | (sum2 << 24);
	r = sum + sum2;
	return r + (r < sum2);
}

static inline __u16 morvane_csum_fold(morvane_sum sum)
{
	uint32_t s = sum;

	s = (s & 0xFFFF) + (s >> 16);
	s = (s & 0xFFFF) + (s >> 16);
	return (__u16)~s;
}

static inline __u16 morvane_csum_ip4(const void *saddr, const void *daddr,
				     __u32 len, __u8 proto, morvane_sum sum)
{
	uint16_t tail[2] = { htons((uint16_t)proto), htons((uint16_t)len) };

	sum = morvane_csum_add(saddr, 4, sum);
	sum = morvane_csum_add(daddr, 4, sum);
	sum = morvane_csum_add(tail, 4, sum);
	return morvane_csum_fold(sum);
}

static inline __u16 morvane_csum_ip6(const void *saddr, const void *daddr,
				     __u32 len, __u8 proto, morvane_sum sum)
{
	uint32_t tail[2] = { htonl(len), htonl(proto) };

	sum = morvane_csum_add(saddr, 16, sum);
	sum = morvane_csum_add(daddr, 16, sum);
	sum = morvane_csum_add(tail, 8, sum);
	return morvane_csum_fold(sum);
}

#endif /* __KERNEL__ */

#endif /* MORVANE_BUILD_PORT_H */
