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

}  // namespace zl
