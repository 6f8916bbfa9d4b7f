/* SPDX-License-Identifier: GPL-2.0 */
/*
 * VANTELAT: endpoint-independent mapping and filtering for UDP. One mapping
 * record per internal endpoint and network namespace holds the external
 * port and the tracked connections that use it.
 */
#ifndef VANTEL_H
#define VANTEL_H

#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/net.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <net/netfilter/nf_conntrack_tuple.h>

#define VANTEL_BUCKETS 256
#define VANTEL_HASH_BITS 8

struct vantel_tuple {
	struct list_head link;
	struct nf_conntrack_tuple t;	/* initiator direction */
};

struct vantel_conn {
	__be32 int_addr;
	u16 int_port;			/* host order */
	struct hlist_node int_link;
	int ifindex;
	u16 ext_port;			/* host order */
	struct hlist_node ext_link;
	struct list_head tuples;
	u32 count;
};

struct vantel_expired {
	struct list_head link;
	struct nf_conntrack_tuple orig;
	struct nf_conntrack_tuple reply;
};

/* Everything the target keeps, per network namespace. */
struct vantel_net {
	struct net *net;
	spinlock_t lock;		/* both tables; always with bottom halves off */
	struct hlist_head ext[VANTEL_BUCKETS];
	struct hlist_head internal[VANTEL_BUCKETS];
	spinlock_t queue_lock;		/* the expired-tuple queue; bottom halves off */
	struct list_head queue;
	struct delayed_work expire_work;
	struct mutex users_lock;	/* rule users and the socket */
	unsigned int users;
	struct socket *sock;
	struct work_struct close_work;	/* closes the socket after the last rule */
};

extern struct workqueue_struct *vantel_wq;
struct vantel_net *vantel_pernet(struct net *net);

/* vantel_table.c (callers hold vn->lock) */
struct vantel_conn *vantel_find_internal(struct vantel_net *vn, __be32 addr, u16 port);
struct vantel_conn *vantel_find_ext(struct vantel_net *vn, int ifindex, u16 port);
bool vantel_confirm_conn(struct vantel_net *vn, struct vantel_conn *c);
struct vantel_conn *vantel_alloc_conn(struct vantel_net *vn, __be32 addr, u16 port,
				      int ifindex, u16 ext_port);
void vantel_conn_add_tuple(struct vantel_conn *c, const struct nf_conntrack_tuple *t);
void vantel_free_conn(struct vantel_conn *c);
void vantel_free_all(struct vantel_net *vn);

/* vantel_expire.c */
int vantel_init_nl_sock(struct vantel_net *vn);
void vantel_close_nl_sock(struct vantel_net *vn);
void vantel_close_work(struct work_struct *work);
void vantel_expire_work(struct work_struct *work);
void vantel_drain_queue(struct vantel_net *vn);

#endif /* VANTEL_H */
