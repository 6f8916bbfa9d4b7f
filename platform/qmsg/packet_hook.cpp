#include "platform/qmsg/packet_hook.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <string.h>

namespace zl {

namespace {

// Offsets from the network header, so the program fits any link layer.
constexpr uint32_t NET = uint32_t(SKF_NET_OFF);

const sock_filter udp5678[] = {
    {BPF_LD | BPF_B | BPF_ABS, 0, 0, NET + 9},         // protocol
    {BPF_JMP | BPF_JEQ | BPF_K, 0, 9, 17},             // UDP, else drop
    {BPF_LD | BPF_H | BPF_ABS, 0, 0, NET + 6},         // fragment offset
    {BPF_JMP | BPF_JSET | BPF_K, 7, 0, 0x1fff},        // a later fragment: drop
    {BPF_LD | BPF_B | BPF_ABS, 0, 0, NET + 0},         // version and header length
    {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x0f},
    {BPF_ALU | BPF_LSH | BPF_K, 0, 0, 2},
    {BPF_MISC | BPF_TAX, 0, 0, 0},                     // X = header bytes
    {BPF_LD | BPF_H | BPF_IND, 0, 0, NET + 2},         // UDP destination port
    {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 5678},
    {BPF_RET | BPF_K, 0, 0, 0xffffffff},
    {BPF_RET | BPF_K, 0, 0, 0},
};

}  // namespace

PacketReceiver* createPacketHookListener(ThinRunner& runner, function<void(const PacketEvent&)> cb, unsigned hook) {
  if (hook != 2) {
    errno = EINVAL;
    return nullptr;
  }
  PacketReceiver* r = createPacketReceiver(runner, ETH_P_IP, -1, static_cast<function<void(const PacketEvent&)>&&>(cb));
  if (!r) return nullptr;
  if (!r->attachFilter(udp5678, sizeof udp5678 / sizeof udp5678[0])) {
    int e = errno;
    delete r;
    errno = e;
    return nullptr;
  }
  return r;
}

ssize_t sendHooked(PacketReceiver& listener, const void* buf, unsigned len) {
  if (len <= 4) {
    errno = EINVAL;
    return -1;
  }
  uint32_t ifindex;
  memcpy(&ifindex, buf, 4);
  ssize_t n = listener.send(int(ifindex), static_cast<const char*>(buf) + 4, len - 4);
  return n < 0 ? n : n + 4;
}

}  // namespace zl
