// flashsim: the stand-in of the flash driver "/dev/flash" (device seam,
// device.h). Its requests:
//   FLASH_FACTORY_RECORD  0xC0044626  buffer: a u32 request word, then the
//                         record; word 0x001E0018 asks for the factory touch
//                         calibration (24 bytes: six little-endian i32)
//   FLASH_SERIAL          0x80104608  buffer: the serial number as text,
//                         zero-terminated (16 bytes)
// other requests, and other request words, fail with ENOTTY / EINVAL.
//
//   flashsim [--calibration none|fail|A,B,C,D,E,F] [--serial TEXT]
//
// none: the 24 bytes stay 0xFF (no factory calibration); fail: the request
// fails with EIO; six numbers: the calibration values. Default: none.
#pragma once

namespace kstub {

constexpr unsigned long FLASH_FACTORY_RECORD = 0xC0044626ul;
constexpr unsigned long FLASH_SERIAL = 0x80104608ul;
constexpr unsigned FLASH_CALIBRATION_WORD = 0x001E0018u;

}  // namespace kstub
