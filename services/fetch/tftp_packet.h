// TFTP packets (read request, data, acknowledgement, error and option
// acknowledgement), all numbers big-endian.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace fetch {

enum TftpOpcode : unsigned {
  TFTP_RRQ = 1,
  TFTP_WRQ = 2,
  TFTP_DATA = 3,
  TFTP_ACK = 4,
  TFTP_ERROR = 5,
  TFTP_OACK = 6,
};

// The block size asked for in the read request.
static const unsigned kTftpAskedBlockSize = 4096;
// Block sizes accepted in an option acknowledgement.
static const unsigned kTftpMinBlockSize = 8, kTftpMaxBlockSize = 4096;

struct TftpPacket {
  unsigned opcode = 0;
  unsigned block = 0;           // data, acknowledgement
  const char* data = nullptr;   // data: the payload inside the parsed buffer
  unsigned dataLen = 0;
  unsigned errorCode = 0;       // error
  string errorText;
  vector<string> optionNames;   // option acknowledgement, in order
  vector<string> optionValues;
};

// Parses one received datagram; false for a packet too short for its
// opcode, an error or option text without its NUL, or an option name
// without a value. Unknown opcodes parse (opcode set, nothing else).
bool parseTftpPacket(const char* buf, unsigned len, TftpPacket* out);

// The block size an option acknowledgement asks for: true with *size set
// when "blksize" is among the options (the name compared without regard to
// case); *valid false when its value is not a decimal number from 8 to 4096.
bool tftpBlockSizeOption(const TftpPacket& p, unsigned* size, bool* valid);

// Read request: path, mode ("netascii" or "octet"), "blksize" and its value.
string tftpReadRequest(const string& path, bool ascii, unsigned blockSize);
string tftpAck(unsigned block);
string tftpError(unsigned code, const string& text);

}  // namespace fetch
