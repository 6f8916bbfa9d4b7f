// SPDX-License-Identifier: GPL-2.0
/* The two tables of mapping records and the confirmation of a record. */
#include <linux/hash.h>
#include <linux/jhash.h>
#include <linux/slab.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_zones.h>

#include "vantel.h"

static u32 ext_bucket(u16 port)
{
	return hash_32(port, VANTEL_HASH_BITS);
}

// Mixes address and port into the bucket number. ext_bucket hashes the port alone, so records of
// different interfaces with one port share a chain and vantel_find_ext tells them apart by
// ifindex.
static u32 int_bucket(__be32 addr, u16 port)
{
	return hash_32(jhash_2words((__force u32)addr, port, 0), VANTEL_HASH_BITS);
}

struct vantel_conn *vantel_find_internal(struct vantel_net *vn, __be32 addr, u16 port)
{
	struct vantel_conn *c;

	hlist_for_each_entry(c, &vn->internal[int_bucket(addr, port)], int_link)
		if (c->int_addr == addr && c->int_port == port)
			return c;
	return NULL;
}

struct vantel_conn *vantel_find_ext(struct vantel_net *vn, int ifindex, u16 port)
{
	struct vantel_conn *c;

	hlist_for_each_entry(c, &vn->ext[ext_bucket(port)], ext_link)
		if (c->ifindex == ifindex && c->ext_port == port)
			return c;
	return NULL;
}

// Takes the record out of both hash tables before freeing it, so no later lookup can reach freed
// memory. The caller must hold vn->lock and must not touch c afterwards.
void vantel_free_conn(struct vantel_conn *c)
{
	struct vantel_tuple *t, *next;

	hlist_del(&c->int_link);
	hlist_del(&c->ext_link);
	// The _safe form reads the next entry before the body frees the current one.
	list_for_each_entry_safe(t, next, &c->tuples, link) {
		list_del(&t->link);
		kfree(t);
	}
	kfree(c);
}

static bool conn_valid(const struct vantel_conn *c)
{
	// Zero serves as "none" for the ports and the address, -1 for the interface.
	return c->ext_port && c->int_port && c->int_addr && c->ifindex != -1;
}

/* A record stands while one of its tracked connections exists. */
bool vantel_confirm_conn(struct vantel_net *vn, struct vantel_conn *c)
{
	struct vantel_tuple *t, *next;
	struct nf_conntrack_tuple_hash *h;

	if (!c)
		return false;
	if (!conn_valid(c)) {
		net_warn_ratelimited("vantel_confirm_conn: warning - invalid vantel connection 0x%p\n", c);
		return false;
	}
	list_for_each_entry_safe(t, next, &c->tuples, link) {
		h = nf_conntrack_find_get(vn->net, &nf_ct_zone_dflt, &t->t);
		if (h) {
			// The lookup took a reference on the connection. Only its existence matters here, so
			// the reference is dropped at once; keeping it would pin the connection.
			nf_ct_put(nf_ct_tuplehash_to_ctrack(h));
			continue;
		}
		list_del(&t->link);
		kfree(t);
		// Keeps count equal to the length of the tuples list.
		c->count--;
	}
	if (!list_empty(&c->tuples))
		return true;
	// No tuple is left, so the record goes and its external port becomes free. After a false
	// return the caller's pointer may be dangling.
	vantel_free_conn(c);
	return false;
}

struct vantel_conn *vantel_alloc_conn(struct vantel_net *vn, __be32 addr, u16 port,
				      int ifindex, u16 ext_port)
{
	// Atomic allocation, because vantel_do_snat calls this under a spinlock, where sleeping is
	// forbidden.
	struct vantel_conn *c = kzalloc(sizeof(*c), GFP_ATOMIC);

	if (!c) {
		net_warn_ratelimited("vantel_alloc_conn: out of memory\n");
		return NULL;
	}
	c->int_addr = addr;
	c->int_port = port;
	c->ifindex = ifindex;
	c->ext_port = ext_port;
	INIT_LIST_HEAD(&c->tuples);
	hlist_add_head(&c->int_link, &vn->internal[int_bucket(addr, port)]);
	hlist_add_head(&c->ext_link, &vn->ext[ext_bucket(ext_port)]);
	return c;
}

void vantel_conn_add_tuple(struct vantel_conn *c, const struct nf_conntrack_tuple *tuple)
{
	struct vantel_tuple *t = kmalloc(sizeof(*t), GFP_ATOMIC);

	if (!t) {
		net_warn_ratelimited("vantel_conn_add_tuple: out of memory\n");
		return;
	}
	// A private copy, since the connection that owns the tuple may disappear before the record
	// does.
	memcpy(&t->t, tuple, sizeof(t->t));
	list_add_tail(&t->link, &c->tuples);
	c->count++;
}

void vantel_free_all(struct vantel_net *vn)
{
	struct vantel_conn *c;
	struct hlist_node *next;
	int i;

	spin_lock_bh(&vn->lock);
	// Each record sits in both tables, so walking the internal one is enough to free them all.
	for (i = 0; i < VANTEL_BUCKETS; i++)
		hlist_for_each_entry_safe(c, next, &vn->internal[i], int_link)
			vantel_free_conn(c);
	spin_unlock_bh(&vn->lock);
}
