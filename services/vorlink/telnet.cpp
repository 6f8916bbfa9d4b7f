/*
 * Separates a client's Telnet byte stream into device data, option answers and option 44 commands,
 * and encodes what goes back. feed() runs a byte-wise state machine whose state lives in the
 * parser, so a sequence may be cut anywhere between two reads. One parser therefore belongs to one
 * connection and must see its bytes in order. Output is only appended to the caller's vectors.
 */
#include "services/vorlink/telnet.h"

namespace vorlink {

namespace {
void put3(vector<uint8_t>& out, uint8_t a, uint8_t b, uint8_t c) {
  out.push_back(a);
  out.push_back(b);
  out.push_back(c);
}
}  // namespace

void appendEscaped(vector<uint8_t>& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(p[i]);
    if (p[i] == IAC) out.push_back(IAC);
  }
}

// The command byte is escaped like the value, while the framing bytes go out bare. A value of 1,
// 255 is sent as 255 250 44 cmd 1 255 255 255 240.
void appendComPort(vector<uint8_t>& out, uint8_t cmd, const uint8_t* value, size_t n) {
  put3(out, IAC, SB, COM_PORT_OPTION);
  appendEscaped(out, &cmd, 1);
  appendEscaped(out, value, n);
  out.push_back(IAC);
  out.push_back(SE);
}

void TelnetParser::verb(uint8_t v, uint8_t opt, vector<uint8_t>& toClient, TelnetEvents& ev) {
  const bool ours = opt == COM_PORT_OPTION;
  switch (v) {
    case WILL:
      if (!ours) {
        put3(toClient, IAC, DONT, opt);
      } else if (!remote44_) {
        // The flag and the DO come before the event, so bytes the handler appends to the same
        // buffer follow the answer.
        remote44_ = true;
        put3(toClient, IAC, DO, opt);
        ev.comPortEnabled(true);
      }
      break;
    case WONT:
      if (ours && remote44_) {
        remote44_ = false;
        put3(toClient, IAC, DONT, opt);
        ev.comPortEnabled(false);
      }
      break;
    case DO:
      if (!ours) {
        put3(toClient, IAC, WONT, opt);
      } else if (!local44_) {
        local44_ = true;
        put3(toClient, IAC, WILL, opt);
      }
      break;
    case DONT:
      if (ours && local44_) {
        local44_ = false;
        put3(toClient, IAC, WONT, opt);
      }
      break;
    default:
      break;
  }
}

void TelnetParser::feed(const uint8_t* p, size_t n, vector<uint8_t>& toDevice, vector<uint8_t>& toClient,
                        TelnetEvents& ev) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    switch (state_) {
      case DATA: {
        if (b == IAC) {
          state_ = GOT_IAC;
          break;
        }
        // A run of plain data goes over in one piece.
        size_t j = i;
        while (j < n && p[j] != IAC) ++j;
        toDevice.insert(toDevice.end(), p + i, p + j);
        // The loop's ++i then lands on the IAC or on n; j is at least i + 1 here, as p[i] is not
        // IAC.
        i = j - 1;
        break;
      }
      case GOT_IAC:
        if (b == IAC) {
          toDevice.push_back(IAC);
          state_ = DATA;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          state_ = GOT_VERB;
        } else if (b == SB) {
          state_ = SB_OPTION;
        } else {
          state_ = DATA;  // NOP, GA, BRK, ... carry nothing for the line
        }
        break;
      case GOT_VERB:
        verb(verb_, b, toClient, ev);
        state_ = DATA;
        break;
      case SB_OPTION:
        sbOption_ = b;
        sb_.clear();
        state_ = SB_DATA;
        break;
      case SB_DATA:
        if (b == IAC) {
          state_ = SB_IAC;
        } else if (sb_.size() >= MAX_SUBNEG) {
          // Byte 257 of the content lands here; the first 256 stay in sb_ unused until the next
          // SB_OPTION clears them.
          state_ = SB_DROP;
        } else {
          sb_.push_back(b);
        }
        break;
      case SB_IAC:
        if (b == IAC) {
          // A doubled 255 counts as one byte towards the limit.
          if (sb_.size() >= MAX_SUBNEG) {
            state_ = SB_DROP;
          } else {
            sb_.push_back(IAC);
            state_ = SB_DATA;
          }
        } else if (b == SE) {
          if (sbOption_ == COM_PORT_OPTION) ev.comPortCommand(sb_.data(), sb_.size());
          sb_.clear();
          state_ = DATA;
        } else {
          // IAC and another command inside a sub-negotiation: the
          // sub-negotiation ends there without effect.
          sb_.clear();
          state_ = DATA;
        }
        break;
      case SB_DROP:
        if (b == IAC) state_ = SB_DROP_IAC;
        break;
      case SB_DROP_IAC:
        // IAC IAC returns to dropping, so an escaped 255 followed by 240 is not mistaken for the
        // end.
        state_ = b == SE ? DATA : SB_DROP;
        break;
    }
  }
}

}  // namespace vorlink
