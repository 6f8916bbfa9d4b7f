// SPDX-License-Identifier: GPL-2.0
/*
 * swctl: control tool of the switch framework, for the private ioctls of
 * ports and switch devices (0x89F0-0x89FE) and the control socket (netlink
 * protocol 31). Built as a static 32-bit program, like the router's own
 * tools; the ioctl records carry 32-bit user addresses.
 *
 *   swctl type DEV            switch type and switch device name (0x89F0)
 *   swctl index DEV           switch index (0x89F1)
 *   swctl portnum DEV         port number (0x89FA)
 *   swctl isolate DEV GROUP   isolation group (0x89F4)
 *   swctl link DEV 0|1        port link flag (0x89FE sub-command 38)
 *   swctl regread SW REG N    N registers from REG (switch 0x89F8)
 *   swctl raw DEV CMD W0 W1   any private command (0x89F0-0x89FE), the words
 *   swctl drvinfo DEV         marker, capability flags and L2 MTU of -i
 *   swctl selftest DEV FLAGS  ethtool self test with raw flags
 *   swctl extadd SW MAC       new external link (sub-command 34), its ifindex
 *   swctl extdel SW IFINDEX   delete an external link (35)
 *   swctl extbind SW LINK PORT NUMBER   bind link to port (39; ifindexes)
 *   swctl extunbind SW LINK   unbind a link (40)
 *   swctl nl INDEX CLASS CMD  request on the control socket, print the reply
 *   swctl nlshort INDEX       a 27-byte request, which must go unanswered
 *
 * Exit status: 0, or the errno of the failed call.
 */
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define SW_NL_PROTO 31

static int sw_fail(const char *what)
{
	int e = errno;

	printf("error: %s: %s\n", what, strerror(e));
	return e ? e : 1;
}

static int sw_ioctl(const char *dev, int cmd, void *data)
{
	struct ifreq ifr;
	int fd, rc, e;

	memset(&ifr, 0, sizeof(ifr));
	if (strlen(dev) >= sizeof(ifr.ifr_name)) {
		errno = EINVAL;
		return -1;
	}
	strcpy(ifr.ifr_name, dev);
	ifr.ifr_data = data;
	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return -1;
	rc = ioctl(fd, cmd, &ifr);
	e = errno;
	close(fd);
	errno = e;
	return rc;
}

static uint32_t sw_addr(const void *p)
{
	return (uint32_t)(uintptr_t)p;
}

static unsigned long sw_num(const char *s)
{
	return strtoul(s, NULL, 0);
}

static int cmd_words(const char *dev, int cmd, uint32_t w0, uint32_t w1,
		     const char *label)
{
	uint32_t w[2] = { w0, w1 };

	if (sw_ioctl(dev, cmd, w) < 0)
		return sw_fail(label);
	printf("%s w0=%u w1=%u\n", label, w[0], w[1]);
	return 0;
}

static int cmd_type(const char *dev)
{
	char name[16] = "";
	uint32_t w[2] = { 0, sw_addr(name) };

	if (sw_ioctl(dev, SIOCDEVPRIVATE + 0, w) < 0)
		return sw_fail("type");
	printf("type=%u switch=%s\n", w[0], name);
	return 0;
}

static int cmd_regread(const char *dev, uint32_t reg, uint32_t n)
{
	uint32_t vals[64];
	struct { uint32_t w[2]; uint32_t rev; uint32_t dst; } rec = {
		{ reg, n }, 0, sw_addr(vals) };
	uint32_t i;

	if (n > 64) {
		errno = EINVAL;
		return sw_fail("regread");
	}
	if (sw_ioctl(dev, SIOCDEVPRIVATE + 8, &rec) < 0)
		return sw_fail("regread");
	for (i = 0; i < n; i++)
		printf("%08x\n", vals[i]);
	return 0;
}

static int cmd_drvinfo(const char *dev)
{
	struct ethtool_drvinfo di;
	uint32_t words[3];

	memset(&di, 0, sizeof(di));
	di.cmd = ETHTOOL_GDRVINFO;
	if (sw_ioctl(dev, SIOCETHTOOL, &di) < 0)
		return sw_fail("drvinfo");
	memcpy(words, di.reserved2, sizeof(words));
	printf("driver=%s marker=%08x caps=%08x l2mtu=%u\n", di.driver,
	       words[0], words[1], words[2]);
	return 0;
}

static int cmd_selftest(const char *dev, uint32_t flags)
{
	struct { struct ethtool_test t; uint64_t data[4]; } rec;

	memset(&rec, 0, sizeof(rec));
	rec.t.cmd = ETHTOOL_TEST;
	rec.t.flags = flags;
	if (sw_ioctl(dev, SIOCETHTOOL, &rec) < 0)
		return sw_fail("selftest");
	printf("selftest flags=%x\n", rec.t.flags);
	return 0;
}

static int cmd_extadd(const char *dev, const char *mac)
{
	struct { uint32_t w[2]; uint8_t addr[6]; } rec = { { 34, 0 }, { 0 } };
	unsigned int b[6];
	int i;

	if (sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
		   &b[5]) != 6) {
		errno = EINVAL;
		return sw_fail("extadd");
	}
	for (i = 0; i < 6; i++)
		rec.addr[i] = (uint8_t)b[i];
	if (sw_ioctl(dev, SIOCDEVPRIVATE + 0xE, &rec) < 0)
		return sw_fail("extadd");
	printf("ifindex=%u\n", rec.w[1]);
	return 0;
}

static int cmd_extbind(const char *dev, uint32_t link, uint32_t port,
		       uint16_t number)
{
	struct __attribute__((packed)) {
		uint32_t w[2];
		uint32_t link, port;
		uint16_t number;
	} rec = { { 39, 0 }, link, port, number };

	if (sw_ioctl(dev, SIOCDEVPRIVATE + 0xE, &rec) < 0)
		return sw_fail("extbind");
	printf("bound\n");
	return 0;
}

struct sw_msg {
	struct nlmsghdr h;
	uint32_t w[3];
};

static int cmd_nl(uint32_t index, uint32_t cls, uint32_t cmd, size_t len)
{
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK };
	struct timeval tv = { .tv_sec = 3 };
	struct sw_msg m;
	char buf[4096];
	ssize_t n;
	int fd;

	fd = socket(AF_NETLINK, SOCK_RAW, SW_NL_PROTO);
	if (fd < 0)
		return sw_fail("socket");
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0)
		return sw_fail("bind");
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	memset(&m, 0, sizeof(m));
	m.h.nlmsg_len = (uint32_t)len;
	m.h.nlmsg_type = (uint16_t)((cls << 8) | (cmd & 0xFF));
	m.h.nlmsg_flags = NLM_F_REQUEST;
	m.h.nlmsg_seq = 77;
	m.w[0] = index;
	if (send(fd, &m, len, 0) < 0)
		return sw_fail("send");
	n = recv(fd, buf, sizeof(buf), 0);
	if (n < 0) {
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			printf("no reply\n");
			close(fd);
			return len < sizeof(m) ? 0 : ETIMEDOUT;
		}
		return sw_fail("recv");
	}
	close(fd);
	if ((size_t)n >= sizeof(struct nlmsghdr)) {
		const struct nlmsghdr *h = (const void *)buf;

		if (h->nlmsg_type == NLMSG_ERROR &&
		    (size_t)n >= sizeof(*h) + sizeof(struct nlmsgerr)) {
			const struct nlmsgerr *e = (const void *)(h + 1);

			errno = -e->error;
			return sw_fail("request");
		}
		if ((size_t)n >= sizeof(struct sw_msg)) {
			const struct sw_msg *r = (const void *)buf;

			printf("reply class=%u cmd=%u seq=%u w1=%u w2=%u w3=%u\n",
			       r->h.nlmsg_type >> 8, r->h.nlmsg_type & 0xFF,
			       r->h.nlmsg_seq, r->w[0], r->w[1], r->w[2]);
			return 0;
		}
	}
	errno = EPROTO;
	return sw_fail("reply");
}

static int usage(void)
{
	fprintf(stderr, "usage: swctl type|index|portnum|isolate|link|regread|drvinfo|selftest|extadd|extdel|extbind|extunbind|nl|nlshort|raw ...\n");
	return 2;
}

int main(int argc, char **argv)
{
	const char *c;

	if (argc < 3)
		return usage();
	c = argv[1];
	if (!strcmp(c, "type"))
		return cmd_type(argv[2]);
	if (!strcmp(c, "index"))
		return cmd_words(argv[2], SIOCDEVPRIVATE + 1, 0, 0, "index");
	if (!strcmp(c, "portnum"))
		return cmd_words(argv[2], SIOCDEVPRIVATE + 0xA, 0, 0, "portnum");
	if (!strcmp(c, "isolate") && argc == 4)
		return cmd_words(argv[2], SIOCDEVPRIVATE + 4,
				 (uint32_t)sw_num(argv[3]), 0, "isolate");
	if (!strcmp(c, "link") && argc == 4)
		return cmd_words(argv[2], SIOCDEVPRIVATE + 0xE, 38,
				 (uint32_t)sw_num(argv[3]), "link");
	if (!strcmp(c, "regread") && argc == 5)
		return cmd_regread(argv[2], (uint32_t)sw_num(argv[3]),
				   (uint32_t)sw_num(argv[4]));
	if (!strcmp(c, "raw") && argc == 6)
		return cmd_words(argv[2], (int)sw_num(argv[3]),
				 (uint32_t)sw_num(argv[4]),
				 (uint32_t)sw_num(argv[5]), "raw");
	if (!strcmp(c, "drvinfo"))
		return cmd_drvinfo(argv[2]);
	if (!strcmp(c, "selftest") && argc == 4)
		return cmd_selftest(argv[2], (uint32_t)sw_num(argv[3]));
	if (!strcmp(c, "extadd") && argc == 4)
		return cmd_extadd(argv[2], argv[3]);
	if (!strcmp(c, "extdel") && argc == 4)
		return cmd_words(argv[2], SIOCDEVPRIVATE + 0xE, 35,
				 (uint32_t)sw_num(argv[3]), "extdel");
	if (!strcmp(c, "extbind") && argc == 6)
		return cmd_extbind(argv[2], (uint32_t)sw_num(argv[3]),
				   (uint32_t)sw_num(argv[4]),
				   (uint16_t)sw_num(argv[5]));
	if (!strcmp(c, "extunbind") && argc == 4)
		return cmd_words(argv[2], SIOCDEVPRIVATE + 0xE, 40,
				 (uint32_t)sw_num(argv[3]), "extunbind");
	if (!strcmp(c, "nl") && argc == 5)
		return cmd_nl((uint32_t)sw_num(argv[2]), (uint32_t)sw_num(argv[3]),
			      (uint32_t)sw_num(argv[4]), sizeof(struct sw_msg));
	if (!strcmp(c, "nlshort"))
		return cmd_nl((uint32_t)sw_num(argv[2]), 1, 1,
			      sizeof(struct sw_msg) - 1);
	return usage();
}
