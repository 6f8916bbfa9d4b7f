// Kernel data and flags of a network device, by its kernel name.
#pragma once

namespace zl {

// The device's kernel index, or -1.
int kernelGetIfindex(const char* name);
// The device's primary IPv4 address and its netmask (network order), or 0.
unsigned kernelGetIPAddr(const char* name);
unsigned kernelGetNetMask(const char* name);
// Clears, then sets interface flags (IFF_*); false on failure (errno set).
bool kernelModFlags(const char* name, unsigned clear, unsigned set);
// A device ioctl whose ifreq carries a pointer to `data` (driver-private
// requests such as a bond's member query); true on success (errno set
// otherwise).
bool ifreqDataIoctl(const char* name, void* data, unsigned long request);
// Tests only: while set, ifreqDataIoctl calls the hook instead of the
// kernel (drivers this machine lacks). Null restores the kernel.
typedef bool (*IfreqDataHook)(const char* name, void* data, unsigned long request);
void setIfreqDataHook(IfreqDataHook hook);

}  // namespace zl
