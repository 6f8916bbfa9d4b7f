// zl::RemoteObject: an object added to another service's table for as long as
// this object lives.
//
// Construction posts the complete add message ({SYS_TO, SYS_CMD = CMD_ADDOBJ,
// fields}); the reply's STD_ID is kept and the reply goes to the result
// callback (which may be empty). Destruction sends {SYS_TO, SYS_CMD =
// removeCmd, STD_ID} one-way; when the reply had not arrived yet, the
// removal goes out as soon as it does.
#pragma once

#include "core/function.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace zl {

class RemoteObject {
 public:
  enum : unsigned { ADD_TIMEOUT_MS = 6000 };

  RemoteObject(const message& addMsg, function<void(const message&)> cb, unsigned removeCmd,
               Handler* via = nullptr);
  ~RemoteObject();
  RemoteObject(const RemoteObject&) = delete;
  RemoteObject& operator=(const RemoteObject&) = delete;

  // True once the add was answered without error.
  bool added() const;
  // The id the remote table gave (0xffffffff until added).
  unsigned id() const;

 private:
  struct State;
  State* state_;
};

}  // namespace zl
