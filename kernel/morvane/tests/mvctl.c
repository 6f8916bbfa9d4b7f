// SPDX-License-Identifier: GPL-2.0
/*
 * mvctl: a small /dev/morvane client for the guest suites. One process
 * opens the device once and runs a list of commands separated by "then"
 * (the engine's state lives from the first open to the last close):
 *
 *   mvctl config SHIFT RUN_ID SEQ_CHECK then iface 1 1 IFNAME then \
 *         stream 1 0 udp4 SMAC DMAC SIP DIP SPORT DPORT len 64 64 pps 100 footer 42 then \
 *         collect 1 3 then teardown 1 0
 *
 * Each command prints one line "NAME rc=R ...". Commands:
 *   config SHIFT RUN SEQ            iface ENABLE PORT IFNAME|INDEX
 *   stream PORT N [options]         teardown PORT N
 *   get PORT                        collect PORT SECONDS (sums completed intervals)
 *   route DST [SRC]                 route6 DST [SRC]
 *   inject IFNAME|INDEX HEX|len=N   badioctl          sleep SECONDS
 *   inject_edge IFNAME|INDEX N      an N-byte frame in a record whose bytes past
 *                                   the frame lie on an unmapped page
 * Stream options: udp4 SMAC DMAC SIP DIP SPORT DPORT | udp6 ... | tcp4 ...,
 *   len MIN MAX, pps N, mbps N, count N, cpus FIRST LAST, footer FROM|none,
 *   fill MODE [BYTE], range8|range16|range32 OFF BASE SPAN, bits OFF MASK,
 *   set FIELD VALUE (raw record fields, for records the engine must refuse).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "morvane_ioctl.h"

// Turns command-line words into driver requests and prints the answers, so a shell test can read
// the outcome as text. main() opens the device into fd, cuts argv at each "then" and hands the
// pieces to run(), which picks a command by its name and argument count. A handler fills a record,
// sends it through xioctl() on the shared fd and prints rc. A refused ioctl is an ordinary result
// and the list goes on; a malformed command ends the process with status 2.
static int fd = -1;

static int xioctl(unsigned long cmd, void *rec)
{
	return ioctl(fd, cmd, rec) < 0 ? -errno : 0;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so 010 is 8. "-1" wraps to all ones,
// which the callers' casts cut to 0xFFFFFFFF for a 32-bit member.
static unsigned long num(const char *s)
{
	return strtoul(s, NULL, 0);
}

// Index 0 belongs to no interface, so it can mean "no such name"; the text is then read as a
// number, which may be an index that does not exist.
static unsigned int ifindex_of(const char *s)
{
	unsigned int i = if_nametoindex(s);

	return i ? i : (unsigned int)num(s);
}

static void mac(const char *s, uint8_t *out)
{
	unsigned int b[6];
	int i;

	if (sscanf(s, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
		fprintf(stderr, "mvctl: bad MAC %s\n", s);
		exit(2);
	}
	for (i = 0; i < 6; i++)
		out[i] = (uint8_t)b[i];
}

static void ip(int af, const char *s, void *out)
{
	if (inet_pton(af, s, out) != 1) {
		fprintf(stderr, "mvctl: bad address %s\n", s);
		exit(2);
	}
}

/* Ethernet + IPv4 (+ UDP or TCP) template; returns the arguments used. */
static int tmpl4(struct morvane_stream_parameters *p, char **a, int tcp)
{
	// Fixed offsets: Ethernet at 0 to 13, IPv4 at 14 to 33, UDP or TCP from 34. The header is 42
	// bytes for UDP and 54 for TCP. The caller has checked that six arguments exist.
	uint8_t *h = p->header;
	int l4 = tcp ? 20 : 8;

	memset(h, 0, 34 + l4);
	mac(a[0], h);
	mac(a[1], h + 6);
	h[12] = 0x08;
	h[14] = 0x45;
	h[22] = 64;
	h[23] = tcp ? 6 : 17;
	ip(AF_INET, a[2], h + 26);
	ip(AF_INET, a[3], h + 30);
	// Ports go in network byte order, high byte first: 1000 is 0x03E8, stored as 03 then E8.
	h[34] = (uint8_t)(num(a[4]) >> 8);
	h[35] = (uint8_t)num(a[4]);
	h[36] = (uint8_t)(num(a[5]) >> 8);
	h[37] = (uint8_t)num(a[5]);
	if (tcp) {
		h[46] = 0x50;
		h[47] = 0x02;
		p->tcp_off = 34;
	} else {
		p->udp_off = 34;
		p->udp_csum = 1;
	}
	p->fix_ip4_a = 1;
	p->ip4_a_off = 14;
	p->header_len = 34 + l4;
	return 6;
}

static int tmpl6(struct morvane_stream_parameters *p, char **a)
{
	// 14 bytes of Ethernet, 40 of IPv6 and 8 of UDP give 62, with UDP at 54. The addresses sit 8
	// and 24 bytes into the IPv6 header, hence 22 and 38.
	uint8_t *h = p->header;

	memset(h, 0, 62);
	mac(a[0], h);
	mac(a[1], h + 6);
	h[12] = 0x86;
	h[13] = 0xDD;
	h[14] = 0x60;
	h[20] = 17;
	h[21] = 64;
	ip(AF_INET6, a[2], h + 22);
	ip(AF_INET6, a[3], h + 38);
	h[54] = (uint8_t)(num(a[4]) >> 8);
	h[55] = (uint8_t)num(a[4]);
	h[56] = (uint8_t)(num(a[5]) >> 8);
	h[57] = (uint8_t)num(a[5]);
	p->fix_ip6_a = 1;
	p->ip6_a_off = 14;
	p->udp_off = 54;
	p->udp_csum = 1;
	p->header_len = 62;
	return 6;
}

struct field {
	const char *name;
	size_t off;
	int width;
};

// #n turns the member name into the option text. The width is typed by hand and must equal the
// member's size, because set_field() writes that many bytes.
#define F(n, w) { #n, __builtin_offsetof(struct morvane_stream_parameters, n), w }
static const struct field fields[] = {
	F(valid, 4), F(port_id, 4), F(stream, 4), F(min_len, 4), F(max_len, 4),
	F(rate_pps, 4), F(rate_mbps, 4), F(count, 4), F(first_cpu, 4), F(last_cpu, 4),
	F(header_len, 4), F(random_bits_count, 4), F(range8_count, 4), F(range16_count, 4),
	F(range32_count, 4), F(fix_ip4_a, 1), F(ip4_a_off, 4), F(fix_ip4_b, 1), F(ip4_b_off, 4),
	F(fix_ip6_a, 1), F(ip6_a_off, 4), F(fix_ip6_b, 1), F(ip6_b_off, 4), F(udp_off, 4),
	F(udp_csum, 1), F(tcp_off, 4), F(fill, 4), F(fill_byte, 1), F(footer, 1),
	F(footer_csum_from, 2),
};

// Writes one raw member with no range check. Options run left to right, so a set placed after
// another option overrides it.
static void set_field(struct morvane_stream_parameters *p, const char *name, unsigned long v)
{
	size_t i;

	for (i = 0; i < sizeof(fields) / sizeof(fields[0]); i++) {
		if (strcmp(fields[i].name, name))
			continue;
		uint8_t *at = (uint8_t *)p + fields[i].off;
		uint32_t v32 = (uint32_t)v;
		uint16_t v16 = (uint16_t)v;

		if (fields[i].width == 4)
			memcpy(at, &v32, 4);
		else if (fields[i].width == 2)
			memcpy(at, &v16, 2);
		else
			*at = (uint8_t)v;
		return;
	}
	fprintf(stderr, "mvctl: no field %s\n", name);
	exit(2);
}

static void add_range(struct morvane_range *r, __u32 *count, char **a)
{
	// The count grows even when the array is full, while the store is skipped. A test can thus
	// send a count above MORVANE_FIELDS_MAX without writing past the array.
	if (*count < MORVANE_FIELDS_MAX) {
		r[*count].offset = (uint32_t)num(a[0]);
		r[*count].base = (uint32_t)num(a[1]);
		r[*count].span = (uint32_t)num(a[2]);
	}
	(*count)++;
}

static int cmd_stream(char **a, int n)
{
	struct morvane_stream_parameters p;
	int i = 2;

	memset(&p, 0, sizeof(p));
	p.valid = 1;
	p.port_id = (uint32_t)num(a[0]);
	p.stream = (uint32_t)num(a[1]);
	// After the memset these would read as offset 0, a real position in the frame, so absence has
	// to be marked explicitly.
	p.ip4_a_off = p.ip4_b_off = p.ip6_a_off = p.ip6_b_off = MORVANE_NO_OFFSET;
	p.udp_off = p.tcp_off = MORVANE_NO_OFFSET;
	p.footer_csum_from = MORVANE_NO_FOOTER_CSUM;
	p.min_len = p.max_len = 64;
	p.last_cpu = 0;
	while (i < n) {
		// i is now past the option word, and each branch checks that its arguments exist. A known
		// option with too few matches no branch: a trailing "len 64" fails i + 2 <= n and reaches
		// the error exit.
		const char *o = a[i++];

		if (!strcmp(o, "udp4") && i + 6 <= n) {
			i += tmpl4(&p, a + i, 0);
		} else if (!strcmp(o, "tcp4") && i + 6 <= n) {
			i += tmpl4(&p, a + i, 1);
		} else if (!strcmp(o, "udp6") && i + 6 <= n) {
			i += tmpl6(&p, a + i);
		} else if (!strcmp(o, "len") && i + 2 <= n) {
			p.min_len = (uint32_t)num(a[i]);
			p.max_len = (uint32_t)num(a[i + 1]);
			i += 2;
		} else if (!strcmp(o, "pps") && i < n) {
			p.rate_pps = (int32_t)num(a[i++]);
		} else if (!strcmp(o, "mbps") && i < n) {
			p.rate_mbps = (int32_t)num(a[i++]);
		} else if (!strcmp(o, "count") && i < n) {
			p.count = (uint32_t)num(a[i++]);
		} else if (!strcmp(o, "cpus") && i + 2 <= n) {
			p.first_cpu = (uint32_t)num(a[i]);
			p.last_cpu = (uint32_t)num(a[i + 1]);
			i += 2;
		} else if (!strcmp(o, "footer") && i < n) {
			p.footer = 1;
			// Words other than "none" are read as a number: 42 is the first byte after the 14 + 20
			// + 8 bytes of Ethernet, IPv4 and UDP headers.
			p.footer_csum_from = strcmp(a[i], "none") ? (uint16_t)num(a[i]) : MORVANE_NO_FOOTER_CSUM;
			i++;
		} else if (!strcmp(o, "fill") && i < n) {
			p.fill = (uint32_t)num(a[i++]);
			// In this mode the next word is taken as the byte whatever it is, so BYTE can be left
			// out just at the end of the command.
			if (p.fill == MORVANE_FILL_BYTE && i < n)
				p.fill_byte = (uint8_t)num(a[i++]);
		} else if (!strcmp(o, "range8") && i + 3 <= n) {
			add_range(p.range8, &p.range8_count, a + i);
			i += 3;
		} else if (!strcmp(o, "range16") && i + 3 <= n) {
			add_range(p.range16, &p.range16_count, a + i);
			i += 3;
		} else if (!strcmp(o, "range32") && i + 3 <= n) {
			add_range(p.range32, &p.range32_count, a + i);
			i += 3;
		} else if (!strcmp(o, "bits") && i + 2 <= n) {
			if (p.random_bits_count < MORVANE_FIELDS_MAX) {
				p.random_bits_offset[p.random_bits_count] = (uint8_t)num(a[i]);
				p.random_bits_mask[p.random_bits_count] = (uint8_t)num(a[i + 1]);
			}
			p.random_bits_count++;
			i += 2;
		} else if (!strcmp(o, "set") && i + 2 <= n) {
			set_field(&p, a[i], num(a[i + 1]));
			i += 2;
		} else {
			fprintf(stderr, "mvctl: stream option %s?\n", o);
			exit(2);
		}
	}
	return xioctl(MORVANE_IOCTL_SET_STREAM, &p);
}

static void print_stats(const char *name, int rc, const struct morvane_port_stats *st)
{
	int i;

	printf("%s rc=%d generation=%u other_packets=%u other_bytes=%u", name, rc, st->generation,
	       st->other_packets, st->other_bytes);
	for (i = 0; i < MORVANE_MAX_STREAMS; i++) {
		const struct morvane_stream_stats *s = &st->streams[i];
		uint64_t hist = 0;
		int k;

		for (k = 0; k < MORVANE_BUCKETS; k++)
			hist += s->latency_histogram[k];
		// Idle streams are left out of the line. latency_min reads 0xFFFFFFFF when unset, so it is
		// no sign of traffic and the test rests on the counters.
		if (!s->tx_packets && !s->rx_packets && !s->rx_bad_csum && !s->rx_out_of_order)
			continue;
		printf(" s%d:tx=%u,tx_bytes=%llu,rx=%u,rx_bytes=%llu,bad=%u,ooo=%u,lat_min=%u,lat_max=%u,hist=%llu",
		       i, s->tx_packets, (unsigned long long)s->tx_bytes, s->rx_packets,
		       (unsigned long long)s->rx_bytes, s->rx_bad_csum, s->rx_out_of_order,
		       s->latency_min, s->latency_max, (unsigned long long)hist);
	}
	printf("\n");
}

static double now_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Sums every interval completed during SECONDS (polled 10 times a second). */
static void cmd_collect(uint32_t port, double secs)
{
	static struct morvane_port_stats st, sum;
	uint32_t last_gen;
	double end = now_s() + secs;
	int rc, i, k, intervals = 0;

	// Both records are static, so a second collect in the same process would start from the old
	// totals without this.
	memset(&sum, 0, sizeof(sum));
	for (i = 0; i < MORVANE_MAX_STREAMS; i++)
		sum.streams[i].latency_min = 0xFFFFFFFF;
	memset(&st, 0, sizeof(st));
	st.port_id = port;
	// Sets the baseline: the interval reported here ended before the wait began, so its counters
	// are not added.
	rc = xioctl(MORVANE_IOCTL_GET, &st);
	last_gen = st.generation;
	while (rc == 0 && now_s() < end) {
		usleep(100000);
		memset(&st, 0, sizeof(st));
		st.port_id = port;
		rc = xioctl(MORVANE_IOCTL_GET, &st);
		// An unchanged generation is the same interval again, and adding it would count it twice:
		// after a baseline of 7, reads of 7, 8, 8, 9 add two intervals. On an error, the loop
		// condition ends the loop.
		if (rc || st.generation == last_gen)
			continue;
		last_gen = st.generation;
		intervals++;
		for (i = 0; i < MORVANE_MAX_STREAMS; i++) {
			struct morvane_stream_stats *o = &sum.streams[i];
			const struct morvane_stream_stats *s = &st.streams[i];

			o->tx_packets += s->tx_packets;
			o->tx_bytes += s->tx_bytes;
			o->rx_packets += s->rx_packets;
			o->rx_bytes += s->rx_bytes;
			o->rx_bad_csum += s->rx_bad_csum;
			o->rx_out_of_order += s->rx_out_of_order;
			if (s->latency_min < o->latency_min)
				o->latency_min = s->latency_min;
			if (s->latency_max > o->latency_max)
				o->latency_max = s->latency_max;
			for (k = 0; k < MORVANE_BUCKETS; k++)
				o->latency_histogram[k] += s->latency_histogram[k];
		}
		sum.other_packets += st.other_packets;
		sum.other_bytes += st.other_bytes;
	}
	// In collect output, generation is the number of intervals summed and not the engine's own
	// counter.
	sum.generation = (uint32_t)intervals;
	print_stats("collect", rc, &sum);
}

static int hexval(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Returns 0 once a command has run, even if the printed rc is negative, and 2 when it is not
// recognised or cannot be set up. n includes the command name.
static int run(char **a, int n)
{
	const char *c = a[0];
	int rc;

	if (!strcmp(c, "config") && n == 4) {
		struct morvane_config_parameters cfg = { 0 };

		// The record is printed after the ioctl, so these two show 7 unless the call changed them.
		cfg.clock_rate = 7;
		cfg.buckets = 7;
		cfg.hist_shift = (uint32_t)num(a[1]);
		cfg.run_id = (uint8_t)num(a[2]);
		cfg.seq_check = (uint8_t)num(a[3]);
		rc = xioctl(MORVANE_IOCTL_CONFIG, &cfg);
		printf("config rc=%d clock_rate=%u buckets=%u hist_shift=%u run_id=%u seq_check=%u\n", rc,
		       cfg.clock_rate, cfg.buckets, cfg.hist_shift, cfg.run_id, cfg.seq_check);
	} else if (!strcmp(c, "iface") && n == 4) {
		struct morvane_iface_parameters ip = { (uint32_t)num(a[1]), (uint32_t)num(a[2]),
						       ifindex_of(a[3]) };

		printf("iface rc=%d\n", xioctl(MORVANE_IOCTL_SET_IFACE, &ip));
	} else if (!strcmp(c, "stream") && n >= 3) {
		printf("stream rc=%d\n", cmd_stream(a + 1, n - 1));
	} else if (!strcmp(c, "teardown") && n == 3) {
		struct morvane_stream_parameters p;

		// valid stays 0, which sets this record apart from the one cmd_stream() sends with the
		// same ioctl.
		memset(&p, 0, sizeof(p));
		p.port_id = (uint32_t)num(a[1]);
		p.stream = (uint32_t)num(a[2]);
		printf("teardown rc=%d\n", xioctl(MORVANE_IOCTL_SET_STREAM, &p));
	} else if (!strcmp(c, "get") && n == 2) {
		static struct morvane_port_stats st;

		memset(&st, 0, sizeof(st));
		st.port_id = (uint32_t)num(a[1]);
		// A pattern in the reserved bytes shows whether the engine leaves them alone; bytes 0 and
		// 55 are compared after the call.
		memset(st.reserved, 0x5A, sizeof(st.reserved));
		rc = xioctl(MORVANE_IOCTL_GET, &st);
		print_stats("get", rc, &st);
		if (rc == 0) {
			int i, fresh = 1;

			for (i = 0; i < MORVANE_MAX_STREAMS; i++)
				fresh &= st.streams[i].latency_min == 0xFFFFFFFF;
			printf("get reserved_kept=%d all_latency_min_unset=%d\n",
			       st.reserved[0] == 0x5A && st.reserved[55] == 0x5A, fresh);
		}
	} else if (!strcmp(c, "collect") && n == 3) {
		cmd_collect((uint32_t)num(a[1]), atof(a[2]));
	} else if (!strcmp(c, "route") && (n == 2 || n == 3)) {
		struct morvane_route_parameters r = { 0 };
		char s[INET_ADDRSTRLEN], g[INET_ADDRSTRLEN];

		ip(AF_INET, a[1], &r.dst);
		if (n == 3)
			ip(AF_INET, a[2], &r.src);
		rc = xioctl(MORVANE_IOCTL_ROUTE, &r);
		inet_ntop(AF_INET, &r.src, s, sizeof(s));
		inet_ntop(AF_INET, &r.nexthop, g, sizeof(g));
		printf("route rc=%d src=%s nexthop=%s ifindex=%u mtu=%u\n", rc, s, g, r.ifindex, r.mtu);
	} else if (!strcmp(c, "route6") && (n == 2 || n == 3)) {
		struct morvane_route6_parameters r;
		char d[INET6_ADDRSTRLEN], s[INET6_ADDRSTRLEN], g[INET6_ADDRSTRLEN];

		memset(&r, 0, sizeof(r));
		ip(AF_INET6, a[1], r.dst);
		if (n == 3)
			ip(AF_INET6, a[2], r.src);
		rc = xioctl(MORVANE_IOCTL_ROUTE6, &r);
		inet_ntop(AF_INET6, r.dst, d, sizeof(d));
		inet_ntop(AF_INET6, r.src, s, sizeof(s));
		inet_ntop(AF_INET6, r.gateway, g, sizeof(g));
		printf("route6 rc=%d dst=%s src=%s gateway=%s ifindex=%u mtu=%u\n", rc, d, s, g,
		       r.ifindex, r.mtu);
	} else if (!strcmp(c, "inject") && n == 3) {
		static struct morvane_inject in;
		const char *h = a[2];
		size_t i;

		memset(&in, 0, sizeof(in));
		in.ifindex = ifindex_of(a[1]);
		if (!strncmp(h, "len=", 4)) {
			in.len = (uint32_t)num(h + 4);
			memset(in.frame, 0xFF, 6);
			in.frame[12] = 0x88;
			in.frame[13] = 0xB5;
		} else {
			// Two digits make a byte, and a lone last digit is dropped: "ffa" gives one byte, ff.
			// Input beyond the frame array is cut off.
			for (i = 0; h[2 * i] && h[2 * i + 1] && i < sizeof(in.frame); i++)
				in.frame[i] = (uint8_t)(hexval(h[2 * i]) << 4 | hexval(h[2 * i + 1]));
			in.len = (uint32_t)i;
		}
		printf("inject rc=%d\n", xioctl(MORVANE_IOCTL_INJECT, &in));
	} else if (!strcmp(c, "inject_edge") && n == 3) {
		size_t page = (size_t)sysconf(_SC_PAGESIZE);
		// used covers the members before the frame plus N bytes, and the record starts at page -
		// used. With a 4096-byte page and used at 100 it spans 3996 to 4095, so a copy that reads
		// further runs into the PROT_NONE page and faults.
		size_t used = offsetof(struct morvane_inject, frame) + num(a[2]);
		uint8_t *room = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		struct morvane_inject *in;

		// used > page would put the record before the mapping. -12 is -ENOMEM, so a setup failure
		// prints like other results, but the command list stops.
		if (room == MAP_FAILED || used > page || mprotect(room + page, page, PROT_NONE)) {
			printf("inject_edge rc=-12\n");
			return 2;
		}
		in = (struct morvane_inject *)(room + page - used);
		in->ifindex = ifindex_of(a[1]);
		in->len = (uint32_t)num(a[2]);
		memset(in->frame, 0xFF, 6);
		memset(in->frame + 6, 0x02, 6);
		in->frame[12] = 0x88;
		in->frame[13] = 0xB5;
		printf("inject_edge rc=%d\n", xioctl(MORVANE_IOCTL_INJECT, in));
		munmap(room, 2 * page);
	} else if (!strcmp(c, "badioctl") && n == 1) {
		uint8_t junk[64] = { 0 };

		printf("badioctl rc=%d\n", xioctl(_IOWR('x', 8, uint8_t[64]), junk));
	} else if (!strcmp(c, "sleep") && n == 2) {
		// Fractions work: 0.5 becomes 500000 microseconds. This command prints no line.
		usleep((useconds_t)(atof(a[1]) * 1e6));
	} else {
		fprintf(stderr, "mvctl: command %s with %d arguments?\n", c, n - 1);
		return 2;
	}
	// stdout to a pipe is fully buffered; flushing per command lets a reader see each result
	// before the next command runs.
	fflush(stdout);
	return 0;
}

int main(int argc, char **argv)
{
	int i, start = 1;

	fd = open(MORVANE_DEVICE, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		printf("open rc=%d\n", -errno);
		return 1;
	}
	// i runs to argc inclusive, so the end of the arguments closes the last command as "then"
	// would. With mvctl A then B, argc is 4: i = 2 runs argv[1], start becomes 3, and i = 4 runs
	// argv[3].
	for (i = 1; i <= argc; i++) {
		if (i < argc && strcmp(argv[i], "then"))
			continue;
		if (i > start && run(argv + start, i - start))
			return 2;
		start = i + 1;
	}
	close(fd);
	return 0;
}
