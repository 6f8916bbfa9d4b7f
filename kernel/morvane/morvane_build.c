// SPDX-License-Identifier: GPL-2.0
/*
 * Packet builder: the stream check, the writer chain and the frame writer.
 * Shared by the module and user space; see morvane_build.h.
 */
#include "morvane_build.h"

#define MORVANE_EINVAL 22

// Offsets are optional: 0xFFFFFFFF marks an absent header, so offset 0 still counts as present.
static int off_present(__u32 off)
{
	return off != MORVANE_NO_OFFSET;
}

/* A field of width bytes at off lies within every frame of at least min bytes. */
static int field_fits(__u32 off, __u32 width, __u32 min)
{
	// The sum is taken in 64 bits so that a huge offset cannot wrap: 0xFFFFFFFE + 4 would be 2 in
	// 32 bits and pass. Testing against the shortest frame covers the longer ones too.
	return (__u64)off + width <= min;
}

// Counts the entries morvane_packet_builder_init() will append, so each term here must match one
// ADD there. Without that match the limit test no longer bounds the kind array. A stream with a
// footer and checksummed UDP counts 1 + 2 = 3.
unsigned int morvane_writer_count(const struct morvane_stream_parameters *p)
{
	unsigned int n = 0;

	n += p->random_bits_count != 0;
	n += p->range8_count != 0;
	n += p->range16_count != 0;
	n += p->range32_count != 0;
	n += p->fix_ip4_a != 0;
	n += p->fix_ip4_b != 0;
	n += p->fix_ip6_a != 0;
	n += p->fix_ip6_b != 0;
	n += p->fill != 0;
	n += p->footer != 0;
	if (off_present(p->udp_off))
		n += 1 + (p->udp_csum != 0);
	n += off_present(p->tcp_off);
	return n;
}

// Returns 0 with *why cleared, or -22 with *why naming the first rule broken. The frame writers do
// no bounds checks of their own on offsets and rely on this having passed.
int morvane_stream_check(const struct morvane_stream_parameters *p,
			 __u32 frame_limit, __u32 min_frame, const char **why)
{
	__u32 min = p->min_len;
	__u32 i;

#define REFUSE(msg) do { *why = (msg); return -MORVANE_EINVAL; } while (0)
	if (p->header_len > MORVANE_HEADER_MAX)
		REFUSE("header_len above 256");
	// The whole template is copied into each frame, so it has to fit the shortest one.
	if (p->header_len > min)
		REFUSE("header_len above min_len");
	if (min > p->max_len)
		REFUSE("min_len above max_len");
	if (p->max_len > frame_limit)
		REFUSE("max_len above the frame limit");
	if (min < min_frame)
		REFUSE("min_len below the link-layer header");
	if (p->rate_pps < 0 || p->rate_mbps < 0)
		REFUSE("negative rate");
	// Must come before the loops below, which use these counts to index arrays of 16 entries.
	if (p->random_bits_count > MORVANE_FIELDS_MAX || p->range8_count > MORVANE_FIELDS_MAX ||
	    p->range16_count > MORVANE_FIELDS_MAX || p->range32_count > MORVANE_FIELDS_MAX)
		REFUSE("more than 16 random fields of one kind");
	if (morvane_writer_count(p) > MORVANE_WRITERS_MAX)
		REFUSE("more than 12 field writers");
	for (i = 0; i < p->random_bits_count; i++)
		if (!field_fits(p->random_bits_offset[i], 1, min))
			REFUSE("random bits beyond min_len");
	for (i = 0; i < p->range8_count; i++)
		if (!field_fits(p->range8[i].offset, 1, min))
			REFUSE("range8 beyond min_len");
	for (i = 0; i < p->range16_count; i++)
		if (!field_fits(p->range16[i].offset, 2, min))
			REFUSE("range16 beyond min_len");
	for (i = 0; i < p->range32_count; i++)
		if (!field_fits(p->range32[i].offset, 4, min))
			REFUSE("range32 beyond min_len");
	/* Header A's addresses feed the pseudo-header even without its fix. */
	if (off_present(p->ip4_a_off) && !field_fits(p->ip4_a_off, 20, min))
		REFUSE("IPv4 header A beyond min_len");
	if (off_present(p->ip4_b_off) && !field_fits(p->ip4_b_off, 20, min))
		REFUSE("IPv4 header B beyond min_len");
	if (off_present(p->ip6_a_off) && !field_fits(p->ip6_a_off, 40, min))
		REFUSE("IPv6 header A beyond min_len");
	if (off_present(p->ip6_b_off) && !field_fits(p->ip6_b_off, 40, min))
		REFUSE("IPv6 header B beyond min_len");
	// A fix writer uses its offset unconditionally; with the absent marker it would write far
	// outside the frame.
	if ((p->fix_ip4_a && !off_present(p->ip4_a_off)) || (p->fix_ip4_b && !off_present(p->ip4_b_off)) ||
	    (p->fix_ip6_a && !off_present(p->ip6_a_off)) || (p->fix_ip6_b && !off_present(p->ip6_b_off)))
		REFUSE("header fix without its header");
	if (off_present(p->udp_off) && !field_fits(p->udp_off, 8, min))
		REFUSE("UDP header beyond min_len");
	if (off_present(p->tcp_off) && !field_fits(p->tcp_off, 20, min))
		REFUSE("TCP header beyond min_len");
	// Keeps len - 18 from wrapping in the footer writer, even for the shortest frame.
	if (p->footer && !field_fits(0, MORVANE_FOOTER_LEN, min))
		REFUSE("footer beyond min_len");
#undef REFUSE
	*why = 0;
	return 0;
}

// Turns the record into an ordered list of writers, which morvane_write_frame() runs for each
// frame. Returns 1 on success, and 0 if the chain is already filled or would overflow; a used
// stream needs morvane_packet_builder_cleanup() first.
int morvane_packet_builder_init(struct morvane_build_stream *s)
{
	const struct morvane_stream_parameters *p = &s->params;
	struct morvane_writer_chain *c = &s->chain;

	if (c->count != 0 || morvane_writer_count(p) > MORVANE_WRITERS_MAX)
		return 0;
#define ADD(cond, k) do { if (cond) c->kind[c->count++] = (k); } while (0)
	// The order of these lines is the order of writing. Random fields come before the IPv4 header
	// checksum that may cover them, and the UDP and TCP checksums come last because they also sum
	// the fill and the footer.
	ADD(p->random_bits_count, MORVANE_W_RANDOM_BITS);
	ADD(p->range8_count, MORVANE_W_RANGE8);
	ADD(p->range16_count, MORVANE_W_RANGE16);
	ADD(p->range32_count, MORVANE_W_RANGE32);
	ADD(p->fix_ip4_a, MORVANE_W_IP4_A);
	ADD(p->fix_ip4_b, MORVANE_W_IP4_B);
	ADD(p->fix_ip6_a, MORVANE_W_IP6_A);
	ADD(p->fix_ip6_b, MORVANE_W_IP6_B);
	ADD(p->fill, MORVANE_W_FILL);
	ADD(p->footer, MORVANE_W_FOOTER);
	ADD(off_present(p->udp_off), MORVANE_W_UDP_LEN);
	ADD(off_present(p->udp_off) && p->udp_csum, MORVANE_W_UDP_CSUM);
	ADD(off_present(p->tcp_off), MORVANE_W_TCP_CSUM);
#undef ADD
	return 1;
}

void morvane_packet_builder_cleanup(struct morvane_build_stream *s)
{
	// Only the chain is reset; the record and the sequence counter stay, so init can build the
	// chain again.
	memset(&s->chain, 0, sizeof(s->chain));
}

__u32 morvane_frame_len(const struct morvane_build_stream *s, morvane_rng *rng)
{
	__u32 min = s->params.min_len, max = s->params.max_len;

	if (min >= max)
		return min;
	// max_len is exclusive: 60 and 64 give lengths 60 to 63. Equal limits returned above, which
	// also avoids a modulo by zero and draws no random number.
	return min + morvane_rng_next(rng) % (max - min);
}

static void put_be16(__u8 *p, __u32 v)
{
	p[0] = (__u8)(v >> 8);
	p[1] = (__u8)v;
}

static void put_be32(__u8 *p, __u32 v)
{
	p[0] = (__u8)(v >> 24);
	p[1] = (__u8)(v >> 16);
	p[2] = (__u8)(v >> 8);
	p[3] = (__u8)v;
}

// Replaces only the bits set in the mask. Template byte 0x45 with mask 0x0F and random byte 0xA7
// becomes 0x47.
static void write_random_bits(const struct morvane_stream_parameters *p, morvane_rng *rng,
			      __u8 *f)
{
	__u32 i;

	for (i = 0; i < p->random_bits_count; i++) {
		__u8 mask = p->random_bits_mask[i];
		__u8 *b = f + p->random_bits_offset[i];

		*b = (__u8)((*b & ~mask) | (morvane_rng_next(rng) & mask));
	}
}

/* width 1, 2 or 4 bytes; the random number is cut to the width before the modulo. */
static void write_ranges(const struct morvane_range *r, __u32 n, unsigned int width,
			 morvane_rng *rng, __u8 *f)
{
	__u32 i, v;

	for (i = 0; i < n; i++) {
		v = morvane_rng_next(rng);
		if (width == 1)
			v &= 0xFF;
		else if (width == 2)
			v &= 0xFFFF;
		if (r[i].span)
			v %= r[i].span;
		// With width 1, base 5 and span 10, a draw of 0x1234 is cut to 0x34 = 52, then 52 % 10 + 5
		// = 7. A sum too large for the field loses its high bits: base 250 plus 9 is stored as 3.
		v += r[i].base;
		if (width == 1)
			f[r[i].offset] = (__u8)v;
		else if (width == 2)
			put_be16(f + r[i].offset, v);
		else
			put_be32(f + r[i].offset, v);
	}
}

static void fix_ip4(__u8 *f, __u32 len, __u32 off)
{
	__u8 *h = f + off;
	// The low nibble counts 32-bit words, so 0x45 gives 20 bytes. It can claim up to 60, while the
	// stream check guarantees only 20.
	__u32 hl = (__u32)(h[0] & 0x0F) * 4;

	/* A header length that runs past the frame is cut to the frame. */
	if (hl > len - off)
		hl = len - off;
	put_be16(h + 2, len - off);
	// The checksum field must be zero while the header is summed, and the length above must
	// already be in place.
	h[10] = 0;
	h[11] = 0;
	{
		__u16 c = morvane_csum_fold(morvane_csum_add(h, (int)hl, 0));

		memcpy(h + 10, &c, 2);
	}
}

static void fix_ip6(__u8 *f, __u32 len, __u32 off)
{
	// The IPv6 payload length leaves out the fixed 40-byte header; the stream check ensures the
	// subtraction cannot wrap.
	put_be16(f + off + 4, len - off - 40);
}

static void write_fill(const struct morvane_stream_parameters *p, morvane_rng *rng,
		       __u8 *f, __u32 len)
{
	// Filling starts after the template, so header bytes survive. An unknown mode leaves the rest
	// of the buffer as it was.
	__u32 i, start = p->header_len;

	if (len <= start)
		return;
	switch (p->fill) {
	case MORVANE_FILL_RANDOM:
		for (i = start; i < len; i++)
			f[i] = (__u8)morvane_rng_next(rng);
		break;
	case MORVANE_FILL_BYTE:
		memset(f + start, p->fill_byte, len - start);
		break;
	case MORVANE_FILL_COUNT:
		// The count starts at 0 after the header and wraps after 255.
		for (i = start; i < len; i++)
			f[i] = (__u8)(i - start);
		break;
	default:
		break;
	}
}

// Needs covered <= len and len >= 18. The result is never 0, since a stored 0 means no checksum.
__u16 morvane_footer_csum(const __u8 *frame, __u32 len, __u32 covered)
{
	__u32 start = len - covered;
	__u32 field = len - MORVANE_FOOTER_LEN + MORVANE_FOOTER_CSUM;
	morvane_sum sum;
	__u16 c;

	/* The checksum field counts as zero: sum around it when it is covered. */
	if (field >= start) {
		// For len 100 and covered 60, start is 40 and the field is at 84: bytes 40 to 83 are
		// summed, then 86 to 99. The second part is joined at offset 46, because a byte's weight
		// in the sum depends on whether its offset is odd or even.
		sum = morvane_csum_add(frame + start, (int)(field - start), 0);
		sum = morvane_csum_block_add(sum,
					     morvane_csum_add(frame + field + 2, (int)(len - field - 2), 0),
					     field + 2 - start);
	} else {
		sum = morvane_csum_add(frame + start, (int)covered, 0);
	}
	c = morvane_csum_fold(sum);
	return c ? c : 0xFFFF;
}

static void write_footer(struct morvane_build_stream *s, __u8 *f, __u32 len)
{
	const struct morvane_stream_parameters *p = &s->params;
	__u8 *t = f + len - MORVANE_FOOTER_LEN;
	__u32 seq = 0;

	t[0] = MORVANE_FOOTER_MAGIC0;
	t[1] = MORVANE_FOOTER_MAGIC1;
	t[2] = 0;
	t[3] = 0;
	memcpy(t + MORVANE_FOOTER_INSTANCE, &s->instance, 2);
	t[MORVANE_FOOTER_RUN_ID] = s->run_id;
	t[MORVANE_FOOTER_STREAM] = (__u8)p->stream;
	t[8] = 0;
	t[9] = 0;
	// The counter advances only with sequence checking on, once per frame written.
	if (s->seq_check)
		seq = s->tx_seq++;
	put_be32(t + MORVANE_FOOTER_SEQ, seq);
	put_be32(t + MORVANE_FOOTER_TIME, morvane_now_ns32());
	// The checksum comes last, as it covers the footer fields set above. With len 100 and start
	// 42, covered is 58; a frame that ends at or before the start keeps both fields zero.
	if (p->footer_csum_from != MORVANE_NO_FOOTER_CSUM && len > p->footer_csum_from) {
		__u32 covered = len - p->footer_csum_from;
		__u16 c;

		put_be16(t + MORVANE_FOOTER_CSUM_LEN, covered);
		c = morvane_footer_csum(f, len, covered);
		memcpy(t + MORVANE_FOOTER_CSUM, &c, 2);
	}
}

/* Checksum of the transport bytes from off with the pseudo-header of header A. */
static __u16 transport_csum(const struct morvane_stream_parameters *p, const __u8 *f,
			    __u32 len, __u32 off, __u8 proto)
{
	__u32 tlen = len - off;
	morvane_sum sum = morvane_csum_add(f + off, (int)tlen, 0);

	// IPv6 header A wins if both are present. Its addresses lie at 8 and 24, those of IPv4 at 12
	// and 16. With neither, the sum has no pseudo-header.
	if (off_present(p->ip6_a_off))
		return morvane_csum_ip6(f + p->ip6_a_off + 8, f + p->ip6_a_off + 24, tlen, proto, sum);
	if (off_present(p->ip4_a_off))
		return morvane_csum_ip4(f + p->ip4_a_off + 12, f + p->ip4_a_off + 16, tlen, proto, sum);
	return morvane_csum_fold(sum);
}

// Needs a record that passed the check, an initialised chain, and a buffer of len bytes with len
// from morvane_frame_len(). Bytes after the template that no writer touches keep the buffer's old
// contents.
void morvane_write_frame(struct morvane_build_stream *s, morvane_rng *rng,
			 __u8 *f, __u32 len)
{
	const struct morvane_stream_parameters *p = &s->params;
	__u32 i;
	__u16 c;

	// Copying the template anew gives masked random bits the same starting bytes in each frame.
	memcpy(f, p->header, p->header_len);
	for (i = 0; i < s->chain.count; i++) {
		switch (s->chain.kind[i]) {
		case MORVANE_W_RANDOM_BITS:
			write_random_bits(p, rng, f);
			break;
		case MORVANE_W_RANGE8:
			write_ranges(p->range8, p->range8_count, 1, rng, f);
			break;
		case MORVANE_W_RANGE16:
			write_ranges(p->range16, p->range16_count, 2, rng, f);
			break;
		case MORVANE_W_RANGE32:
			write_ranges(p->range32, p->range32_count, 4, rng, f);
			break;
		case MORVANE_W_IP4_A:
			fix_ip4(f, len, p->ip4_a_off);
			break;
		case MORVANE_W_IP4_B:
			fix_ip4(f, len, p->ip4_b_off);
			break;
		case MORVANE_W_IP6_A:
			fix_ip6(f, len, p->ip6_a_off);
			break;
		case MORVANE_W_IP6_B:
			fix_ip6(f, len, p->ip6_b_off);
			break;
		case MORVANE_W_FILL:
			write_fill(p, rng, f, len);
			break;
		case MORVANE_W_FOOTER:
			write_footer(s, f, len);
			break;
		case MORVANE_W_UDP_LEN:
			put_be16(f + p->udp_off + 4, len - p->udp_off);
			break;
		case MORVANE_W_UDP_CSUM:
			f[p->udp_off + 6] = 0;
			f[p->udp_off + 7] = 0;
			c = transport_csum(p, f, len, p->udp_off, 17);
			// In UDP a zero checksum means none was computed, so a computed 0 is sent as its
			// equivalent 0xFFFF. TCP has no such rule and stores the result as is.
			if (c == 0)
				c = 0xFFFF;
			memcpy(f + p->udp_off + 6, &c, 2);
			break;
		case MORVANE_W_TCP_CSUM:
			f[p->tcp_off + 16] = 0;
			f[p->tcp_off + 17] = 0;
			c = transport_csum(p, f, len, p->tcp_off, 6);
			memcpy(f + p->tcp_off + 16, &c, 2);
			break;
		default:
			break;
		}
	}
}
