// SPDX-License-Identifier: GPL-2.0
/*
 * Switch framework: isolation groups, hardware bonds, multicast flooding,
 * MPLS calls and the private ioctls of ports and of the switch device.
 */
#include <linux/compat.h>
#include <linux/etherdevice.h>
#include <linux/if_bonding.h>
#include <linux/mii.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/uaccess.h>
#include <net/bonding.h>
#include "swpriv.h"

// Carries out the run-time control of a switch and its ports. The two private ioctl entry points,
// one for a port and one for the switch device, copy a two-word header from user space, run a
// command or sub-command on it, and usually copy the header back as the answer. Bond events are
// queued as jobs; a job updates the bond tables under bond_lock with rtnl held, and a change of
// active state then re-applies the isolation group saved in the port's bond flags. Chip work goes
// through optional hooks in the switch type, so a hook's presence is checked before it is used.
#define SW_BOND_MAX_ACTIVE	9
// Bounds the on-stack arrays of sw_reg_read and sw_reg_write, so both must check the user's count
// against it before they copy anything. At 24 a write batch takes 24 * 8 = 192 bytes of stack.
#define SW_REG_BATCH		24

/* A word of the form first..last: bits 0-11, 12-23, extra in 24-31. */
#define SW_FIRST(w)	((w) & 0xFFF)
// For w = 0x050C8064 the three macros give first 0x064 = 100, last 0x0C8 = 200 and extra 5.
#define SW_LAST(w)	(((w) >> 12) & 0xFFF)
#define SW_EXTRA(w)	((w) >> 24)

static bool swport_external(const struct switch_port *p)
{
	return p->external;
}

// Runs the current group through switch_set_isolation again. With old equal to new nothing is
// logged and the group bitmap ends unchanged, but the chip hook is called, which is how a new
// p->fwd_mask gets pushed out.
void sw_apply_isolation(struct switch_port *p)
{
	switch_set_isolation(p, p->isolation);
}

// Moves a port to isolation group g, where 0 means no group: group 0 gets no bit in the mac->isol
// bitmaps. The tables are updated first and the chip hook is called last. It takes bond_lock
// itself, so it must not be called with that lock held.
int switch_set_isolation(struct switch_port *p, u32 g)
{
	struct switch_mac *mac = p->mac;
	const struct switch_type *t = mac->type;
	u32 old = p->isolation;

	if (g >= SWITCH_ISOL_GROUPS)
		return -EINVAL;
	// An external port reports success but keeps its old group, and neither the bitmaps nor the
	// chip are touched.
	if (swport_external(p))
		return 0;
	// For a bonded port the first non-zero group is remembered in bond_flags beside the active
	// bit. While the port is not the active one the call stops here, and sw_bond_job_fn applies
	// the saved group once the port turns active. Group 0 skips this block, so isolation can be
	// removed in either state.
	if (t->bond_state && g && p->bond_id) {
		bool active;

		spin_lock_bh(&mac->bond_lock);
		// Once a group has been saved, later calls leave the saved value alone until a bond add or
		// delete job resets bond_saved_valid.
		if (!p->bond_saved_valid) {
			p->bond_flags = (p->bond_flags & SWITCH_BOND_ACTIVE) |
					(g & SWITCH_BOND_GROUP_MASK);
			p->bond_saved_valid = 1;
		}
		active = p->bond_flags & SWITCH_BOND_ACTIVE;
		spin_unlock_bh(&mac->bond_lock);
		if (!active)
			return 0;
	}
	if (g != old)
		pr_info( "%s: set isolation from %d to %d\n",
			    p->dev ? p->dev->name : mac->dev->name, old, g);
	if (old)
		clear_bit(p->port_num, mac->isol[old]);
	p->isolation = g;
	if (g)
		set_bit(p->port_num, mac->isol[g]);
	// The hook gets two masks built from group 1: b is the membership after the change, a is the
	// union of before and after. Example: port 3 leaves group 1, which held 3 and 5. isol[1] is
	// now {5}, a is restored to {3,5}, b becomes {5}, and the union stays {3,5}, so the hook still
	// sees the port that left.
	if (t->fwd_mask) {
		DECLARE_BITMAP(a, SWITCH_MAX_PORTS);
		DECLARE_BITMAP(b, SWITCH_MAX_PORTS);

		bitmap_copy(a, mac->isol[1], SWITCH_MAX_PORTS);
		/* mac->isol[1] already has the change when g or old is 1. */
		if (old == 1)
			set_bit(p->port_num, a);
		if (g == 1)
			clear_bit(p->port_num, a);
		bitmap_copy(b, a, SWITCH_MAX_PORTS);
		// Any non-zero g puts the port in b, not just group 1.
		if (g)
			set_bit(p->port_num, b);
		else
			clear_bit(p->port_num, b);
		bitmap_or(a, a, b, SWITCH_MAX_PORTS);
		t->fwd_mask(p, a, b);
	} else if (t->isolation) {
		t->isolation(p, old, g);
	}
	p->isolation_applied = g;
	return 0;
}
EXPORT_SYMBOL(switch_set_isolation);

/* Hardware bonds. */
enum { SW_BOND_ADD, SW_BOND_DEL, SW_BOND_ACTIVE_ON, SW_BOND_ACTIVE_OFF };

// One bond event on its way to the workqueue. The job owns a reference on both devices, taken in
// sw_bond_queue and dropped at the end of sw_bond_job_fn, so neither can be freed while the job
// waits.
struct sw_bond_job {
	struct work_struct work;
	struct net_device *bond;
	struct net_device *port;
	int kind;
};

// Returns the slot that holds the bond, or 0 when there is none. Slot 0 is never searched or
// handed out, which is what lets 0 mean "not found" and lets bond_id 0 mean "not in a bond". The
// job calls it with bond_lock held.
static int sw_bond_find(struct switch_mac *mac, struct net_device *bond)
{
	u32 g;

	for (g = 1; g < mac->type->bond_groups; g++)
		if (mac->bond_dev[g] == bond)
			return g;
	return 0;
}

// Runs one bond event in process context. rtnl is taken first and bond_lock inside it; keep that
// order. Each path, including the early exits, has to reach the out label's code, since that is
// where rtnl, the device references and the job itself are released.
static void sw_bond_job_fn(struct work_struct *work)
{
	struct sw_bond_job *j = container_of(work, struct sw_bond_job, work);
	struct switch_port *p = swport_of(j->port);
	struct switch_mac *mac = p->mac;
	const struct switch_type *t = mac->type;
	u32 g, i, active;
	bool others;

	rtnl_lock();
	if (!t || !mac->bond_dev)
		goto out;
	switch (j->kind) {
	case SW_BOND_ADD:
		spin_lock_bh(&mac->bond_lock);
		g = sw_bond_find(mac, j->bond);
		if (!g) {
			// A bond seen for the first time takes the lowest free slot. If the slots 1 to
			// bond_groups - 1 are all taken, g ends equal to bond_groups and the port is left as
			// it was.
			for (g = 1; g < t->bond_groups; g++)
				if (!mac->bond_dev[g])
					break;
			if (g >= t->bond_groups) {
				spin_unlock_bh(&mac->bond_lock);
				break;
			}
			mac->bond_dev[g] = j->bond;
			// The slot holds its own reference, separate from the job's. It lasts until the delete
			// job finds that no port uses the slot any more.
			dev_hold(j->bond);
		}
		// The limit looks at ports whose active bit is set in bond_mask, not at plain members.
		// With 9 bits set a further port is not joined and its bond_id is not changed.
		active = bitmap_weight(mac->bond_mask[g], SWITCH_MAX_PORTS);
		if (active < SW_BOND_MAX_ACTIVE) {
			if (t->bond_member)
				t->bond_member(p, g, 1);
			p->bond_flags = 0;
			p->bond_saved_valid = 0;
			p->bond_id = g;
		}
		spin_unlock_bh(&mac->bond_lock);
		pr_info( "%s: bond enslave id %d\n",
			    j->port->name, g);
		break;
	case SW_BOND_DEL:
		spin_lock_bh(&mac->bond_lock);
		g = sw_bond_find(mac, j->bond);
		if (g) {
			if (t->bond_member)
				t->bond_member(p, g, 0);
			clear_bit(p->port_num, mac->bond_mask[g]);
			p->bond_flags = 0;
			p->bond_saved_valid = 0;
			p->bond_id = 0;
			// The port's own bond_id was cleared just above, so the scan only finds other members.
			// With none left, the slot's reference is dropped and the slot can be reused; the
			// order of clearing and scanning matters for that.
			others = false;
			for (i = 0; i < mac->port_count; i++)
				if (mac->order[i]->bond_id == g)
					others = true;
			if (!others) {
				dev_put(mac->bond_dev[g]);
				mac->bond_dev[g] = NULL;
			}
		}
		spin_unlock_bh(&mac->bond_lock);
		pr_info( "%s: bond del id %d\n", j->port->name, g);
		break;
	// Both active-state kinds land here. The flag and the mask bit change under bond_lock, while
	// the chip hook and the isolation update run after it is released, because
	// switch_set_isolation takes the same lock.
	default:
		active = j->kind == SW_BOND_ACTIVE_ON;
		spin_lock_bh(&mac->bond_lock);
		g = sw_bond_find(mac, j->bond);
		if (g) {
			if (active) {
				p->bond_flags |= SWITCH_BOND_ACTIVE;
				set_bit(p->port_num, mac->bond_mask[g]);
			} else {
				// Only the active bit is dropped. The saved group stays in the flags for the next
				// time the port becomes active.
				p->bond_flags &= ~SWITCH_BOND_ACTIVE;
				clear_bit(p->port_num, mac->bond_mask[g]);
			}
		}
		spin_unlock_bh(&mac->bond_lock);
		if (!g)
			break;
		t->bond_state(p, g, active);
		pr_info( "%s: bond active %d\n", j->port->name,
			    active);
		// On activation the saved group is applied; the active flag is already set, so
		// switch_set_isolation does not stop at its bond check. On deactivation group 0 is passed,
		// which takes the port out of its group.
		switch_set_isolation(p, active ? (p->bond_flags &
						  SWITCH_BOND_GROUP_MASK) : 0);
		break;
	}
out:
	rtnl_unlock();
	dev_put(j->bond);
	dev_put(j->port);
	kfree(j);
}

// Turns a bond event into a job. Events for devices that are not switch ports, or for a type
// without a bond_state hook or a bond table, are ignored. The job later calls bond_state without
// testing it, relying on the check made here.
static void sw_bond_queue(struct net_device *bond, struct net_device *port,
			  int kind)
{
	struct switch_port *p;
	struct sw_bond_job *j;

	if (!switch_is_port(port))
		return;
	p = swport_of(port);
	if (!p->mac->wq || !p->mac->type || !p->mac->type->bond_state ||
	    !p->mac->bond_dev)
		return;
	// GFP_ATOMIC keeps the allocation from sleeping, so the bond entry points can be called where
	// sleeping is not allowed.
	j = kzalloc(sizeof(*j), GFP_ATOMIC);
	if (!j)
		return;
	INIT_WORK(&j->work, sw_bond_job_fn);
	j->bond = bond;
	j->port = port;
	j->kind = kind;
	// Both references must be taken before queue_work, as the job may run and drop them at once.
	dev_hold(bond);
	dev_hold(port);
	queue_work(p->mac->wq, &j->work);
}

void switch_bond_add(struct net_device *bond, struct net_device *port)
{
	sw_bond_queue(bond, port, SW_BOND_ADD);
}
EXPORT_SYMBOL(switch_bond_add);

void switch_bond_del(struct net_device *bond, struct net_device *port)
{
	sw_bond_queue(bond, port, SW_BOND_DEL);
}
EXPORT_SYMBOL(switch_bond_del);

void switch_bond_set_state(struct net_device *bond, struct net_device *port,
			   int active)
{
	sw_bond_queue(bond, port, active ? SW_BOND_ACTIVE_ON :
					   SW_BOND_ACTIVE_OFF);
}
EXPORT_SYMBOL(switch_bond_set_state);

/* A switch port behind dev: the port itself or a bond's active slave. */
static struct switch_port *sw_resolve(struct net_device *dev)
{
	struct net_device *lower;
	struct list_head *iter;

	if (switch_is_port(dev))
		return swport_of(dev);
	if (!netif_is_bond_master(dev))
		return NULL;
	// The first lower device that is a switch port in the initial network namespace and has its
	// bond active bit set is chosen. A bond without such a port gives NULL, which callers treat
	// like a device that is no switch port.
	netdev_for_each_lower_dev(dev, lower, iter) {
		if (switch_is_port(lower) && net_eq(dev_net(lower), &init_net) &&
		    (swport_of(lower)->bond_flags & SWITCH_BOND_ACTIVE))
			return swport_of(lower);
	}
	return NULL;
}

// Delayed half of switch_sched_mc_flood_update. It copies the wanted querier flags into the
// applied ones before the chip hook runs under rtnl. A flag that changes after the copy arms the
// work again and is picked up by that next run.
void sw_mc_flood_work(struct work_struct *work)
{
	struct switch_mac *mac = container_of(to_delayed_work(work),
					      struct switch_mac, mc_flood_work);

	mac->applied4 = READ_ONCE(mac->querier4);
	mac->applied6 = READ_ONCE(mac->querier6);
	rtnl_lock();
	pr_info( "%s: switch_update_mc_flooding ipm_querier_ipv4 %d ipm_querier_ipv6 %d\n",
		    mac->dev->name, mac->applied4, mac->applied6);
	if (mac->type && mac->type->mc_flood)
		mac->type->mc_flood(mac);
	rtnl_unlock();
}

void switch_sched_mc_flood_update(struct net_device *dev, int ipv4,
				  int present, unsigned long delay)
{
	struct switch_port *p = sw_resolve(dev);
	struct switch_mac *mac;
	u32 *flag;

	if (!p || !p->mac->type || !p->mac->type->mc_flood)
		return;
	mac = p->mac;
	// IPv4 and IPv6 have separate flags but share one delayed work. A call that does not change
	// its flag returns early and so does not push the timer back.
	flag = ipv4 ? &mac->querier4 : &mac->querier6;
	if (*flag == (u32)!!present)
		return;
	*flag = !!present;
	pr_info( "%s: switch_set_mc_querier ipv4 %d ipv6 %d delay %lu\n",
		    mac->dev->name, mac->querier4, mac->querier6, delay);
	// Re-arms work that is already pending, so several changes within the delay lead to a single
	// chip update that sees the latest flags.
	mod_delayed_work(system_wq, &mac->mc_flood_work, delay);
}
EXPORT_SYMBOL(switch_sched_mc_flood_update);

// Finds the port, through the active slave if dev is a bond, and hands the words unchanged to the
// chip. -ENOENT covers both an unresolved device and a type without the hook. The delete and
// statistics calls below follow the same pattern.
int switch_port_add_mpls(struct net_device *dev, u32 a, u32 b, u32 c, u32 d,
			 u32 e, u32 f)
{
	struct switch_port *p = sw_resolve(dev);

	if (!p || !p->mac->type || !p->mac->type->mpls_add)
		return -ENOENT;
	return p->mac->type->mpls_add(p, a, b, c, d, e, f);
}
EXPORT_SYMBOL(switch_port_add_mpls);

int switch_port_del_mpls(struct net_device *dev, u32 a, u32 b)
{
	struct switch_port *p = sw_resolve(dev);

	if (!p || !p->mac->type || !p->mac->type->mpls_del)
		return -ENOENT;
	return p->mac->type->mpls_del(p, a, b);
}
EXPORT_SYMBOL(switch_port_del_mpls);

int switch_port_get_mpls_stats(struct net_device *dev, u32 a, u32 b, u32 c)
{
	struct switch_port *p = sw_resolve(dev);

	if (!p || !p->mac->type || !p->mac->type->mpls_stats)
		return -ENOENT;
	return p->mac->type->mpls_stats(p, a, b, c);
}
EXPORT_SYMBOL(switch_port_get_mpls_stats);

/*
 * A user address carried in a 32-bit word of an ioctl record. Only 32-bit
 * callers can pass one; a 64-bit caller's pointer would be cut in half.
 */
static int sw_user_addr(u32 word, void __user **out)
{
	if (!in_compat_syscall())
		return -EINVAL;
	*out = compat_ptr(word);
	return 0;
}

// The right is checked in the user namespace that owns the device's network namespace, so an
// administrator of a container can set up devices inside it.
static bool sw_may_set(struct net_device *dev)
{
	return ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN);
}

/* Port commands that only report. */
static bool swport_cmd_reads(int cmd)
{
	switch (cmd) {
	case SIOCDEVPRIVATE + 0x0: case SIOCDEVPRIVATE + 0x1:
	case SIOCDEVPRIVATE + 0x6: case SIOCDEVPRIVATE + 0x7:
	case SIOCDEVPRIVATE + 0x8: case SIOCDEVPRIVATE + 0x9:
	case SIOCDEVPRIVATE + 0xA: case SIOCDEVPRIVATE + 0xB:
	case SIOCDEVPRIVATE + 0xC: case SIOCDEVPRIVATE + 0xD:
		return true;
	default:
		return false;
	}
}

// Calls fn for each VLAN from first to last, both included; a first above last calls it for none.
// The range can span 4096 ids, so the loop offers to reschedule after every tenth call and must
// therefore not run under a spinlock.
static void sw_vlan_loop(u32 w, void (*fn)(void *ctx, u16 vid), void *ctx)
{
	u32 vid, n = 0;

	for (vid = SW_FIRST(w); vid <= SW_LAST(w); vid++) {
		fn(ctx, vid);
		if (++n % 10 == 0)
			cond_resched();
	}
}

// Context passed through sw_vlan_loop. p is NULL when the command came through the switch device,
// so a callback that uses the port's fields may only be used from swport_sub.
struct sw_vctx {
	struct switch_mac *mac;
	struct switch_port *p;
	u8 extra;
};

static void sw_v1(void *c, u16 vid)
{
	struct sw_vctx *x = c;

	if (x->mac->type->vlan_op1)
		x->mac->type->vlan_op1(x->mac, x->p, vid, x->extra);
}

// Does not test vlan_op2 itself; sw_vlan_range_sub checks the hook before starting the loop.
static void sw_v2(void *c, u16 vid)
{
	struct sw_vctx *x = c;

	x->mac->type->vlan_op2(x->mac, x->p, vid);
}

static void sw_v3(void *c, u16 vid)
{
	struct sw_vctx *x = c;

	if (x->mac->type->vlan_op3)
		x->mac->type->vlan_op3(x->mac, x->extra, vid);
}

// Flushes by bond when the port belongs to one and the chip can do that, otherwise by port. It
// reads x->p and so needs a port context.
static void sw_vflush(void *c, u16 vid)
{
	struct sw_vctx *x = c;
	const struct switch_type *t = x->mac->type;

	if (x->p->bond_id && t->bond_flush)
		t->bond_flush(x->mac, x->p->bond_id, vid);
	else if (t->port_flush)
		t->port_flush(x->p, vid);
}

/* Reads the two command words of an ioctl and checks that the caller may
 * run it (commands that only report need no rights).
 */
static int sw_ioctl_words(struct net_device *dev, const struct switch_type *t,
			  void __user *data, bool reads, u32 *w)
{
	// Callers use t without a further check once this has returned 0, so the NULL test has to stay
	// first.
	if (!t)
		return -1;
	if (copy_from_user(w, data, 2 * sizeof(u32)))
		return -EINVAL;
	if (!reads && !sw_may_set(dev))
		return -EPERM;
	return 0;
}

/* Sub-command 0 of both sets: an MMD access of port p with the two words
 * behind the header; its result is returned directly.
 */
static int sw_mmd_sub(const struct switch_type *t, struct switch_port *p,
		      u32 arg, void __user *data, bool *direct)
{
	u32 ab[2];

	// The port may be NULL when it comes from the switch's port table, hence the test here.
	if (!p || !t->mmd)
		return -EINVAL;
	if (copy_from_user(ab, data + 8, sizeof(ab)))
		return -EFAULT;
	*direct = true;
	// From arg the top byte and the low 16 bits are passed on. Bits 16-23 are left out; sw_sub
	// uses them to pick the port. Setting *direct makes the hook's value the ioctl's own return
	// value.
	return t->mmd(p, arg >> 24, arg & 0xFFFF, ab[0], ab[1]);
}

/* Sub-commands 4 and 5 of both sets: VLAN operation 1 or 2 over the range
 * in w[1]. False for any other sub-command.
 */
static bool sw_vlan_range_sub(const u32 *w, struct sw_vctx *vc)
{
	const struct switch_type *t = vc->mac->type;

	switch (w[0]) {
	case 4:
		sw_vlan_loop(w[1], sw_v1, vc);
		return true;
	case 5:
		// Operation 2 is run only on chips that have operation 1 too. Otherwise the sub-command
		// counts as handled and does nothing.
		if (t->vlan_op1 && t->vlan_op2)
			sw_vlan_loop(w[1], sw_v2, vc);
		return true;
	default:
		return false;
	}
}

/* Port sub-commands of 0x89FE; *direct set when the result is returned
 * without writing the header back.
 */
static int swport_sub(struct switch_port *p, u32 *w, void __user *data,
		      bool *direct)
{
	const struct switch_type *t = p->mac->type;
	struct sw_vctx vc = { .mac = p->mac, .p = p, .extra = SW_EXTRA(w[1]) };
	void __user *ua;
	int err;

	if (sw_vlan_range_sub(w, &vc))
		return 0;
	switch (w[0]) {
	case 0:
		return sw_mmd_sub(t, p, w[1], data, direct);
	// Bits 2-6 send a request straight to the chip and leave stp_state alone. Otherwise bit 7
	// turns the override on, or else the low two bits become the stored state. The chip is told
	// only while the override is on. Example: 0x80 with state 0 sets the override, makes the state
	// 3 and calls stp(p, 0, 3); a plain 2 with no override is only stored.
	case 1:
		if (w[1] & 0x80)
			p->stp_override = 1;
		if (!t->stp)
			return 0;
		if (w[1] & 0x7C) {
			t->stp(p, w[1] & 0x7C, w[1] & 3);
			return 0;
		}
		if (w[1] & 0x80) {
			if (p->stp_state == 0)
				p->stp_state = 3;
		} else {
			p->stp_state = w[1] & 3;
		}
		if (p->stp_override)
			t->stp(p, 0, p->stp_state);
		return 0;
	case 3:
		sw_vlan_loop(w[1], sw_vflush, &vc);
		return 0;
	case 6:
		// Fills the upper half of flag_byte and keeps the lower half, which belongs to sub-command
		// 8. Example: w[1] = 0xD gives 0x10 | 0x40 | 0x80, so the upper half becomes 0xD0 and the
		// hook gets 1, 1, 1 and 0x10.
		if (t->flag_op_a) {
			p->flag_byte = (p->flag_byte & 0x0F) |
				       ((w[1] & 3) << 4) |
				       ((w[1] & 4) ? 0x40 : 0) |
				       ((w[1] & 8) ? 0x80 : 0);
			t->flag_op_a(p, w[1] & 3, !!(p->flag_byte & 0x40),
				     !!(p->flag_byte & 0x80), (w[1] & 3) << 4);
		}
		return 0;
	case 8:
		if (t->flag_op_b) {
			p->flag_byte = (p->flag_byte & 0xF0) | (w[1] & 0xF);
			t->flag_op_b(p, w[1] & 1, !!(w[1] & 2), !!(w[1] & 4),
				     !!(w[1] & 8));
		}
		return 0;
	case 10: {
		DECLARE_BITMAP(m, SWITCH_MAX_PORTS);

		// w[1] is a user address here, which limits the sub-command to 32-bit callers. The mask is
		// read into a local copy first, so a failed read leaves the port's mask as it was.
		err = sw_user_addr(w[1], &ua);
		if (err)
			return err;
		if (copy_from_user(m, ua, sizeof(m)))
			return -EFAULT;
		bitmap_copy(p->fwd_mask, m, SWITCH_MAX_PORTS);
		sw_apply_isolation(p);
		return 0;
	}
	case 11: {
		u64 v;

		if (!t->opt64)
			return 0;
		err = sw_user_addr(w[1], &ua);
		if (err)
			return err;
		if (copy_from_user(&v, ua, sizeof(v)))
			return -EFAULT;
		t->opt64(p, v);
		return 0;
	}
	case 22:
		if (t->port_op_c)
			t->port_op_c(p);
		return 0;
	case 23:
		if (t->port_op_d)
			t->port_op_d(p);
		return 0;
	case 24:
		if (t->port_op_f)
			t->port_op_f(p, w[1]);
		return 0;
	case 25:
		if (t->port_op_e)
			t->port_op_e(p);
		return 0;
	case 26:
		// The second argument is true when any bit above bit 11 is set. Example: 0x2005 is passed
		// as 5, true and 2.
		if (t->port_op_g)
			t->port_op_g(p, w[1] & 0xFFF, w[1] > 4095, w[1] >> 12);
		return 0;
	case 27:
	case 28: {
		u16 ar[2];

		if (copy_from_user(ar, data + 8, sizeof(ar)))
			return -EFAULT;
		// A read puts its result in w[1], which switch_port_ioctl copies back to the caller. A
		// write takes its value from that same word.
		if (w[0] == 27) {
			if (t->mdio_read)
				w[1] = t->mdio_read(p, ar[0], ar[1]);
		} else if (t->mdio_write) {
			t->mdio_write(p, ar[0], ar[1], w[1]);
		}
		return 0;
	}
	case 32:
	case 33:
		if (t->port_op_h)
			t->port_op_h(p, w[0] == 32);
		return 0;
	case 37: {
		u64 rec[4];

		/* The 192-byte record: only its first four words count. */
		if (copy_from_user(rec, data + 8, sizeof(rec)))
			return -EFAULT;
		p->stats.ctr[SW_STAT_RX_PACKET] = rec[0];
		p->stats.ctr[SW_STAT_TX_PACKET] = rec[1];
		p->stats.ctr[SW_STAT_RX_BYTE] = rec[2];
		p->stats.ctr[SW_STAT_TX_BYTE] = rec[3];
		return 0;
	}
	case 38:
		p->link = w[1] ? 1 : 0;
		if (p->dev) {
			if (w[1])
				netif_carrier_on(p->dev);
			else
				netif_carrier_off(p->dev);
		}
		return 0;
	default:
		return -EINVAL;
	}
}

// Handles the private commands of a port. Breaking out of the switch copies w back to the user, so
// a case answers by changing w. Cases that return directly leave the user's header as it was, and
// a command with no case gets its own words back.
int switch_port_ioctl(struct net_device *dev, struct ifreq *ifr,
		      void __user *data, int cmd)
{
	struct switch_port *p = swport_of(dev);
	const struct switch_type *t = p->mac->type;
	bool direct = false;
	void __user *ua;
	u32 w[2];
	int err;

	err = sw_ioctl_words(dev, t, data, swport_cmd_reads(cmd), w);
	if (err)
		return err;
	switch (cmd - SIOCDEVPRIVATE) {
	case 0x0:
		if (w[1]) {
			char name[IFNAMSIZ] = {};

			err = sw_user_addr(w[1], &ua);
			if (err)
				return err;
			strscpy(name, p->mac->dev->name, sizeof(name));
			if (copy_to_user(ua, name, sizeof(name)))
				return -EFAULT;
		}
		w[0] = t->type_id;
		break;
	case 0x1:
		w[0] = p->mac->index;
		break;
	case 0x2:
	case 0x3:
		// Each command replaces one of the two values, but the hook is always given both, so the
		// other keeps its earlier setting.
		if (cmd == SIOCDEVPRIVATE + 2)
			p->cfg_a = w[0];
		else
			p->cfg_b = w[0];
		if (t->port_config)
			t->port_config(p, p->cfg_a, p->cfg_b);
		break;
	case 0x4:
		return switch_set_isolation(p, w[0]);
	case 0x5:
		if (t->port_option)
			t->port_option(p, w[0] & 1, !!(w[0] & 2), w[1]);
		break;
	case 0xA:
		w[0] = p->port_num;
		break;
	case 0xE:
		err = swport_sub(p, w, data, &direct);
		// A direct result is returned even when it is zero or positive; the header is then not
		// written back.
		if (err < 0 || direct)
			return err;
		break;
	default:
		break;
	}
	if (copy_to_user(data, w, sizeof(w)))
		return -EFAULT;
	return 0;
}

int switch_port_eth_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	struct switch_port *p = swport_of(dev);
	const struct swphy_ops *o = swphy_ops_of(p->mac);

	if (cmd == SIOCSHWTSTAMP) {
		if (o && o->hwtstamp)
			return o->hwtstamp(&p->phy, ifr);
		return -EOPNOTSUPP;
	}
	// A negative phy_id marks a port with no PHY address for the MII calls to use.
	if (p->mii.phy_id < 0)
		return -EINVAL;
	return generic_mii_ioctl(&p->mii, if_mii(ifr), cmd, NULL);
}

// Register reads (0x8) are not in this list, so they need the same right as the setting commands.
static bool sw_cmd_reads(int cmd)
{
	switch (cmd - SIOCDEVPRIVATE) {
	case 0x0: case 0x1: case 0x2: case 0x3: case 0x4: case 0x6:
	case 0x7: case 0xA: case 0xD:
		return true;
	default:
		return false;
	}
}

// With a count of 0 in w[1], one register is read into w[0]. Otherwise two words follow the
// header: an order flag and the 32-bit user address for the values.
static int sw_reg_read(struct switch_mac *mac, u32 *w, void __user *data)
{
	const struct switch_type *t = mac->type;
	u32 vals[SW_REG_BATCH], rd[2], i;
	void __user *ua;
	int err;

	if (w[1] > SW_REG_BATCH) {
		pr_warn("switch: no more than 10 reg read in one batch\n");
		return -EINVAL;
	}
	if (!t->reg_read)
		return 0;
	if (!w[1]) {
		w[0] = t->reg_read(mac, w[0]);
		return 0;
	}
	if (copy_from_user(rd, data + 8, sizeof(rd)))
		return -EFAULT;
	err = sw_user_addr(rd[1], &ua);
	if (err)
		return err;
	for (i = 0; i < w[1]; i++) {
		u32 v = t->reg_read(mac, w[0] + 4 * i);

		// A non-zero flag stores the values backwards. Example: with count 3 and base 0x100,
		// registers 0x100, 0x104 and 0x108 land in vals[2], vals[1] and vals[0].
		if (rd[0])
			vals[w[1] - 1 - i] = v;
		else
			vals[i] = v;
	}
	if (copy_to_user(ua, vals, 4 * w[1]))
		return -EFAULT;
	return 0;
}

// w[0] is the number of pairs, each an address and a value, placed behind the header. They are all
// copied in before the first write, so a bad user buffer changes no register.
static int sw_reg_write(struct switch_mac *mac, u32 *w, void __user *data)
{
	const struct switch_type *t = mac->type;
	u32 pairs[SW_REG_BATCH][2], i;

	if (w[0] > SW_REG_BATCH) {
		pr_warn("switch: no more than 24 reg writes in one batch\n");
		return -EINVAL;
	}
	if (copy_from_user(pairs, data + 8, 8 * w[0]))
		return -EFAULT;
	for (i = 0; i < w[0] && t->reg_write; i++)
		t->reg_write(mac, pairs[i][0], pairs[i][1]);
	return 0;
}

static int sw_sub(struct switch_mac *mac, u32 *w, void __user *data,
		  bool *direct)
{
	const struct switch_type *t = mac->type;
	struct sw_vctx vc = { .mac = mac, .p = NULL, .extra = SW_EXTRA(w[1]) };
	void __user *ua;
	int err;

	if (sw_vlan_range_sub(w, &vc))
		return 0;
	switch (w[0]) {
	case 0:
		if (((w[1] >> 16) & 0xFF) >= SWITCH_MAX_PORTS)
			return -EINVAL;
		return sw_mmd_sub(t, mac->ports[(w[1] >> 16) & 0x7F], w[1],
				  data, direct);
	case 2: {
		u32 fv[2];

		err = sw_user_addr(w[1], &ua);
		if (err)
			return err;
		if (copy_from_user(fv, ua, sizeof(fv)))
			return -EFAULT;
		mac->opt_value = fv[1] & 0xFFFF;
		// The top three bits are kept and the low five replaced. Example: flags 0xA3 with fv[0] =
		// 0x04 become 0xA4.
		mac->opt_flags = (mac->opt_flags & 0xE0) | (fv[0] & 0x1F);
		if (t->switch_opt_m) {
			struct { u16 value; u8 flags; } rec = {
				mac->opt_value, mac->opt_flags };

			t->switch_opt_m(mac, &rec);
		}
		return 0;
	}
	case 7:
		sw_vlan_loop(w[1], sw_v3, &vc);
		return 0;
	case 9:
		if (t->switch_op_n)
			t->switch_op_n(mac, w[1]);
		return 0;
	case 12: {
		// The answer starts as zeros, so the caller gets defined bytes even when the chip has no
		// lookup hook. It is written over the request, behind the header.
		u8 req[9], ans[24] = {};

		if (copy_from_user(req, data + 8, sizeof(req)))
			return -EFAULT;
		if (t->fdb_lookup) {
			mutex_lock(&mac->fdb_mutex);
			t->fdb_lookup(mac, req, ans);
			mutex_unlock(&mac->fdb_mutex);
		}
		if (copy_to_user(data + 8, ans, sizeof(ans)))
			return -EFAULT;
		return 0;
	}
	case 20:
	case 21:
		if (t->switch_op_p)
			t->switch_op_p(mac, w[0] == 20);
		return 0;
	case 30:
	case 31:
		if (t->switch_op_q)
			t->switch_op_q(mac, w[0] == 30);
		return 0;
	case 34: {
		u8 addr[ETH_ALEN];

		if (copy_from_user(addr, data + 8, sizeof(addr)))
			return -EFAULT;
		err = exteth_add_link(mac, addr);
		if (err < 0)
			return err;
		w[1] = err;
		return 0;
	}
	case 35:
		return exteth_del_link(mac, w[1]);
	case 36:
		exteth_unload_all(mac);
		return 0;
	case 39: {
		// Packed because the user's record is 10 bytes long; with normal padding the copy would
		// ask for 12.
		struct { u32 link; u32 port; u16 number; } __packed rec;
		struct switch_port *port = NULL;
		u32 i;

		if (copy_from_user(&rec, data + 8, sizeof(rec)))
			return -EFAULT;
		// The record names the port by interface index, so ports without a net device are skipped.
		for (i = 0; i < mac->port_count; i++)
			if (mac->order[i]->dev &&
			    mac->order[i]->dev->ifindex == (int)rec.port)
				port = mac->order[i];
		if (!port)
			return -EINVAL;
		err = exteth_set_link(mac, port, rec.link, rec.number);
		if (err < 0)
			return err;
		w[1] = 0;
		return 0;
	}
	case 40:
		return exteth_unset_link(mac, w[1]);
	default:
		return -EINVAL;
	}
}

int switch_ioctl(struct net_device *dev, struct ifreq *ifr,
		 void __user *data, int cmd)
{
	struct switch_mac *mac = switch_mac_of(dev);
	const struct switch_type *t = mac->type;
	bool direct = false;
	u32 w[2];
	int err;

	// Commands outside the sixteen private ones go to the MII helper for the switch's own PHY.
	if (cmd < SIOCDEVPRIVATE || cmd > SIOCDEVPRIVATE + 15)
		return generic_mii_ioctl(&mac->mii, if_mii(ifr), cmd, NULL);
	err = sw_ioctl_words(dev, t, data, sw_cmd_reads(cmd), w);
	if (err)
		return err;
	switch (cmd - SIOCDEVPRIVATE) {
	case 0x0:
		w[0] = t->type_id;
		break;
	case 0x1:
		w[0] = mac->index;
		break;
	case 0x5:
		if (w[0] == 1) {
			if (copy_from_user(&mac->config_value, data + 8, 8))
				return -EFAULT;
			if (t->switch_config_a)
				t->switch_config_a(mac);
		} else if (w[0] == 2 && t->switch_config_b) {
			t->switch_config_b(mac, w[1]);
		}
		break;
	case 0x8:
		err = sw_reg_read(mac, w, data);
		break;
	case 0x9:
		err = sw_reg_write(mac, w, data);
		break;
	case 0xA:
		w[0] = mac->stat_count;
		w[1] = (mac->chip_id2 << 16) | (mac->chip_id1 & 0xFFFF);
		break;
	case 0xB:
		// The two chip operations get the raw user pointer, do their own copying and return their
		// result directly. -EBUSY means the chip has no such operation.
		return t->chip_op_a ? t->chip_op_a(mac, data) : -EBUSY;
	case 0xC:
		return t->chip_op_b ? t->chip_op_b(mac, data) : -EBUSY;
	case 0xE:
		err = sw_sub(mac, w, data, &direct);
		if (direct)
			return err;
		break;
	default:
		break;
	}
	if (err < 0)
		return err;
	if (copy_to_user(data, w, sizeof(w)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(switch_ioctl);

int switch_eth_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	return generic_mii_ioctl(&switch_mac_of(dev)->mii, if_mii(ifr), cmd,
				 NULL);
}
EXPORT_SYMBOL(switch_eth_ioctl);
