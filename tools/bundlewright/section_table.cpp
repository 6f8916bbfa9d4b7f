// The sections of the support file (section_table.h): one array of entries
// per section, then the section list in file order.
#include "tools/bundlewright/section_table.h"

namespace bw {

namespace {

// Each entry pairs a kind with a text. E_ARG entries come straight after the E_PROGRAM they belong
// to, one argument each, so this is the command /bin/vintrel -x 64; numbers are written as text
// too. The array's length is repeated by hand in kSections, so an entry added or removed here
// needs its count changed there as well.
const Entry s0[] = {  // .debug
    {E_PROGRAM, "/bin/vintrel"},
    {E_ARG, "-x"},
    {E_ARG, "64"},
};
// Here /proc is an argument of the program, while s9 names files below /proc directly with E_FILE.
const Entry s1[] = {  // .proc
    {E_PROGRAM, "/bin/drosk"},
    {E_ARG, "/proc"},
};
const Entry s2[] = {  // .startup
    {E_FILE, "/ram/startup.vintrel"},
};
// The option has an entry of its own because ProgramSource::start takes the path and the arguments
// apart; written into the E_PROGRAM text it would become part of the path.
const Entry s3[] = {  // package
    {E_PROGRAM, "/zelu/bin/installer"},
    {E_ARG, "--show"},
};
// An E_FLOW text holds no path or command. In all eight E_FLOW sections it is the section's own
// name as kSections spells it, leading dot included, so renaming such a section means looking at
// both places.
const Entry s4[] = {  // .profile
    {E_FLOW, ".profile"},
};
const Entry s5[] = {  // .livetrace
    {E_FLOW, ".livetrace"},
};
const Entry s6[] = {  // oops
    {E_FLOW, "oops"},
};
const Entry s7[] = {  // backtrace
    {E_FLOW, "backtrace"},
};
const Entry s8[] = {  // log
    {E_FLOW, "log"},
};
// Mixes console commands with two files read straight from /proc. The first script has no heading,
// so its output opens the section. These four headings are the only ones in the table that start
// with a line break. Three scripts, two files and four headings make the count of 9.
const Entry s9[] = {  // resource
    {E_SCRIPT, "/system resource print\n"},
    {E_HEADING, "\nCLOCK"},
    {E_SCRIPT, "/system clock print\n"},
    {E_HEADING, "\nIRQs"},
    {E_SCRIPT, "/system resource irq print\n"},
    {E_HEADING, "\nMEMORY"},
    {E_FILE, "/proc/meminfo"},
    {E_HEADING, "\nCPU"},
    {E_FILE, "/proc/cpuinfo"},
};
// The script stands between E_IF_NO_ENV and E_END, so it hangs on the environment variable AUTOLOG
// not being set. Each E_IF kind in this table is closed by an E_END of its own, and no block sits
// inside another; a new guarded block should keep to that.
const Entry s10[] = {  // instchk
    {E_IF_NO_ENV, "AUTOLOG"},
    {E_SCRIPT, "/system check-installation\n"},
    {E_END, ""},
};
const Entry s11[] = {  // history
    {E_SCRIPT, "/system history print detail\n"},
    {E_SCRIPT, "/console clear-history print\n"},
};
// The only section guarded by E_IF_MEMORY, whose number is written as text. In the command,
// hide-sensitive keeps passwords and keys out of the exported configuration, and compact leaves
// out settings that still have their default values. Dropping the first changes what the support
// file gives away, dropping the second how long it gets.
const Entry s12[] = {  // export
    {E_IF_MEMORY, "10240"},
    {E_SCRIPT, "/export compact hide-sensitive\n"},
    {E_END, ""},
};
const Entry s13[] = {  // pci
    {E_SCRIPT, "/system resource pci print detail\n"},
};
// The second command is also run by s42 under the heading USB, so its output appears in two
// sections.
const Entry s14[] = {  // usb
    {E_SCRIPT, "/system resource usb print detail\n"},
    {E_SCRIPT, "/system routerboard usb print\n"},
};
// The first script packs three commands into one entry, each ended by its own line break, so they
// share the heading INTERFACE and count once. Seven headings with one script each give the 14 in
// kSections.
const Entry s15[] = {  // interface
    {E_HEADING, "INTERFACE"},
    {E_SCRIPT, "/interface print detail\n/interface print stats\n/interface print stats-detail\n"},
    {E_HEADING, "VRRP"},
    {E_SCRIPT, "/interface vrrp print detail\n"},
    {E_HEADING, "LTE"},
    {E_SCRIPT, "/interface lte print detail\n"},
    {E_HEADING, "PWR-LINE"},
    {E_SCRIPT, "/interface pwr-line print detail\n"},
    {E_HEADING, "BONDING"},
    {E_SCRIPT, "/interface bonding print detail\n"},
    {E_HEADING, "LIST MEMBERS"},
    {E_SCRIPT, "/interface list member print\n"},
    {E_HEADING, "VXLAN-FDB"},
    {E_SCRIPT, "/interface vxlan fdb print\n"},
};
// Reads the same menu twice, first for the settings with print detail and then for the counters
// with print stats.
const Entry s16[] = {  // ethernet
    {E_HEADING, "INTERFACE ETHERNET"},
    {E_SCRIPT, "/interface ethernet print detail\n"},
    {E_HEADING, "INTERFACE ETHERNET STATS"},
    {E_SCRIPT, "/interface ethernet print stats\n"},
};
// Six plain heading and script pairs come first, then three E_IF_FEATURE blocks side by side, each
// with its own number, so one block does not depend on another. The count is 12 plain entries plus
// 6, 18 and 16 for the blocks, their E_IF_FEATURE and E_END included, together 52. The heading
// SWITCH STATS occurs twice, once outside the blocks with print stats and once in the second block
// with stats-detail, so a search for it may find two places.
const Entry s17[] = {  // switch
    {E_HEADING, "SWITCH"},
    {E_SCRIPT, "/interface ethernet switch print detail\n"},
    {E_HEADING, "PORT"},
    {E_SCRIPT, "/interface ethernet switch port print detail\n"},
    {E_HEADING, "PORT STATS"},
    {E_SCRIPT, "/interface ethernet switch port print stats\n"},
    {E_HEADING, "SWITCH STATS"},
    {E_SCRIPT, "/interface ethernet switch print stats\n"},
    {E_HEADING, "RULE"},
    {E_SCRIPT, "/interface ethernet switch rule print detail\n"},
    {E_HEADING, "PORT-ISOLATION"},
    {E_SCRIPT, "/interface ethernet switch port-isolation print detail\n"},
    {E_IF_FEATURE, "52"},
    {E_HEADING, "HOST"},
    {E_SCRIPT, "/interface ethernet switch host print\n"},
    {E_HEADING, "VLAN"},
    {E_SCRIPT, "/interface ethernet switch vlan print detail\n"},
    {E_END, ""},
    {E_IF_FEATURE, "42"},
    {E_HEADING, "SWITCH STATS"},
    {E_SCRIPT, "/interface ethernet switch print stats-detail\n"},
    {E_HEADING, "UNICAST-FDB"},
    {E_SCRIPT, "/interface ethernet switch unicast-fdb print\n"},
    {E_HEADING, "MULTICAST-FDB"},
    {E_SCRIPT, "/interface ethernet switch multicast-fdb print\n"},
    {E_HEADING, "RESERVED-FDB"},
    {E_SCRIPT, "/interface ethernet switch reserved-fdb print\n"},
    {E_HEADING, "INGRESS-VLAN-TRANSLATION"},
    {E_SCRIPT, "/interface ethernet switch ingress-vlan-translation print\n"},
    {E_HEADING, "EGRESS-VLAN-TRANSLATION"},
    {E_SCRIPT, "/interface ethernet switch egress-vlan-translation print\n"},
    {E_HEADING, "PORT-LEAKAGE"},
    {E_SCRIPT, "/interface ethernet switch port-leakage print\n"},
    {E_HEADING, "ACL"},
    {E_SCRIPT, "/interface ethernet switch acl print detail\n"},
    {E_END, ""},
    {E_IF_FEATURE, "53"},
    {E_HEADING, "L3HW STATS"},
    {E_SCRIPT, "/interface ethernet switch l3hw-settings print\n"},
    {E_HEADING, "QOS PROFILE"},
    {E_SCRIPT, "/interface ethernet switch qos profile print\n"},
    {E_HEADING, "QOS MAP"},
    {E_SCRIPT, "/interface ethernet switch qos map print\n"},
    {E_HEADING, "QOS TX-MANAGER"},
    {E_SCRIPT, "/interface ethernet switch qos tx-manager print\n"},
    {E_HEADING, "QOS STATS"},
    {E_SCRIPT, "/interface ethernet switch qos print stats\n"},
    {E_HEADING, "QOS PORT"},
    {E_SCRIPT, "/interface ethernet switch qos port print\n"},
    {E_HEADING, "QOS PORT STATS"},
    {E_SCRIPT, "/interface ethernet switch qos port print stats\n"},
    {E_END, ""},
};
// The client list names the properties it wants, and no password is among them. Plain print
// detail, as used for the server, would put whatever else the client menu holds into the support
// file.
const Entry s18[] = {  // dot1x
    {E_HEADING, "CLIENT"},
    {E_SCRIPT, "/interface dot1x client print detail proplist=interface,identity,eap-methods,status\n"},
    {E_HEADING, "SERVER"},
    {E_SCRIPT, "/interface dot1x server print detail\n"},
    {E_HEADING, "SERVER STATE"},
    {E_SCRIPT, "/interface dot1x server state print\n"},
    {E_HEADING, "SERVER ACTIVE"},
    {E_SCRIPT, "/interface dot1x server active print\n"},
};
const Entry s19[] = {  // address
    {E_SCRIPT, "/ip address print detail\n"},
};
const Entry s20[] = {  // port
    {E_SCRIPT, "/port print detail\n"},
    {E_SCRIPT, "/port remote-access print detail\n"},
};
const Entry s21[] = {  // arp
    {E_SCRIPT, "/ip arp print detail\n"},
};
// The IP DNS script holds two commands, the resolver's settings and then its static entries, both
// under one heading.
const Entry s22[] = {  // ip
    {E_HEADING, "IP SETTINGS"},
    {E_SCRIPT, "/ip settings print\n"},
    {E_HEADING, "IP DNS"},
    {E_SCRIPT, "/ip dns print\n/ip dns static print\n"},
};
// Routes are shown in several ways: by address family under IP and IPv6, all together under ROUTE,
// and under FORWARDING PATH narrowed by "where active" to the routes in use. An active IPv4 route
// can therefore appear three times. The last three pairs read /routing stats and tell about the
// routing processes, not about routes.
const Entry s23[] = {  // routing
    {E_HEADING, "IP"},
    {E_SCRIPT, "/ip route print detail\n"},
    {E_HEADING, "IPv6"},
    {E_SCRIPT, "/ipv6 route print detail\n"},
    {E_HEADING, "ROUTE"},
    {E_SCRIPT, "/routing route print detail\n"},
    {E_HEADING, "RULE"},
    {E_SCRIPT, "/routing rule print detail\n"},
    {E_HEADING, "FORWARDING PATH"},
    {E_SCRIPT, "/routing route print detail where active\n"},
    {E_HEADING, "TABLE"},
    {E_SCRIPT, "/routing table print detail\n"},
    {E_HEADING, "ID"},
    {E_SCRIPT, "/routing id print detail\n"},
    {E_HEADING, "PROCESS"},
    {E_SCRIPT, "/routing stats process print\n"},
    {E_HEADING, "ORIGIN"},
    {E_SCRIPT, "/routing stats origin print\n"},
    {E_HEADING, "STEP"},
    {E_SCRIPT, "/routing stats step print\n"},
};
// Script jobs are the scripts running at that moment, so together with the active users the
// section shows who and what is at work on the device.
const Entry s24[] = {  // user
    {E_HEADING, "USER ACTIVE"},
    {E_SCRIPT, "/user active print detail\n"},
    {E_HEADING, "SYSTEM SCRIPT JOB"},
    {E_SCRIPT, "/system script job print detail\n"},
};
// Prints the rules of the four tables whose counters are in s26, then the tracking settings, the
// address lists and the connections, which have no counterpart there. The connection list can be
// very long on a busy router; standing last, it does not push the rules far down.
const Entry s25[] = {  // firewall
    {E_HEADING, "MANGLE"},
    {E_SCRIPT, "/ip firewall mangle print detail\n"},
    {E_HEADING, "NAT"},
    {E_SCRIPT, "/ip firewall nat print detail\n"},
    {E_HEADING, "FILTER"},
    {E_SCRIPT, "/ip firewall filter print detail\n"},
    {E_HEADING, "RAW"},
    {E_SCRIPT, "/ip firewall raw print detail\n"},
    {E_HEADING, "TRACKING"},
    {E_SCRIPT, "/ip firewall connection tracking print\n"},
    {E_HEADING, "ADDRESS-LIST"},
    {E_SCRIPT, "/ip firewall address-list print\n"},
    {E_HEADING, "CONNECTION"},
    {E_SCRIPT, "/ip firewall connection print detail\n"},
};
// The same four tables in the same order as the first four of s25. Here print stats gives byte and
// packet counters instead of the full rule settings, so the rule number is what ties a counter to
// its rule in s25. A table moved in one array is best moved in the other too.
const Entry s26[] = {  // firewall-stats
    {E_HEADING, "MANGLE"},
    {E_SCRIPT, "/ip firewall mangle print stats\n"},
    {E_HEADING, "NAT"},
    {E_SCRIPT, "/ip firewall nat print stats\n"},
    {E_HEADING, "FILTER"},
    {E_SCRIPT, "/ip firewall filter print stats\n"},
    {E_HEADING, "RAW"},
    {E_SCRIPT, "/ip firewall raw print stats\n"},
};
// The MLAG script has two commands in one entry, and the first of them is also the CONTROLLER
// script of s28, so that output appears in both sections. Eleven headings with one script each
// make 22; the extra command line does not count as an entry.
const Entry s27[] = {  // bridge
    {E_HEADING, "INTERFACE"},
    {E_SCRIPT, "/interface bridge print detail\n"},
    {E_HEADING, "PORT"},
    {E_SCRIPT, "/interface bridge port print detail\n"},
    {E_HEADING, "VLAN"},
    {E_SCRIPT, "/interface bridge vlan print detail\n"},
    {E_HEADING, "MSTI"},
    {E_SCRIPT, "/interface bridge msti print detail\n"},
    {E_HEADING, "MST-OVERRIDE"},
    {E_SCRIPT, "/interface bridge port mst-override print detail\n"},
    {E_HEADING, "HOST"},
    {E_SCRIPT, "/interface bridge host print detail\n"},
    {E_HEADING, "MDB"},
    {E_SCRIPT, "/interface bridge mdb print detail\n"},
    {E_HEADING, "FILTER"},
    {E_SCRIPT, "/interface bridge filter print detail\n"},
    {E_HEADING, "NAT"},
    {E_SCRIPT, "/interface bridge nat print detail\n"},
    {E_HEADING, "SETTINGS"},
    {E_SCRIPT, "/interface bridge settings print\n"},
    {E_HEADING, "MLAG"},
    {E_SCRIPT, "/interface bridge port-controller print\n/interface bridge mlag print\n"},
};
// Goes down the port-controller menu step by step, from the controller to its devices, their ports
// and the PoE state of those ports, so each list can be read with the help of the one before.
const Entry s28[] = {  // bridge-controller
    {E_HEADING, "CONTROLLER"},
    {E_SCRIPT, "/interface bridge port-controller print\n"},
    {E_HEADING, "DEVICE"},
    {E_SCRIPT, "/interface bridge port-controller device print detail\n"},
    {E_HEADING, "PORT"},
    {E_SCRIPT, "/interface bridge port-controller port print detail\n"},
    {E_HEADING, "POE"},
    {E_SCRIPT, "/interface bridge port-controller port poe print detail\n"},
};
const Entry s29[] = {  // mesh
    {E_HEADING, "MESH"},
    {E_SCRIPT, "/interface mesh print detail\n"},
    {E_HEADING, "PORT"},
    {E_SCRIPT, "/interface mesh port print detail\n"},
    {E_HEADING, "FDB"},
    {E_SCRIPT, "/interface mesh fdb print detail\n"},
};
// The queues in the later lists refer to queue types by name, and since the types are printed
// first a reader can look them up above.
const Entry s30[] = {  // queue
    {E_HEADING, "TYPE"},
    {E_SCRIPT, "/queue type print detail\n"},
    {E_HEADING, "QUEUE TREE"},
    {E_SCRIPT, "/queue tree print detail\n"},
    {E_HEADING, "SIMPLE QUEUES"},
    {E_SCRIPT, "/queue simple print detail\n"},
    {E_HEADING, "QUEUE INTERFACE"},
    {E_SCRIPT, "/queue interface print detail\n"},
};
// s31, s32 and s33 read the same two menus in the same order: packets here, bytes in s32, the full
// stats in s33. The name stays in each proplist because without it a number could not be matched
// to its queue.
const Entry s31[] = {  // queue-packets
    {E_HEADING, "QUEUE TREE"},
    {E_SCRIPT, "/queue tree print stats proplist=name,packets\n"},
    {E_HEADING, "SIMPLE QUEUES"},
    {E_SCRIPT, "/queue simple print stats proplist=name,packets\n"},
};
// Differs from s31 only in asking for bytes instead of packets. A change to the queue menus has to
// be made in s31, s32 and s33 alike.
const Entry s32[] = {  // queue-bytes
    {E_HEADING, "QUEUE TREE"},
    {E_SCRIPT, "/queue tree print stats proplist=name,bytes\n"},
    {E_HEADING, "SIMPLE QUEUES"},
    {E_SCRIPT, "/queue simple print stats proplist=name,bytes\n"},
};
// Has no proplist, so the stats are printed in full, unlike the two narrowed lists before it.
const Entry s33[] = {  // queue-stats
    {E_HEADING, "QUEUE TREE"},
    {E_SCRIPT, "/queue tree print stats\n"},
    {E_HEADING, "SIMPLE QUEUES"},
    {E_SCRIPT, "/queue simple print stats\n"},
};
// POOLS gives the configured address ranges and USED the addresses taken from them, so a pool that
// has run out can be told by comparing the two.
const Entry s34[] = {  // ippool
    {E_HEADING, "POOLS"},
    {E_SCRIPT, "/ip pool print detail\n"},
    {E_HEADING, "USED"},
    {E_SCRIPT, "/ip pool used print\n"},
};
// The first three lists overlap: "where trusted" and "where ca" pick parts of the full list that
// follows, so a trusted CA certificate shows up three times. The section ends with a program
// instead of a script, and its E_ARG has to stay right behind the E_PROGRAM. Six heading and
// script pairs, one more heading, the program and its argument make 15.
const Entry s35[] = {  // certificate
    {E_HEADING, "TRUSTED CERTIFICATES"},
    {E_SCRIPT, "/certificate print detail where trusted\n"},
    {E_HEADING, "CA CERTIFICATES"},
    {E_SCRIPT, "/certificate print detail where ca\n"},
    {E_HEADING, "ALL CERTIFICATES"},
    {E_SCRIPT, "/certificate print detail\n"},
    {E_HEADING, "CRL"},
    {E_SCRIPT, "/certificate crl print detail\n"},
    {E_HEADING, "SCEP SERVER REQUESTS"},
    {E_SCRIPT, "/certificate scep-server requests print detail\n"},
    {E_HEADING, "SCEP RA REQUESTS"},
    {E_SCRIPT, "/certificate scep-server ra print detail\n"},
    {E_HEADING, "ON DISK STORE"},
    {E_PROGRAM, "/zelu/bin/vossa"},
    {E_ARG, "--dump-store"},
};
// Two samples of four seconds, one for the whole system and one split by core, so the section
// needs about 4 + 4 = 8 seconds of measuring. The duration is what ends the tool; without it
// profile would run until stopped. A longer one makes the whole support file take longer.
const Entry s36[] = {  // profile
    {E_SCRIPT, "/tool profile duration=4s\n"},
    {E_SCRIPT, "/tool profile cpu=all duration=4s\n"},
};
const Entry s37[] = {  // neighbor
    {E_SCRIPT, "/ip neighbor print detail\n"},
    {E_SCRIPT, "/ip neighbor discovery-settings print\n"},
};
const Entry s38[] = {  // cloud
    {E_SCRIPT, "/ip cloud print\n"},
};
const Entry s39[] = {  // store
    {E_SCRIPT, "/store print detail\n"},
    {E_SCRIPT, "/disk print detail\n"},
};
const Entry s40[] = {  // partitions
    {E_SCRIPT, "/partitions print detail\n"},
};
// The colon is part of the heading's text; no other heading in this table has one.
const Entry s41[] = {  // file
    {E_HEADING, "FILE LIST:"},
    {E_SCRIPT, "/file print detail\n"},
};
// The first script has no heading, so the board data opens the section. Note which heading covers
// what: BIOS is followed by the routerboard settings, SETTINGS by the mode button. Health is read
// again with detail in s47, and the USB command is the same as in s14.
const Entry s42[] = {  // ferroplank
    {E_SCRIPT, "/system routerboard print\n"},
    {E_HEADING, "BIOS"},
    {E_SCRIPT, "/system routerboard settings print\n"},
    {E_HEADING, "HEALTH"},
    {E_SCRIPT, "/system health print\n"},
    {E_HEADING, "SETTINGS"},
    {E_SCRIPT, "/system routerboard mode-button print\n"},
    {E_HEADING, "USB"},
    {E_SCRIPT, "/system routerboard usb print\n"},
};
// With once, monitor prints a single snapshot and ends. Without it the command would keep
// refreshing until stopped and hold up what comes after it, which is why every monitor command in
// this table carries the word.
const Entry s43[] = {  // velcachold
    {E_SCRIPT, "/ip proxy print\n"},
    {E_HEADING, "STATUS"},
    {E_SCRIPT, "/ip proxy monitor once\n"},
    {E_HEADING, "ACCESS"},
    {E_SCRIPT, "/ip proxy access print detail\n"},
};
const Entry s44[] = {  // ntp-client
    {E_SCRIPT, "/system ntp client print\n"},
    {E_HEADING, "NTP CLIENT SERVERS"},
    {E_SCRIPT, "/system ntp client servers print detail\n"},
};
// Settings and live state alternate, first for PTP itself and then for its ports: each print
// detail is followed by a monitor.
const Entry s45[] = {  // ptp
    {E_SCRIPT, "/system ptp print detail\n"},
    {E_HEADING, "PTP MONITOR"},
    {E_SCRIPT, "/system ptp monitor once\n"},
    {E_HEADING, "PTP PORTS"},
    {E_SCRIPT, "/system ptp port print detail\n"},
    {E_HEADING, "PTP PORT STATUS"},
    {E_SCRIPT, "/system ptp port monitor once\n"},
};
const Entry s46[] = {  // kid-control
    {E_SCRIPT, "/ip kid-control print detail\n"},
    {E_SCRIPT, "/ip kid-control device print detail\n"},
};
const Entry s47[] = {  // health
    {E_SCRIPT, "/system health print detail\n"},
};
// A monitor command works on chosen items, not on a whole menu. [find] without a condition selects
// every item, so all PoE ports are read without naming them here.
const Entry s48[] = {  // poe-out
    {E_SCRIPT, "/interface ethernet poe print detail\n"},
    {E_SCRIPT, "/interface ethernet poe monitor [find] once\n"},
};
// The general settings are limited to the properties named, and no PIN is among them. A further
// property has to be added to the list before it shows up in the file.
const Entry s49[] = {  // glintpad
    {E_HEADING, "LCD GENERAL SETTINGS"},
    {E_SCRIPT, "/lcd print proplist=enabled,touch-screen,rotate,backlight-timeout,color-scheme,read-only-mode\n"},
    {E_HEADING, "LCD INTERFACES"},
    {E_SCRIPT, "/lcd interface print detail\n"},
    {E_HEADING, "LCD PAGES"},
    {E_SCRIPT, "/lcd interface pages print\n"},
    {E_HEADING, "LCD SCREENS"},
    {E_SCRIPT, "/lcd screen print\n"},
};
// PROFILE, ACTIVE and COOKIE are printed through a proplist, and none of the three names a
// password or secret. HOST and ACTIVE are each read twice, first for their properties and then
// with print stats for their counters. One script without a heading and nine pairs make the count
// of 19.
const Entry s50[] = {  // hotspot
    {E_SCRIPT, "/ip hotspot print detail\n"},
    {E_HEADING, "PROFILE"},
    {E_SCRIPT, "/ip hotspot profile print detail proplist=name,hotspot-address,dns-name,html-directory,login-by,use-radius\n"},
    {E_HEADING, "IP_BINDING"},
    {E_SCRIPT, "/ip hotspot ip-binding print detail\n"},
    {E_HEADING, "HOST"},
    {E_SCRIPT, "/ip hotspot host print detail\n"},
    {E_HEADING, "HOST_STATUS"},
    {E_SCRIPT, "/ip hotspot host print stats\n"},
    {E_HEADING, "ACTIVE"},
    {E_SCRIPT, "/ip hotspot active print detail proplist=server,user,address,mac-address,uptime,idle-time\n"},
    {E_HEADING, "ACTIVE_STATS"},
    {E_SCRIPT, "/ip hotspot active print stats\n"},
    {E_HEADING, "WALLED_GARDEN"},
    {E_SCRIPT, "/ip hotspot walled-garden print detail\n"},
    {E_HEADING, "WALLED_GARDEN_IP"},
    {E_SCRIPT, "/ip hotspot walled-garden ip print detail\n"},
    {E_HEADING, "COOKIE"},
    {E_SCRIPT, "/ip hotspot cookie print proplist=user,mac-address,expires-in\n"},
};
const Entry s51[] = {  // kvm
    {E_SCRIPT, "/kvm print detail\n"},
};
// Two console commands, then the dump of a separate program. A script added later belongs before
// the E_PROGRAM or after its E_ARG, not between them.
const Entry s52[] = {  // ups
    {E_SCRIPT, "/system ups print detail\n"},
    {E_SCRIPT, "/system ups monitor [find] once\n"},
    {E_PROGRAM, "/pckg/ups/zelu/bin/ups"},
    {E_ARG, "--dump"},
};
// IDENTITIES names no secret, and INSTALLED SA names the algorithms but not the keys, so
// pre-shared and session keys stay out of these two lists; plain print detail would lift that
// limit. The kernel policy dump has no heading of its own and follows straight on STATISTICS. Nine
// pairs, the program and its argument make 20.
const Entry s53[] = {  // ipsec
    {E_HEADING, "PEER CONFIG"},
    {E_SCRIPT, "/ip ipsec peer print detail\n"},
    {E_HEADING, "PEER PROFILE"},
    {E_SCRIPT, "/ip ipsec profile print detail\n"},
    {E_HEADING, "IDENTITIES"},
    {E_SCRIPT, "/ip ipsec identity print detail proplist=peer,auth-method,my-id,remote-id,generate-policy,policy-template-group\n"},
    {E_HEADING, "PROPOSAL"},
    {E_SCRIPT, "/ip ipsec proposal print detail\n"},
    {E_HEADING, "MODE CONFIG"},
    {E_SCRIPT, "/ip ipsec mode-config print detail proplist=name,responder,address-pool,split-include,system-dns\n"},
    {E_HEADING, "ACTIVE PEERS"},
    {E_SCRIPT, "/ip ipsec active-peers print detail\n"},
    {E_HEADING, "POLICY"},
    {E_SCRIPT, "/ip ipsec policy print detail\n"},
    {E_HEADING, "INSTALLED SA"},
    {E_SCRIPT, "/ip ipsec installed-sa print detail proplist=spi,src-address,dst-address,state,auth-algorithm,enc-algorithm,current-bytes\n"},
    {E_HEADING, "STATISTICS"},
    {E_SCRIPT, "/ip ipsec statistics print\n"},
    {E_PROGRAM, "/pckg/security/zelu/bin/ipsec"},
    {E_ARG, "--dump-kernel-policies"},
};
const Entry s54[] = {  // address6
    {E_HEADING, "IPv6 address"},
    {E_SCRIPT, "/ipv6 address print detail\n"},
    {E_HEADING, "IPv6 ND"},
    {E_SCRIPT, "/ipv6 nd print detail\n"},
};
// The IPv6 counterpart of s34, but without headings, so the used prefixes follow the pools with
// nothing to announce them.
const Entry s55[] = {  // pool6
    {E_SCRIPT, "/ipv6 pool print detail\n"},
    {E_SCRIPT, "/ipv6 pool used print\n"},
};
const Entry s56[] = {  // neighbor6
    {E_SCRIPT, "/ipv6 neighbor print detail\n"},
};
// The IPv6 counterpart of s25, without NAT and TRACKING: five pairs, 10 entries.
const Entry s57[] = {  // firewall6
    {E_HEADING, "MANGLE"},
    {E_SCRIPT, "/ipv6 firewall mangle print detail\n"},
    {E_HEADING, "FILTER"},
    {E_SCRIPT, "/ipv6 firewall filter print detail\n"},
    {E_HEADING, "RAW"},
    {E_SCRIPT, "/ipv6 firewall raw print detail\n"},
    {E_HEADING, "ADDRESS-LIST"},
    {E_SCRIPT, "/ipv6 firewall address-list print\n"},
    {E_HEADING, "CONNECTION"},
    {E_SCRIPT, "/ipv6 firewall connection print detail\n"},
};
// Gives the counters for the first three tables of s57 in the same order, as s26 does for s25.
const Entry s58[] = {  // firewall6-stats
    {E_HEADING, "MANGLE"},
    {E_SCRIPT, "/ipv6 firewall mangle print stats\n"},
    {E_HEADING, "FILTER"},
    {E_SCRIPT, "/ipv6 firewall filter print stats\n"},
    {E_HEADING, "RAW"},
    {E_SCRIPT, "/ipv6 firewall raw print stats\n"},
};
// Covers the three DHCP roles, the server first with its leases, networks and alerts, then the
// client and the relay.
const Entry s59[] = {  // dhcp
    {E_HEADING, "DHCP-SERVER"},
    {E_SCRIPT, "/ip dhcp-server print detail\n"},
    {E_HEADING, "LEASE"},
    {E_SCRIPT, "/ip dhcp-server lease print detail\n"},
    {E_HEADING, "NETWORK"},
    {E_SCRIPT, "/ip dhcp-server network print detail\n"},
    {E_HEADING, "ALERT"},
    {E_SCRIPT, "/ip dhcp-server alert print detail\n"},
    {E_HEADING, "DHCP-CLIENT"},
    {E_SCRIPT, "/ip dhcp-client print detail\n"},
    {E_HEADING, "DHCP-RELAY"},
    {E_SCRIPT, "/ip dhcp-relay print detail\n"},
};
// What s59 lists as leases is called bindings for IPv6. The headings SERVER and CLIENT are also
// shorter than those of s59, so a search for the heading DHCP-SERVER finds only the IPv4 part.
const Entry s60[] = {  // dhcp6
    {E_HEADING, "SERVER"},
    {E_SCRIPT, "/ipv6 dhcp-server print detail\n"},
    {E_HEADING, "BINDINGS"},
    {E_SCRIPT, "/ipv6 dhcp-server binding print detail\n"},
    {E_HEADING, "CLIENT"},
    {E_SCRIPT, "/ipv6 dhcp-client print detail\n"},
    {E_HEADING, "DHCP-RELAY"},
    {E_SCRIPT, "/ipv6 dhcp-relay print detail\n"},
};
// The five client lists between ACTIVE and PPP-OUT INFO each give the user but name no password,
// and the L2TP one shows use-ipsec without naming a secret. A property wanted in the file has to
// be added to its proplist by hand. The last script uses info instead of monitor, but needs [find]
// and once for the same reasons: to select the interfaces and to end after one reading.
const Entry s61[] = {  // ppp
    {E_HEADING, "ACTIVE"},
    {E_SCRIPT, "/ppp active print detail\n"},
    {E_HEADING, "PPPoE-INTERFACE"},
    {E_SCRIPT, "/interface pppoe-client print detail proplist=name,interface,user,service-name,ac-name,add-default-route,use-peer-dns\n"},
    {E_HEADING, "PPTP-INTERFACE"},
    {E_SCRIPT, "/interface pptp-client print detail proplist=name,connect-to,user,profile\n"},
    {E_HEADING, "L2TP-INTERFACE"},
    {E_SCRIPT, "/interface l2tp-client print detail proplist=name,connect-to,user,profile,use-ipsec\n"},
    {E_HEADING, "SSTP-INTERFACE"},
    {E_SCRIPT, "/interface sstp-client print detail proplist=name,connect-to,user,profile,verify-server-certificate\n"},
    {E_HEADING, "PPP-OUT"},
    {E_SCRIPT, "/interface ppp-client print detail proplist=name,port,apn,dial-on-demand,user\n"},
    {E_HEADING, "PPP-OUT INFO"},
    {E_SCRIPT, "/interface ppp-client info [find] once\n"},
};
// The sessions come before the configuration, the other way round from s63.
const Entry s62[] = {  // bfd
    {E_HEADING, "SESSION"},
    {E_SCRIPT, "/routing bfd session print detail\n"},
    {E_HEADING, "CONFIGURATION"},
    {E_SCRIPT, "/routing bfd configuration print detail\n"},
};
// A connection can take values from a template, and its templates property says which one, so the
// templates are printed first. Neither of the two proplists names an MD5 key. Sessions and VPNs
// are printed in full.
const Entry s63[] = {  // bgp
    {E_HEADING, "TEMPLATE"},
    {E_SCRIPT, "/routing bgp template print detail proplist=name,as,router-id,address-families,multihop,hold-time\n"},
    {E_HEADING, "CONNECTION"},
    {E_SCRIPT, "/routing bgp connection print detail proplist=name,remote.address,remote.as,local.role,templates,address-families\n"},
    {E_HEADING, "SESSION"},
    {E_SCRIPT, "/routing bgp session print detail\n"},
    {E_HEADING, "VPN"},
    {E_SCRIPT, "/routing bgp vpn print detail\n"},
};
// Only INTERFACE TEMPLATE has a proplist, and it names no authentication key. INTERFACE then lists
// the interfaces OSPF runs on after matching the templates, so a template that matched nothing can
// be found by comparing the two. The LSA list grows with the size of the network and stands last.
const Entry s64[] = {  // ospf
    {E_HEADING, "NEIGHBOR"},
    {E_SCRIPT, "/routing ospf neighbor print detail\n"},
    {E_HEADING, "STATIC NEIGHBOR"},
    {E_SCRIPT, "/routing ospf static-neighbor print detail\n"},
    {E_HEADING, "INTERFACE TEMPLATE"},
    {E_SCRIPT, "/routing ospf interface-template print detail proplist=area,interfaces,networks,type,cost,priority\n"},
    {E_HEADING, "INTERFACE"},
    {E_SCRIPT, "/routing ospf interface print detail\n"},
    {E_HEADING, "AREA"},
    {E_SCRIPT, "/routing ospf area print detail\n"},
    {E_HEADING, "AREA RANGE"},
    {E_SCRIPT, "/routing ospf area range print detail\n"},
    {E_HEADING, "LSA"},
    {E_SCRIPT, "/routing ospf lsa print detail\n"},
};
const Entry s65[] = {  // rip
    {E_HEADING, "INTERFACE"},
    {E_SCRIPT, "/routing rip interface print detail\n"},
    {E_HEADING, "NEIGHBOR"},
    {E_SCRIPT, "/routing rip neighbor print detail\n"},
};
// Label bindings are split by direction: LOCAL BINDINGS are the labels this router gives out,
// REMOTE BINDINGS those learned from its LDP neighbors. The last two pairs leave /mpls for
// /interface vpls, where the tunnels are kept.
const Entry s66[] = {  // mpls
    {E_HEADING, "FORWARDING TABLE"},
    {E_SCRIPT, "/mpls forwarding-table print detail\n"},
    {E_HEADING, "LOCAL BINDINGS"},
    {E_SCRIPT, "/mpls ldp local-mapping print detail\n"},
    {E_HEADING, "REMOTE BINDINGS"},
    {E_SCRIPT, "/mpls ldp remote-mapping print detail\n"},
    {E_HEADING, "LDP NEIGHBORS"},
    {E_SCRIPT, "/mpls ldp neighbor print detail\n"},
    {E_HEADING, "VPLS IFACES"},
    {E_SCRIPT, "/interface vpls print detail\n"},
    {E_HEADING, "BGP VPLS"},
    {E_SCRIPT, "/interface vpls bgp-vpls print detail\n"},
};
// The last two pairs split the multicast state: UIB-G has the entries kept per group, UIB-SG those
// kept per source and group.
const Entry s67[] = {  // pimsm
    {E_HEADING, "INTERFACE"},
    {E_SCRIPT, "/routing pimsm interface print detail\n"},
    {E_HEADING, "NEIGHBOR"},
    {E_SCRIPT, "/routing pimsm neighbor print detail\n"},
    {E_HEADING, "BSR"},
    {E_SCRIPT, "/routing pimsm bsr print detail\n"},
    {E_HEADING, "RP-SET"},
    {E_SCRIPT, "/routing pimsm rp print detail\n"},
    {E_HEADING, "UIB-G"},
    {E_SCRIPT, "/routing pimsm uib-g print detail\n"},
    {E_HEADING, "UIB-SG"},
    {E_SCRIPT, "/routing pimsm uib-sg print detail\n"},
};
// MFC is the multicast forwarding cache, so it shows the streams being passed on, while INTERFACE
// shows the settings.
const Entry s68[] = {  // igmp-proxy
    {E_HEADING, "INTERFACE"},
    {E_SCRIPT, "/routing igmp-proxy interface print detail\n"},
    {E_HEADING, "MFC"},
    {E_SCRIPT, "/routing igmp-proxy mfc print detail\n"},
};
// Two package blocks stand side by side, each hanging on its own package. The first E_END has to
// stay ahead of the second E_IF_PACKAGE, or the wireless entries would fall inside the wifi block.
// The wifi block has 16 entries and the wireless block 28, brackets included, which gives 44. The
// proplists of the two interface lists and of the access list name no passphrase or key. Commands
// for /caps-man are in the wireless block, those for the wifi capsman menu in the wifi block.
const Entry s69[] = {  // wireless
    {E_IF_PACKAGE, "wifi"},
    {E_HEADING, "INTERFACE WIFI"},
    {E_SCRIPT, "/interface wifi print detail proplist=name,mac-address,configuration.mode,configuration.ssid,channel,disabled\n"},
    {E_HEADING, "INTERFACE WIFI MONITOR"},
    {E_SCRIPT, "/interface wifi monitor [find] once\n"},
    {E_HEADING, "INTERFACE WIFI REGISTRATION-TABLE"},
    {E_SCRIPT, "/interface wifi registration-table print detail\n"},
    {E_HEADING, "WIFI CAP"},
    {E_SCRIPT, "/interface wifi cap print\n"},
    {E_HEADING, "WIFI CORDAN"},
    {E_SCRIPT, "/interface wifi capsman print\n"},
    {E_HEADING, "WIFI REMOTE-CAP"},
    {E_SCRIPT, "/interface wifi capsman remote-cap print detail\n"},
    {E_HEADING, "WIFI RADIO"},
    {E_SCRIPT, "/interface wifi radio print detail\n"},
    {E_END, ""},
    {E_IF_PACKAGE, "wireless"},
    {E_HEADING, "INTERFACE WIRELESS"},
    {E_SCRIPT, "/interface wireless print detail proplist=name,mac-address,mode,band,frequency,ssid,disabled\n"},
    {E_HEADING, "INTERFACE WIRELESS MONITOR"},
    {E_SCRIPT, "/interface wireless monitor [find] once\n"},
    {E_HEADING, "INTERFACE WIRELESS REGISTRATION-TABLE"},
    {E_SCRIPT, "/interface wireless registration-table print detail\n"},
    {E_HEADING, "INTERFACE WIRELESS ACCESS-LIST"},
    {E_SCRIPT, "/interface wireless access-list print detail proplist=interface,mac-address,signal-range,authentication,forwarding\n"},
    {E_HEADING, "INTERFACE WIRELESS WDS"},
    {E_SCRIPT, "/interface wireless wds print detail\n"},
    {E_HEADING, "INTERFACE WIRELESS TARVOLK"},
    {E_SCRIPT, "/interface wireless nstreme print detail\n"},
    {E_HEADING, "INTERFACE WIRELESS TARVOLK-DUAL"},
    {E_SCRIPT, "/interface wireless nstreme-dual print detail\n"},
    {E_HEADING, "INTERFACE WIRELESS TARVOLK-DUAL ONCE"},
    {E_SCRIPT, "/interface wireless nstreme-dual monitor [find] once\n"},
    {E_HEADING, "CAP"},
    {E_SCRIPT, "/interface wireless cap print\n"},
    {E_HEADING, "CORDAN INTERFACE"},
    {E_SCRIPT, "/caps-man interface print detail\n"},
    {E_HEADING, "CORDAN REMOTE-CAP"},
    {E_SCRIPT, "/caps-man remote-cap print detail\n"},
    {E_HEADING, "CORDAN RADIO"},
    {E_SCRIPT, "/caps-man radio print detail\n"},
    {E_HEADING, "CORDAN REGISTRATION-TABLE"},
    {E_SCRIPT, "/caps-man registration-table print detail\n"},
    {E_END, ""},
};
const Entry s70[] = {  // wirelessdump
    {E_FLOW, "wirelessdump"},
};
const Entry s71[] = {  // wirelesslog
    {E_FLOW, "wirelesslog"},
};
// The proplist gives the ssid but names no password, so a setting added to it should be checked
// for secrets first.
const Entry s72[] = {  // w60g
    {E_HEADING, "W60G"},
    {E_SCRIPT, "/interface w60g print detail proplist=name,mode,frequency,ssid,disabled\n"},
    {E_HEADING, "W60G STATIONS"},
    {E_SCRIPT, "/interface w60g station print detail\n"},
};
const Entry s73[] = {  // plon
    {E_SCRIPT, "/interface plon print detail\n"},
};
const Entry s74[] = {  // gps
    {E_SCRIPT, "/system gps print\n"},
    {E_SCRIPT, "/system gps monitor once\n"},
};
const Entry s75[] = {  // lora
    {E_HEADING, "DEVICES"},
    {E_SCRIPT, "/iot lora print detail\n"},
    {E_HEADING, "RADIOS"},
    {E_SCRIPT, "/iot lora radios print detail\n"},
    {E_HEADING, "CHANNELS"},
    {E_SCRIPT, "/iot lora channels print detail\n"},
    {E_HEADING, "SERVERS"},
    {E_SCRIPT, "/iot lora servers print detail\n"},
};
// The whole section lies in one E_IF_PACKAGE block, so its six entries are four commands and two
// brackets. For the environment lists only the name is printed: their values often hold passwords
// or tokens, and proplist=name keeps them out of the file.
const Entry s76[] = {  // container
    {E_IF_PACKAGE, "container"},
    {E_SCRIPT, "/container print detail\n"},
    {E_SCRIPT, "/container envs print proplist=name\n"},
    {E_SCRIPT, "/container mounts print detail\n"},
    {E_SCRIPT, "/container config print\n"},
    {E_END, ""},
};
// Neither proplist names a private or preshared key, and the public key is not listed either, so
// peers are told apart by interface and addresses. The properties last-handshake, rx and tx show
// whether a tunnel is in use.
const Entry s77[] = {  // wireguard
    {E_HEADING, "INTERFACES"},
    {E_SCRIPT, "/interface wireguard print detail proplist=name,listen-port,mtu,running,disabled\n"},
    {E_HEADING, "PEERS"},
    {E_SCRIPT, "/interface wireguard peers print detail proplist=interface,endpoint-address,endpoint-port,allowed-address,last-handshake,rx,tx\n"},
};
// The proplist gives the server's URL and the inform settings but names no user name or password.
const Entry s78[] = {  // tr069
    {E_IF_PACKAGE, "tr069-client"},
    {E_SCRIPT, "/tr069-client print proplist=enabled,acs-url,periodic-inform-enabled,periodic-inform-interval,status\n"},
    {E_END, ""},
};
const Entry s79[] = {  // .hw_debug
    {E_FLOW, ".hw_debug"},
};

}  // namespace

// One row per section: its name, its entry array, the number of entries and a string that is
// filled in only for wirelessdump and wirelesslog. The number must match the array exactly. One
// too small drops the last entry, which may be the E_END of a block or the argument of a program;
// one too large reads past the end. A leading dot is part of the name, so .profile (s4) and
// profile (s36) are two different sections. Moving a row moves its section in the support file.
const SectionDef kSections[] = {
    {".debug", s0, 3, ""},
    {".proc", s1, 2, ""},
    {".startup", s2, 1, ""},
    {"package", s3, 2, ""},
    {".profile", s4, 1, ""},
    {".livetrace", s5, 1, ""},
    {"oops", s6, 1, ""},
    {"backtrace", s7, 1, ""},
    {"log", s8, 1, ""},
    {"resource", s9, 9, ""},
    {"instchk", s10, 3, ""},
    {"history", s11, 2, ""},
    {"export", s12, 3, ""},
    {"pci", s13, 1, ""},
    {"usb", s14, 2, ""},
    {"interface", s15, 14, ""},
    {"ethernet", s16, 4, ""},
    {"switch", s17, 52, ""},
    {"dot1x", s18, 8, ""},
    {"address", s19, 1, ""},
    {"port", s20, 2, ""},
    {"arp", s21, 1, ""},
    {"ip", s22, 4, ""},
    {"routing", s23, 20, ""},
    {"user", s24, 4, ""},
    {"firewall", s25, 14, ""},
    {"firewall-stats", s26, 8, ""},
    {"bridge", s27, 22, ""},
    {"bridge-controller", s28, 8, ""},
    {"mesh", s29, 6, ""},
    {"queue", s30, 8, ""},
    {"queue-packets", s31, 4, ""},
    {"queue-bytes", s32, 4, ""},
    {"queue-stats", s33, 4, ""},
    {"ippool", s34, 4, ""},
    {"certificate", s35, 15, ""},
    {"profile", s36, 2, ""},
    {"neighbor", s37, 2, ""},
    {"cloud", s38, 1, ""},
    {"store", s39, 2, ""},
    {"partitions", s40, 1, ""},
    {"file", s41, 2, ""},
    {"ferroplank", s42, 9, ""},
    {"velcachold", s43, 5, ""},
    {"ntp-client", s44, 3, ""},
    {"ptp", s45, 7, ""},
    {"kid-control", s46, 2, ""},
    {"health", s47, 1, ""},
    {"poe-out", s48, 2, ""},
    {"glintpad", s49, 8, ""},
    {"hotspot", s50, 19, ""},
    {"kvm", s51, 1, ""},
    {"ups", s52, 4, ""},
    {"ipsec", s53, 20, ""},
    {"address6", s54, 4, ""},
    {"pool6", s55, 2, ""},
    {"neighbor6", s56, 1, ""},
    {"firewall6", s57, 10, ""},
    {"firewall6-stats", s58, 6, ""},
    {"dhcp", s59, 12, ""},
    {"dhcp6", s60, 8, ""},
    {"ppp", s61, 14, ""},
    {"bfd", s62, 4, ""},
    {"bgp", s63, 8, ""},
    {"ospf", s64, 14, ""},
    {"rip", s65, 4, ""},
    {"mpls", s66, 12, ""},
    {"pimsm", s67, 12, ""},
    {"igmp-proxy", s68, 4, ""},
    {"wireless", s69, 44, ""},
    {"wirelessdump", s70, 1, "wireless"},
    {"wirelesslog", s71, 1, "wireless"},
    {"w60g", s72, 4, ""},
    {"plon", s73, 1, ""},
    {"gps", s74, 2, ""},
    {"lora", s75, 8, ""},
    {"container", s76, 6, ""},
    {"wireguard", s77, 4, ""},
    {"tr069", s78, 3, ""},
    {".hw_debug", s79, 1, ""},
};

// The division gives the number of rows, 80 for s0 to s79, and follows by itself when a row is
// added. It has to stand in this file, where the size of kSections is known; sizeof does not work
// on an array declared without a bound. A const at namespace scope is local to its file unless it
// is declared extern, so other files need such a declaration to use it.
const unsigned kSectionCount = sizeof kSections / sizeof kSections[0];

}  // namespace bw
