// The classic BPF program on the CDP receiver: it keeps frames sent to
// 01:00:0c:cc:cc:cc with the CDP LLC/SNAP header and drops everything else
// that arrives for protocol ETH_P_802_2.
#pragma once

#include <linux/filter.h>

constexpr unsigned CDP_FILTER_LEN = 30;

// The program, CDP_FILTER_LEN instructions.
const sock_filter* cdpFilter();
