// SPDX-License-Identifier: GPL-2.0
/*
 * The x_tables target VANTELAT (table "nat", IPv4): outbound UDP flows of
 * one internal endpoint leave with one external port whatever the remote
 * endpoint, and any remote host reaches the endpoint through that port.
 * The NAT itself is the connection-tracking NAT core's.
 */
#include <linux/inetdevice.h>
#include <linux/module.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter_ipv4.h>
#include <linux/random.h>
#include <net/net_namespace.h>
#include <net/netns/generic.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_nat.h>
#include <net/route.h>

#include "vantel.h"

#define VANTEL_SNAT_BIT 21	/* status bit of a connection mapped outbound */
#define VANTEL_DNAT_BIT 20	/* and of one mapped inbound */
#define VANTEL_PORT_LOW 1024
#define VANTEL_PORT_HIGH 65535

// Shared by all namespaces. It has to exist before the first rule can be destroyed, because
// vantel_destroy queues work on it.
struct workqueue_struct *vantel_wq;
// Filled in by register_pernet_subsys through vantel_net_ops.id; vantel_pernet is meaningful only
// after that.
static unsigned int vantel_net_id;

struct vantel_net *vantel_pernet(struct net *net)
{
	return net_generic(net, vantel_net_id);
}

// Returns the first address of the device that is not marked secondary, or 0 when it has none. The
// address is copied out by value, so nothing read under RCU is used after the unlock.
static __be32 first_primary_addr(const struct net_device *dev)
{
	const struct in_device *in_dev;
	const struct in_ifaddr *ifa;
	__be32 addr = 0;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (in_dev) {
		in_dev_for_each_ifa_rcu(ifa, in_dev) {
			if (ifa->ifa_flags & IFA_F_SECONDARY)
				continue;
			addr = ifa->ifa_local;
			break;
		}
	}
	rcu_read_unlock();
	return addr;
}

/* A port of [lo, hi] whose record for the interface is not confirmed. */
static bool port_free(struct vantel_net *vn, int ifindex, u16 port)
{
	// Not a plain test: vantel_confirm_conn frees a record whose connections are all gone, so
	// asking about a port also reclaims it. A port without a record gives NULL, which is not
	// confirmed and thus counts as free. Needs vn->lock.
	return !vantel_confirm_conn(vn, vantel_find_ext(vn, ifindex, port));
}

/* Scans the range once from start on; 0 when every port is held. */
static u16 scan_ports(struct vantel_net *vn, int ifindex, u32 lo, u32 hi, u32 start)
{
	// The count is kept in 32 bits because a full range of 0 to 65535 has 65536 ports, one more
	// than a u16 can hold.
	u32 n = hi - lo + 1, i, port;

	for (i = 0; i < n; i++) {
		// The modulo wraps the scan back to lo. With lo 5000, hi 5003 and start 5002 the order is
		// 5002, 5003, 5000, 5001.
		port = lo + (start - lo + i) % n;
		if (port_free(vn, ifindex, (u16)port))
			return (u16)port;
	}
	return 0;
}

// Maps a new outbound flow. An endpoint with a confirmed record reuses its external port;
// otherwise a port is chosen, the NAT core applies it, and a record is made from the result. The
// flow's original tuple is then added to the record, which keeps it alive as long as that
// connection exists.
static unsigned int vantel_do_snat(struct sk_buff *skb, const struct xt_action_param *par)
{
	const struct nf_nat_ipv4_multi_range_compat *mr = par->targinfo;
	const struct nf_nat_ipv4_range *r = &mr->range[0];
	struct vantel_net *vn = vantel_pernet(xt_net(par));
	const struct net_device *out = xt_out(par);
	const struct nf_conntrack_tuple *orig;
	struct nf_nat_range2 range = {};
	enum ip_conntrack_info ctinfo;
	struct vantel_conn *c;
	struct nf_conn *ct;
	u32 lo = VANTEL_PORT_LOW, hi = VANTEL_PORT_HIGH;
	unsigned int rc;
	bool have;
	u16 port, p;

	ct = nf_ct_get(skb, &ctinfo);
	if (!ct)
		return XT_CONTINUE;
	orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	if (orig->dst.protonum != IPPROTO_UDP) {
		net_info_ratelimited("vantel_do_snat: endpoint-independent-nat supports only udp connections\n");
		return NF_DROP;
	}
	if (r->flags & NF_NAT_RANGE_MAP_IPS) {
		range.min_addr.ip = r->min_ip;
		range.max_addr.ip = r->max_ip;
	} else {
		// Without an address range in the rule, the source becomes the outgoing interface's
		// primary address.
		range.min_addr.ip = range.max_addr.ip = first_primary_addr(out);
	}
	// PROTO_SPECIFIED makes the core honour the port put in min_proto and max_proto below.
	range.flags = NF_NAT_RANGE_MAP_IPS | NF_NAT_RANGE_PROTO_SPECIFIED;
	p = ntohs(orig->src.u.udp.port);

	// Held from the lookup until the tuple is stored, so that two flows on different CPUs cannot
	// both find the same port free or create two records for one endpoint.
	spin_lock_bh(&vn->lock);
	c = vantel_find_internal(vn, orig->src.u3.ip, p);
	have = vantel_confirm_conn(vn, c);
	if (have) {
		port = c->ext_port;
	} else {
		// The failed confirmation may have freed the record. NULL also tells the code below to
		// allocate a new one.
		c = NULL;
		if (r->flags & NF_NAT_RANGE_PROTO_SPECIFIED) {
			lo = ntohs(r->min.udp.port);
			hi = ntohs(r->max.udp.port);
			if (hi < lo)
				swap(lo, hi);
		}
		// Three ways to choose: a random rule starts the scan at a random point of the range;
		// otherwise the flow's own source port is kept if it is in range and free; failing that,
		// the scan runs from lo. With the default range, source port 40000 stays 40000 when free,
		// while 500 lies below 1024 and takes the first free port from 1024 up.
		if (r->flags & NF_NAT_RANGE_PROTO_RANDOM)
			port = scan_ports(vn, out->ifindex, lo, hi, lo + prandom_u32_max(hi - lo + 1));
		else if (p >= lo && p <= hi && port_free(vn, out->ifindex, p))
			port = p;
		else
			port = scan_ports(vn, out->ifindex, lo, hi, lo);
	}
	if (!port) {
		/*
		 * Every port of the range belongs to an active endpoint: this
		 * flow gets the NAT core's ordinary mapping and no record, so
		 * no endpoint loses its port.
		 */
		spin_unlock_bh(&vn->lock);
		net_info_ratelimited("vantel_do_snat: no free port for %pI4:%u, ordinary mapping\n",
				     &orig->src.u3.ip, p);
		// Dropping PROTO_SPECIFIED leaves the choice of port to the NAT core.
		range.flags = NF_NAT_RANGE_MAP_IPS;
		return nf_nat_setup_info(ct, &range, NF_NAT_MANIP_SRC);
	}
	range.min_proto.udp.port = range.max_proto.udp.port = htons(port);
	rc = nf_nat_setup_info(ct, &range, NF_NAT_MANIP_SRC);
	if (rc != NF_ACCEPT) {
		spin_unlock_bh(&vn->lock);
		return rc;
	}
	set_bit(VANTEL_SNAT_BIT, &ct->status);
	// The external port is read from the reply tuple, whose destination is the translated source,
	// so the record holds what the core applied and not merely what was asked for.
	if (!c)
		c = vantel_alloc_conn(vn, orig->src.u3.ip, p, out->ifindex,
				      ntohs(ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.u.udp.port));
	// If the allocation failed the flow is still translated and accepted, but no record exists for
	// inbound packets to match.
	if (c)
		vantel_conn_add_tuple(c, orig);
	spin_unlock_bh(&vn->lock);
	return NF_ACCEPT;
}

// Maps an inbound flow to the internal endpoint that holds the destination port. The sender's
// address plays no part in the lookup, which is what lets any remote host in.
static unsigned int vantel_do_dnat(struct sk_buff *skb, const struct xt_action_param *par)
{
	struct vantel_net *vn = vantel_pernet(xt_net(par));
	const struct nf_conntrack_tuple *orig;
	struct nf_nat_range2 range = {};
	enum ip_conntrack_info ctinfo;
	struct net_device *dev;
	struct vantel_conn *c;
	struct nf_conn *ct;
	unsigned int rc;
	int ifindex;

	ct = nf_ct_get(skb, &ctinfo);
	if (!ct)
		return XT_CONTINUE;
	orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	if (orig->dst.protonum != IPPROTO_UDP) {
		net_info_ratelimited("vantel_do_dnat: endpoint-independent-nat supports only udp connections\n");
		return XT_CONTINUE;
	}
	rcu_read_lock();
	// Looks for the device that owns the destination address, so a packet entering through another
	// interface still matches the ifindex stored by vantel_do_snat. The device is returned without
	// a reference, hence the ifindex is copied before the RCU section ends.
	dev = __ip_dev_find(xt_net(par), orig->dst.u3.ip, false);
	ifindex = dev ? dev->ifindex : xt_in(par)->ifindex;
	rcu_read_unlock();

	spin_lock_bh(&vn->lock);
	c = vantel_find_ext(vn, ifindex, ntohs(orig->dst.u.udp.port));
	// No live record: the packet goes on to the next rules untouched.
	if (!vantel_confirm_conn(vn, c)) {
		spin_unlock_bh(&vn->lock);
		return XT_CONTINUE;
	}
	range.flags = NF_NAT_RANGE_MAP_IPS | NF_NAT_RANGE_PROTO_SPECIFIED;
	range.min_addr.ip = range.max_addr.ip = c->int_addr;
	range.min_proto.udp.port = range.max_proto.udp.port = htons(c->int_port);
	rc = nf_nat_setup_info(ct, &range, NF_NAT_MANIP_DST);
	if (rc == NF_ACCEPT) {
		set_bit(VANTEL_DNAT_BIT, &ct->status);
		// The inbound connection now supports the record too: the port stays held while this flow
		// lives, even after the outbound one has expired.
		vantel_conn_add_tuple(c, orig);
	}
	spin_unlock_bh(&vn->lock);
	return rc;
}

static unsigned int vantel_tg(struct sk_buff *skb, const struct xt_action_param *par)
{
	switch (xt_hooknum(par)) {
	case NF_INET_POST_ROUTING:
		return vantel_do_snat(skb, par);
	case NF_INET_PRE_ROUTING:
		return vantel_do_dnat(skb, par);
	default:
		return XT_CONTINUE;
	}
}

// Runs for each rule added. It takes a conntrack reference and counts the rule as a user, both of
// which vantel_destroy gives back.
static int vantel_checkentry(const struct xt_tgchk_param *par)
{
	const struct nf_nat_ipv4_multi_range_compat *mr = par->targinfo;
	struct vantel_net *vn = vantel_pernet(par->net);
	int rc;

	// Only range[0] is ever read by vantel_do_snat.
	if (mr->rangesize != 1)
		return -EINVAL;
	rc = nf_ct_netns_get(par->net, par->family);
	if (rc < 0)
		return rc;
	mutex_lock(&vn->users_lock);
	// The first user opens the socket. One may still be open from earlier rules, because
	// vantel_destroy leaves the closing to a queued work item; it is then kept.
	if (vn->users++ == 0 && !vn->sock)
		vantel_init_nl_sock(vn);
	mutex_unlock(&vn->users_lock);
	return 0;
}

static void vantel_destroy(const struct xt_tgdtor_param *par)
{
	struct vantel_net *vn = vantel_pernet(par->net);

	nf_ct_netns_put(par->net, par->family);
	mutex_lock(&vn->users_lock);
	if (vn->users > 0 && --vn->users == 0)
		queue_work(vantel_wq, &vn->close_work);
	mutex_unlock(&vn->users_lock);
}

static struct xt_target vantel_tg_reg __read_mostly = {
	.name = "VANTELAT",
	.revision = 0,
	.family = NFPROTO_IPV4,
	.table = "nat",
	.hooks = (1 << NF_INET_PRE_ROUTING) | (1 << NF_INET_POST_ROUTING),
	.targetsize = sizeof(struct nf_nat_ipv4_multi_range_compat),
	.target = vantel_tg,
	.checkentry = vantel_checkentry,
	.destroy = vantel_destroy,
	.me = THIS_MODULE,
};

// The pernet core hands over zeroed memory, so users and sock need no setup here.
static int __net_init vantel_net_init(struct net *net)
{
	struct vantel_net *vn = vantel_pernet(net);
	int i;

	vn->net = net;
	spin_lock_init(&vn->lock);
	spin_lock_init(&vn->queue_lock);
	for (i = 0; i < VANTEL_BUCKETS; i++) {
		INIT_HLIST_HEAD(&vn->ext[i]);
		INIT_HLIST_HEAD(&vn->internal[i]);
	}
	INIT_LIST_HEAD(&vn->queue);
	INIT_DELAYED_WORK(&vn->expire_work, vantel_expire_work);
	INIT_WORK(&vn->close_work, vantel_close_work);
	mutex_init(&vn->users_lock);
	return 0;
}

static void __net_exit vantel_net_exit(struct net *net)
{
	struct vantel_net *vn = vantel_pernet(net);

	// Waits for a running close_work before users_lock is taken, so the wait never happens with
	// the mutex held. The socket is closed next, then the delayed work is stopped, and only then
	// are the queue and the records released.
	cancel_work_sync(&vn->close_work);
	mutex_lock(&vn->users_lock);
	vantel_close_nl_sock(vn);
	mutex_unlock(&vn->users_lock);
	cancel_delayed_work_sync(&vn->expire_work);
	vantel_drain_queue(vn);
	vantel_free_all(vn);
}

static struct pernet_operations vantel_net_ops = {
	.init = vantel_net_init,
	.exit = vantel_net_exit,
	.id = &vantel_net_id,
	.size = sizeof(struct vantel_net),
};

// The order matters: once the target is registered a rule may arrive at once, and it needs the
// namespace state and, on removal, the workqueue. The error labels undo the steps in reverse.
static int __init vantel_init(void)
{
	int rc;

	vantel_wq = alloc_ordered_workqueue("xt_vantel", 0);
	if (!vantel_wq) {
		pr_err("vantel_init: failed to create workqueue\n");
		return -ENOMEM;
	}
	rc = register_pernet_subsys(&vantel_net_ops);
	if (rc)
		goto fail_wq;
	rc = xt_register_target(&vantel_tg_reg);
	if (rc)
		goto fail_net;
	return 0;
fail_net:
	unregister_pernet_subsys(&vantel_net_ops);
fail_wq:
	destroy_workqueue(vantel_wq);
	return rc;
}

// Reverse of vantel_init: the target goes first so that no packet or rule can reach the state
// being torn down.
static void __exit vantel_exit(void)
{
	xt_unregister_target(&vantel_tg_reg);
	/* Each namespace's socket, pending work and records go with its state. */
	unregister_pernet_subsys(&vantel_net_ops);
	flush_workqueue(vantel_wq);
	destroy_workqueue(vantel_wq);
}

module_init(vantel_init);
module_exit(vantel_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Endpoint-independent UDP NAT target VANTELAT");
MODULE_ALIAS("ipt_VANTELAT");
MODULE_ALIAS("xt_VANTELAT");
