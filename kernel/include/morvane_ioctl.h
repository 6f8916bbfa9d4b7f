/* SPDX-License-Identifier: GPL-2.0 */
/*
 * /dev/morvane: the packet engine's ioctls and their fixed-size records.
 *
 * One header for the module and for user space (the traffic generator, the
 * bandwidth-test client, tests). Every record has the same layout for i386
 * and x86-64 callers (all fields are naturally aligned, no pointers), so the
 * module serves the 32-bit compatibility entry with the same handler.
 * Integers are host order; __be types are network order.
 */
#ifndef MORVANE_IOCTL_H
#define MORVANE_IOCTL_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/ioctl.h>
#include <linux/build_bug.h>
#define MORVANE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#include <linux/types.h>
#include <linux/ioctl.h>
#ifdef __cplusplus
#define MORVANE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define MORVANE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#endif

#define MORVANE_DEVICE "/dev/morvane"

#define MORVANE_MAX_STREAMS 50     /* stream numbers 0..49 per port */
#define MORVANE_HEADER_MAX 256     /* bytes of frame template */
#define MORVANE_FIELDS_MAX 16      /* random-bits and range entries each */
#define MORVANE_BUCKETS 64         /* latency histogram buckets */
#define MORVANE_CLOCK_RATE 1000000000u
#define MORVANE_NO_OFFSET 0xFFFFFFFFu
#define MORVANE_NO_FOOTER_CSUM 0xFFFFu
#define MORVANE_INJECT_MAX 2048
#define MORVANE_MAX_CPUS 512

/* Payload fill modes (morvane_stream_parameters.fill). */
#define MORVANE_FILL_NONE 0
#define MORVANE_FILL_RANDOM 1
#define MORVANE_FILL_BYTE 2
#define MORVANE_FILL_COUNT 3

/* MORVANE_IOCTL_SET_IFACE: add, move or remove a port. */
struct morvane_iface_parameters {
	__u32 enable;   /* 0 = remove the port */
	__u32 port_id;  /* the caller's key of the port */
	__u32 ifindex;  /* interface in the initial network namespace */
};

/* One random field: base + (random mod span); span 0 = the field's width. */
struct morvane_range {
	__u32 offset;
	__u32 base;
	__u32 span;
};

/* MORVANE_IOCTL_SET_STREAM: set up (valid != 0) or tear down one stream. */
struct morvane_stream_parameters {
	__u32 valid;
	__u32 port_id;
	__u32 stream;           /* 0..49 */
	__u32 min_len;          /* frame length from the link-layer header, no FCS */
	__u32 max_len;          /* lengths min_len..max_len-1; equal = fixed */
	__s32 rate_pps;         /* 0 = use rate_mbps */
	__s32 rate_mbps;        /* both 0 = stored, never sent */
	__u32 count;            /* packets in all; 0 = without end */
	__u32 first_cpu;
	__u32 last_cpu;
	__u32 header_len;       /* bytes of header copied to each frame */
	__u8 header[MORVANE_HEADER_MAX];
	__u32 random_bits_count;
	__u8 random_bits_offset[MORVANE_FIELDS_MAX];
	__u8 random_bits_mask[MORVANE_FIELDS_MAX];
	__u32 range8_count;
	__u32 range16_count;
	__u32 range32_count;
	struct morvane_range range8[MORVANE_FIELDS_MAX];
	struct morvane_range range16[MORVANE_FIELDS_MAX];   /* written be16 */
	struct morvane_range range32[MORVANE_FIELDS_MAX];   /* written be32 */
	__u8 fix_ip4_a;
	__u8 reserved_ip4_a[3];
	__u32 ip4_a_off;        /* MORVANE_NO_OFFSET = none */
	__u8 fix_ip4_b;
	__u8 reserved_ip4_b[3];
	__u32 ip4_b_off;
	__u8 fix_ip6_a;
	__u8 reserved_ip6_a[3];
	__u32 ip6_a_off;
	__u8 fix_ip6_b;
	__u8 reserved_ip6_b[3];
	__u32 ip6_b_off;
	__u32 udp_off;          /* UDP length always set when present */
	__u8 udp_csum;
	__u8 reserved_udp[3];
	__u32 tcp_off;          /* TCP checksum always computed when present */
	__u32 fill;             /* MORVANE_FILL_* */
	__u8 fill_byte;
	__u8 footer;            /* nonzero = write the 18-byte footer at the end */
	__u16 footer_csum_from; /* MORVANE_NO_FOOTER_CSUM = no footer checksum */
};

/* Counters of one stream for one statistics interval. */
struct morvane_stream_stats {
	__u32 tx_pending_packets; /* 0 in returned records */
	__u32 tx_pending_bytes;   /* 0 in returned records */
	__u32 tx_packets;
	__u32 rx_packets;
	__u64 tx_bytes;
	__u64 rx_bytes;
	__u32 rx_out_of_order;
	__u32 rx_bad_csum;
	__u32 latency_min;        /* ns; 0xFFFFFFFF = no sample */
	__u32 latency_max;
	__u64 latency_sum;
	__u32 latency_histogram[MORVANE_BUCKETS];
};

/* MORVANE_IOCTL_GET: the last completed interval of one port. */
struct morvane_port_stats {
	__u32 port_id;
	__u32 generation;
	__u8 reserved[56];        /* returned as sent */
	struct morvane_stream_stats streams[MORVANE_MAX_STREAMS];
	__u32 other_packets;
	__u32 other_bytes;
	__u8 reserved_end[8];     /* returned as zero */
};

/* MORVANE_IOCTL_CONFIG: starts a statistics epoch. */
struct morvane_config_parameters {
	__u32 clock_rate;         /* out: 1000000000 */
	__u32 buckets;            /* out: 64 */
	__u32 hist_shift;
	__u8 run_id;
	__u8 seq_check;
	__u16 reserved;
};

/* MORVANE_IOCTL_ROUTE: IPv4 output route of a UDP flow (init_net). */
struct morvane_route_parameters {
	__be32 dst;
	__be32 src;               /* in: 0 = any; out: chosen source */
	__be32 nexthop;           /* out: gateway, or dst when on-link */
	__u32 ifindex;
	__u32 mtu;
};

/* MORVANE_IOCTL_ROUTE6: IPv6 output route of a UDP flow (init_net). */
struct morvane_route6_parameters {
	__u8 dst[16];
	__u8 src[16];             /* in: :: = any */
	__u8 gateway[16];
	__u32 ifindex;
	__u32 mtu;
};

/* MORVANE_IOCTL_INJECT: send one frame (or IPv4 packet on non-Ethernet). */
struct morvane_inject {
	__u32 ifindex;
	__u32 len;                /* at most MORVANE_INJECT_MAX */
	__u8 frame[MORVANE_INJECT_MAX];
};

#define MORVANE_IOCTL_SET_IFACE  _IOW('x', 1, struct morvane_iface_parameters)
#define MORVANE_IOCTL_SET_STREAM _IOW('x', 2, struct morvane_stream_parameters)
#define MORVANE_IOCTL_GET        _IOWR('x', 3, struct morvane_port_stats)
#define MORVANE_IOCTL_CONFIG     _IOWR('x', 4, struct morvane_config_parameters)
#define MORVANE_IOCTL_ROUTE      _IOWR('x', 5, struct morvane_route_parameters)
#define MORVANE_IOCTL_ROUTE6     _IOWR('x', 6, struct morvane_route6_parameters)
#define MORVANE_IOCTL_INJECT     _IOWR('x', 7, struct morvane_inject)

/*
 * The special footer: the last 18 bytes of a generated frame.
 *   0  2  magic 0x12 0x35
 *   2  2  Internet checksum of the frame from the checksum start to the end,
 *         taken with this field zero, stored as computed (0 is stored as
 *         0xFFFF; 0 = no checksum)
 *   4  2  instance value of the sending module (host order)
 *   6  1  run id
 *   7  1  low byte of the stream number
 *   8  2  be16 checksum length (frame length - checksum start; 0 = none)
 *  10  4  be32 sequence number (0 without sequence checking)
 *  14  4  be32 low 32 bits of the sender's monotonic clock in ns
 */
#define MORVANE_FOOTER_LEN 18
#define MORVANE_FOOTER_MAGIC0 0x12
#define MORVANE_FOOTER_MAGIC1 0x35
#define MORVANE_FOOTER_CSUM 2
#define MORVANE_FOOTER_INSTANCE 4
#define MORVANE_FOOTER_RUN_ID 6
#define MORVANE_FOOTER_STREAM 7
#define MORVANE_FOOTER_CSUM_LEN 8
#define MORVANE_FOOTER_SEQ 10
#define MORVANE_FOOTER_TIME 14

MORVANE_STATIC_ASSERT(sizeof(struct morvane_iface_parameters) == 12, "iface record");
MORVANE_STATIC_ASSERT(sizeof(struct morvane_stream_parameters) == 976, "stream record");
MORVANE_STATIC_ASSERT(sizeof(struct morvane_stream_stats) == 312, "stream stats");
MORVANE_STATIC_ASSERT(sizeof(struct morvane_port_stats) == 15680, "port stats record");
MORVANE_STATIC_ASSERT(sizeof(struct morvane_config_parameters) == 16, "config record");
MORVANE_STATIC_ASSERT(sizeof(struct morvane_route_parameters) == 20, "route record");
MORVANE_STATIC_ASSERT(sizeof(struct morvane_route6_parameters) == 56, "route6 record");
MORVANE_STATIC_ASSERT(sizeof(struct morvane_inject) == 2056, "inject record");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_parameters, random_bits_count) == 300, "stream layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_parameters, range8) == 348, "stream layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_parameters, range32) == 732, "stream layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_parameters, fix_ip4_a) == 924, "stream layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_parameters, udp_off) == 956, "stream layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_parameters, fill) == 968, "stream layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_parameters, footer_csum_from) == 974, "stream layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_stream_stats, latency_histogram) == 56, "stats layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_port_stats, streams) == 64, "stats layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_port_stats, other_packets) == 15664, "stats layout");
MORVANE_STATIC_ASSERT(__builtin_offsetof(struct morvane_route6_parameters, ifindex) == 48, "route6 layout");
MORVANE_STATIC_ASSERT(MORVANE_IOCTL_SET_IFACE == 0x400C7801u, "ioctl number");
MORVANE_STATIC_ASSERT(MORVANE_IOCTL_SET_STREAM == 0x43D07802u, "ioctl number");
MORVANE_STATIC_ASSERT(MORVANE_IOCTL_GET == 0xFD407803u, "ioctl number");
MORVANE_STATIC_ASSERT(MORVANE_IOCTL_CONFIG == 0xC0107804u, "ioctl number");
MORVANE_STATIC_ASSERT(MORVANE_IOCTL_ROUTE == 0xC0147805u, "ioctl number");
MORVANE_STATIC_ASSERT(MORVANE_IOCTL_ROUTE6 == 0xC0387806u, "ioctl number");
MORVANE_STATIC_ASSERT(MORVANE_IOCTL_INJECT == 0xC8087807u, "ioctl number");

#endif /* MORVANE_IOCTL_H */
