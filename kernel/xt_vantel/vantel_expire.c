// SPDX-License-Identifier: GPL-2.0
/*
 * Ended connections: connection-tracking destroy events read on an
 * in-kernel netlink socket of the namespace, queued and worked off by the
 * module's workqueue, which drops their tuples from the mapping records.
 */
#include <linux/jiffies.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/sock.h>

#include "vantel.h"

// Follows the end of tracked connections and removes them from the mapping records, so that a
// mapping goes away with its last connection. The socket's data-ready callback parses a destroy
// event into its two tuples and queues them; delayed work then looks up the mapping and drops the
// matching tuple. The queue has its own lock, so the receive path does not need the table lock.
// Where both locks are held, vn->lock is taken first.
#define VANTEL_GROUPS 0x0C	/* destroy events and new expectations */
#define VANTEL_EXPIRE_MS 100

static void queue_expired(struct vantel_net *vn, const struct nf_conntrack_tuple *orig,
			  const struct nf_conntrack_tuple *reply)
{
	// The allocation must not sleep, as this is reached from the socket's data-ready callback. If
	// it fails the event is lost, and its tuple stays in the mapping record.
	struct vantel_expired *e = kmalloc(sizeof(*e), GFP_ATOMIC);

	if (!e) {
		net_warn_ratelimited("vantel_add_expired_tuple: out of memory\n");
		return;
	}
	e->orig = *orig;
	e->reply = *reply;
	spin_lock_bh(&vn->queue_lock);
	list_add_tail(&e->link, &vn->queue);
	spin_unlock_bh(&vn->queue_lock);
	// Queuing work that is already pending changes nothing, so the first event starts the 100 ms
	// delay and later ones within it are handled by the same run.
	queue_delayed_work(vantel_wq, &vn->expire_work, msecs_to_jiffies(VANTEL_EXPIRE_MS));
}

/* Walks attributes in [p, p + len); calls back for each (type without flags). */
#define for_each_attr(a, p, len, rest)                                              \
	for (rest = (len), a = (const struct nlattr *)(p);                          \
	     rest >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= rest; \
	     rest -= NLA_ALIGN(a->nla_len),                                          \
	     a = (const struct nlattr *)((const u8 *)a + NLA_ALIGN(a->nla_len)))

// Addresses are copied as they come, in network byte order. An attribute that is missing or too
// short leaves its field as the caller set it.
static void get_ip(const struct nlattr *nest, struct nf_conntrack_tuple *t)
{
	const struct nlattr *a;
	int rest;

	for_each_attr(a, nla_data(nest), nla_len(nest), rest) {
		int type = nla_type(a);

		if (type == CTA_IP_V4_SRC && nla_len(a) >= 4)
			memcpy(&t->src.u3.ip, nla_data(a), 4);
		else if (type == CTA_IP_V4_DST && nla_len(a) >= 4)
			memcpy(&t->dst.u3.ip, nla_data(a), 4);
	}
}

// The protocol number belongs to the destination half of a conntrack tuple. Ports stay in network
// order here and are converted only for the table lookup.
static void get_proto(const struct nlattr *nest, struct nf_conntrack_tuple *t)
{
	const struct nlattr *a;
	int rest;

	for_each_attr(a, nla_data(nest), nla_len(nest), rest) {
		int type = nla_type(a);

		if (type == CTA_PROTO_NUM && nla_len(a) >= 1)
			t->dst.protonum = *(const u8 *)nla_data(a);
		else if (type == CTA_PROTO_SRC_PORT && nla_len(a) >= 2)
			memcpy(&t->src.u.udp.port, nla_data(a), 2);
		else if (type == CTA_PROTO_DST_PORT && nla_len(a) >= 2)
			memcpy(&t->dst.u.udp.port, nla_data(a), 2);
	}
}

static void vantel_get_tuple(const struct nlattr *nest, struct nf_conntrack_tuple *t)
{
	const struct nlattr *a;
	int rest;

	for_each_attr(a, nla_data(nest), nla_len(nest), rest) {
		if (nla_type(a) == CTA_TUPLE_IP)
			get_ip(a, t);
		else if (nla_type(a) == CTA_TUPLE_PROTO)
			get_proto(a, t);
	}
}

/* One netlink message: a conntrack destroy event of IPv4 UDP is queued. */
static void parse_event(struct vantel_net *vn, const u8 *msg, int len)
{
	const struct nlmsghdr *nlh = (const struct nlmsghdr *)msg;
	struct nf_conntrack_tuple orig, reply;
	const struct nlattr *a;
	int rest;

	// A netlink header is 16 bytes, so nothing shorter may be read through nlh.
	if (len <= 15)
		return;
	// The smaller of the buffer length and the message's own length bounds the attribute walk, so
	// neither padding nor an overlong length field is parsed as attributes.
	if (nlh->nlmsg_len < len)
		len = nlh->nlmsg_len;
	if (len < NLMSG_HDRLEN + (int)sizeof(struct nfgenmsg))
		return;
	// The low bits of the type hold the message and the high byte the subsystem: a conntrack
	// delete, 0x0102, gives 2 and passes, while a new expectation, 0x0200, gives 0 and is dropped.
	// The byte after the header is the address family.
	if ((nlh->nlmsg_type & 0x0F) != IPCTNL_MSG_CT_DELETE || msg[NLMSG_HDRLEN] != AF_INET)
		return;
	// Attributes may be absent, so both tuples start from zero; a message without a protocol
	// number then fails the UDP test below.
	memset(&orig, 0, sizeof(orig));
	memset(&reply, 0, sizeof(reply));
	for_each_attr(a, msg + NLMSG_HDRLEN + sizeof(struct nfgenmsg),
		      len - NLMSG_HDRLEN - (int)sizeof(struct nfgenmsg), rest) {
		if (nla_type(a) == CTA_TUPLE_ORIG)
			vantel_get_tuple(a, &orig);
		else if (nla_type(a) == CTA_TUPLE_REPLY)
			vantel_get_tuple(a, &reply);
	}
	if (orig.dst.protonum != IPPROTO_UDP)
		return;
	// The family is not among the tuple attributes, yet same_tuple compares it, so it is filled in
	// by hand.
	orig.src.l3num = AF_INET;
	reply.src.l3num = AF_INET;
	queue_expired(vn, &orig, &reply);
}

static void vantel_data_ready(struct sock *sk)
{
	struct vantel_net *vn = sk->sk_user_data;
	struct sk_buff *skb;
	int err = 0;

	// Takes one datagram without waiting, because this callback must not sleep. The buffer is
	// released below whether or not it was parsed.
	skb = skb_recv_datagram(sk, MSG_DONTWAIT, &err);
	if (!skb) {
		net_warn_ratelimited("vantel_data_ready: err %d\n", err);
		return;
	}
	if (vn)
		parse_event(vn, skb->data, skb->len);
	consume_skb(skb);
}

int vantel_init_nl_sock(struct vantel_net *vn)
{
	struct sockaddr_nl addr = { .nl_family = AF_NETLINK, .nl_pid = 0, .nl_groups = VANTEL_GROUPS };
	struct socket *sock;
	int rc;

	rc = sock_create_kern(vn->net, AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER, &sock);
	if (rc < 0) {
		pr_err("vantel_init_nl_sock: failed to create socket\n");
		return rc;
	}
	// The namespace pointer and the callback are set before the bind, since binding joins the
	// multicast groups and events can arrive from then on.
	sock->sk->sk_user_data = vn;
	sock->sk->sk_data_ready = vantel_data_ready;
	rc = kernel_bind(sock, (struct sockaddr *)&addr, sizeof(addr));
	if (rc < 0) {
		pr_err("vantel_init_nl_sock: netlink socket bind error %d\n", rc);
		sock_release(sock);
		return rc;
	}
	// Stored only after the bind succeeded, so on failure vantel_close_nl_sock finds nothing to
	// release twice.
	vn->sock = sock;
	return 0;
}

void vantel_close_nl_sock(struct vantel_net *vn)
{
	if (!vn->sock)
		return;
	sock_release(vn->sock);
	vn->sock = NULL;
}

/*
 * Rule removal can run inside nf_tables' own clean-up work, which a release
 * of a netfilter netlink socket waits for: the socket is closed here, on the
 * module's workqueue, once no rule uses the target any more.
 */
void vantel_close_work(struct work_struct *work)
{
	struct vantel_net *vn = container_of(work, struct vantel_net, close_work);

	mutex_lock(&vn->users_lock);
	// The count is checked again under the mutex, because a rule may have been added after this
	// work was queued and would still need the socket.
	if (vn->users == 0)
		vantel_close_nl_sock(vn);
	mutex_unlock(&vn->users_lock);
}

// Compares the IPv4 and UDP fields one by one, so other content of the structure, such as the
// direction, cannot make equal connections differ.
static bool same_tuple(const struct nf_conntrack_tuple *a, const struct nf_conntrack_tuple *b)
{
	return a->src.u3.ip == b->src.u3.ip && a->src.u.udp.port == b->src.u.udp.port &&
	       a->src.l3num == b->src.l3num && a->dst.u3.ip == b->dst.u3.ip &&
	       a->dst.u.udp.port == b->dst.u.udp.port && a->dst.protonum == b->dst.protonum;
}

void vantel_expire_work(struct work_struct *work)
{
	struct vantel_net *vn = container_of(to_delayed_work(work), struct vantel_net, expire_work);
	struct vantel_expired *e, *next;
	struct vantel_tuple *t, *tn;
	struct vantel_conn *c;

	spin_lock_bh(&vn->lock);
	// The table lock comes first, as the lookups need it throughout. Holding the queue lock too
	// makes new events wait until the queue is worked off.
	spin_lock_bh(&vn->queue_lock);
	list_for_each_entry_safe(e, next, &vn->queue, link) {
		c = vantel_find_internal(vn, e->orig.src.u3.ip, ntohs(e->orig.src.u.udp.port));
		// Mappings are found by their internal endpoint. For a connection opened from inside that
		// is the source of the original tuple; for one opened from outside it is the source of the
		// reply.
		if (!c)
			c = vantel_find_internal(vn, e->reply.src.u3.ip, ntohs(e->reply.src.u.udp.port));
		if (c) {
			// Stored tuples are in the initiator's direction, so they are compared with orig even
			// if the mapping was found through reply. Each match is removed, with count kept in
			// step.
			list_for_each_entry_safe(t, tn, &c->tuples, link) {
				if (!same_tuple(&t->t, &e->orig))
					continue;
				list_del(&t->link);
				kfree(t);
				c->count--;
			}
			// With no tuple left the mapping is freed, and c must not be used afterwards.
			if (list_empty(&c->tuples))
				vantel_free_conn(c);
		}
		// The event is dropped even if no mapping matched it, so the queue ends up empty.
		list_del(&e->link);
		kfree(e);
	}
	spin_unlock_bh(&vn->queue_lock);
	spin_unlock_bh(&vn->lock);
}

// Runs the worker directly in the caller's context instead of waiting for the delay. It takes both
// locks itself, so the caller must hold neither, and it does not cancel work that is still
// pending.
void vantel_drain_queue(struct vantel_net *vn)
{
	vantel_expire_work(&vn->expire_work.work);
}
