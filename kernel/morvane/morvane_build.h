/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The packet builder of the packet engine: compiles a stream record into a
 * short chain of field writers and writes frames from it. Plain C, built
 * into the module and into user space (library morvane_build) alike; the
 * few things that differ (random source, clock, checksum primitives) come
 * from morvane_build_port.h.
 */
#ifndef MORVANE_BUILD_H
#define MORVANE_BUILD_H

#include "morvane_ioctl.h"
#include "morvane_build_port.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANE_WRITERS_MAX 12

/* The writers, in the order the chain runs them. */
enum morvane_writer {
	MORVANE_W_RANDOM_BITS = 1,
	MORVANE_W_RANGE8,
	MORVANE_W_RANGE16,
	MORVANE_W_RANGE32,
	MORVANE_W_IP4_A,
	MORVANE_W_IP4_B,
	MORVANE_W_IP6_A,
	MORVANE_W_IP6_B,
	MORVANE_W_FILL,
	MORVANE_W_FOOTER,
	MORVANE_W_UDP_LEN,
	MORVANE_W_UDP_CSUM,
	MORVANE_W_TCP_CSUM,
};

struct morvane_writer_chain {
	__u32 count;
	__u8 kind[MORVANE_WRITERS_MAX];
};

/*
 * What the builder needs of a stream slot: the stored record, its chain
 * right behind it, the run id and sequence-check setting taken when the
 * stream was set, and the transmit sequence counter.
 */
struct morvane_build_stream {
	struct morvane_stream_parameters params;
	struct morvane_writer_chain chain;
	__u8 run_id;
	__u8 seq_check;
	__u16 instance;   /* the sending module's instance value */
	__u32 tx_seq;     /* next footer sequence number (1 after set) */
};

/*
 * Checks a record before anything is built from it. frame_limit is the
 * largest frame the interface takes, min_frame the smallest (its link-layer
 * header length). Returns 0, or -22 with *why set to a short reason.
 */
int morvane_stream_check(const struct morvane_stream_parameters *p,
			 __u32 frame_limit, __u32 min_frame, const char **why);

/* Number of writers the record needs (may exceed MORVANE_WRITERS_MAX). */
unsigned int morvane_writer_count(const struct morvane_stream_parameters *p);

/* Builds the chain (it must be empty); 1 on success, 0 if over 12 writers. */
int morvane_packet_builder_init(struct morvane_build_stream *s);
void morvane_packet_builder_cleanup(struct morvane_build_stream *s);

/* Draws one frame length from the record. */
__u32 morvane_frame_len(const struct morvane_build_stream *s, morvane_rng *rng);

/*
 * Writes one frame of len bytes into frame (room for len bytes): the
 * template, then the chain. len must be one morvane_frame_len gave.
 */
void morvane_write_frame(struct morvane_build_stream *s, morvane_rng *rng,
			 __u8 *frame, __u32 len);

/*
 * Internet checksum of the covered tail of a frame as the footer holds it
 * (taken with the footer's checksum field zero, 0 read as 0xFFFF), or 0
 * when the footer asks for none. Used by the receive side.
 */
__u16 morvane_footer_csum(const __u8 *frame, __u32 len, __u32 covered);

#ifdef __cplusplus
}
#endif

#endif /* MORVANE_BUILD_H */
