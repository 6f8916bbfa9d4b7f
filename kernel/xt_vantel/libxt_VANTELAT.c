// SPDX-License-Identifier: GPL-2.0
/*
 * iptables extension of the VANTELAT target:
 *   iptables -t nat -A POSTROUTING -o wan -p udp -j VANTELAT [--to-ports LO[-HI]]
 *            [--to-source ADDR[-ADDR]] [--random]
 *   iptables -t nat -A PREROUTING -i wan -p udp -j VANTELAT
 * The rule record is the kernel's one-range NAT record.
 */
#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xtables.h>
#include <linux/netfilter/nf_nat.h>

// Turns the options of an iptables rule into the NAT range record stored in that rule, and turns
// the record back into text for listing and saving. The constructor registers the target; for each
// new rule the init hook runs first, then the parse hook once per option given. Every option sets
// its own flag in the single range, and printing looks at a field only if its flag is set, so
// flags and fields have to change together.
enum { O_TO_PORTS, O_TO_SOURCE, O_RANDOM };

// Both range options are taken as plain strings because the parsers below split them at the dash
// themselves. The ids are what vantel_parse switches on.
static const struct xt_option_entry vantel_opts[] = {
	{ .name = "to-ports", .id = O_TO_PORTS, .type = XTTYPE_STRING },
	{ .name = "to-source", .id = O_TO_SOURCE, .type = XTTYPE_STRING },
	{ .name = "random", .id = O_RANDOM, .type = XTTYPE_NONE },
	XTOPT_TABLEEND,
};

static void vantel_help(void)
{
	printf("VANTELAT target options:\n"
	       " --to-ports port[-port]      external ports (default 1024-65535)\n"
	       " --to-source addr[-addr]     external addresses (default: the output interface's)\n"
	       " --random                    start the port search at a random port\n");
}

// Sets the range count before any option is seen, so a rule without options still carries a record
// of one range.
static void vantel_init(struct xt_entry_target *t)
{
	struct nf_nat_ipv4_multi_range_compat *mr = (void *)t->data;

	mr->rangesize = 1;
}

// Reads one decimal port that ends at the end of the string or at a dash: for "2000-3000" the
// first call stops at the dash and gives 2000, the second starts after it and gives 3000. The
// whole argument is passed along just for the error text.
static unsigned int port_of(const char *s, const char *all)
{
	char *end;
	unsigned long v = strtoul(s, &end, 10);

	// The test end == s catches a missing number, as in the upper half of "2000-". xtables_error
	// ends the program, so no bad value is returned.
	if (end == s || (*end && *end != '-') || v == 0 || v > 65535)
		xtables_error(PARAMETER_PROBLEM, "VANTELAT: bad port range \"%s\"", all);
	return (unsigned int)v;
}

static void parse_ports(const char *arg, struct nf_nat_ipv4_range *r)
{
	const char *dash = strchr(arg, '-');
	// Without a dash both ends are the same port, so "5000" becomes the range 5000 to 5000.
	unsigned int lo = port_of(arg, arg), hi = dash ? port_of(dash + 1, arg) : lo;

	if (hi < lo)
		xtables_error(PARAMETER_PROBLEM, "VANTELAT: port range \"%s\" runs backwards", arg);
	r->flags |= NF_NAT_RANGE_PROTO_SPECIFIED;
	// The record holds ports in network byte order; the comparison above needs them in host order.
	r->min.udp.port = htons((uint16_t)lo);
	r->max.udp.port = htons((uint16_t)hi);
}

static void parse_source(const char *arg, struct nf_nat_ipv4_range *r)
{
	char buf[64];
	char *dash;

	// Has to come before the copy: 63 characters and the terminator are all that buf holds.
	if (strlen(arg) >= sizeof(buf))
		xtables_error(PARAMETER_PROBLEM, "VANTELAT: bad address range \"%s\"", arg);
	strcpy(buf, arg);
	dash = strchr(buf, '-');
	// Cuts the copy in two, since inet_pton accepts nothing after the address. The argument itself
	// stays whole for the error messages.
	if (dash)
		*dash++ = '\0';
	if (inet_pton(AF_INET, buf, &r->min_ip) != 1 ||
	    inet_pton(AF_INET, dash ? dash : buf, &r->max_ip) != 1)
		xtables_error(PARAMETER_PROBLEM, "VANTELAT: bad address range \"%s\"", arg);
	// The addresses are stored in network order, so they are converted before comparing; on a
	// little-endian machine the raw values would let the last octet weigh most.
	if (ntohl(r->max_ip) < ntohl(r->min_ip))
		xtables_error(PARAMETER_PROBLEM, "VANTELAT: address range \"%s\" runs backwards", arg);
	r->flags |= NF_NAT_RANGE_MAP_IPS;
}

static void vantel_parse(struct xt_option_call *cb)
{
	struct nf_nat_ipv4_multi_range_compat *mr = cb->data;

	// The library's own option checks run first and fill in cb->arg, which the cases below read.
	xtables_option_parse(cb);
	switch (cb->entry->id) {
	case O_TO_PORTS:
		parse_ports(cb->arg, &mr->range[0]);
		break;
	case O_TO_SOURCE:
		parse_source(cb->arg, &mr->range[0]);
		break;
	case O_RANDOM:
		mr->range[0].flags |= NF_NAT_RANGE_PROTO_RANDOM;
		break;
	}
}

// The lead is empty for listings and "--" for saved rules, so that saved text can be parsed again
// as options. With "--" and port 5000 at both ends it prints " --to-ports 5000".
static void show(const struct xt_entry_target *t, const char *lead)
{
	const struct nf_nat_ipv4_multi_range_compat *mr = (const void *)t->data;
	const struct nf_nat_ipv4_range *r = &mr->range[0];
	char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];

	if (r->flags & NF_NAT_RANGE_MAP_IPS) {
		inet_ntop(AF_INET, &r->min_ip, a, sizeof(a));
		inet_ntop(AF_INET, &r->max_ip, b, sizeof(b));
		if (r->min_ip == r->max_ip)
			printf(" %sto-source %s", lead, a);
		else
			printf(" %sto-source %s-%s", lead, a, b);
	}
	if (r->flags & NF_NAT_RANGE_PROTO_SPECIFIED) {
		if (r->min.udp.port == r->max.udp.port)
			printf(" %sto-ports %u", lead, ntohs(r->min.udp.port));
		else
			printf(" %sto-ports %u-%u", lead, ntohs(r->min.udp.port), ntohs(r->max.udp.port));
	}
	if (r->flags & NF_NAT_RANGE_PROTO_RANDOM)
		printf(" %srandom", lead);
}

static void vantel_print(const void *ip, const struct xt_entry_target *t, int numeric)
{
	show(t, "");
}

static void vantel_save(const void *ip, const struct xt_entry_target *t)
{
	show(t, "--");
}

// size and userspacesize are equal, so the whole record counts when iptables compares rules, for
// instance to find the one to delete.
static struct xtables_target vantel_tg_reg = {
	.name = "VANTELAT",
	.version = XTABLES_VERSION,
	.revision = 0,
	.family = NFPROTO_IPV4,
	.size = XT_ALIGN(sizeof(struct nf_nat_ipv4_multi_range_compat)),
	.userspacesize = XT_ALIGN(sizeof(struct nf_nat_ipv4_multi_range_compat)),
	.help = vantel_help,
	.init = vantel_init,
	.x6_parse = vantel_parse,
	.print = vantel_print,
	.save = vantel_save,
	.x6_options = vantel_opts,
};

/* Runs when iptables loads the extension. */
static void __attribute__((constructor)) vantel_register(void)
{
	xtables_register_target(&vantel_tg_reg);
}
