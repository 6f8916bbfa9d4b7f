// zexample's handler 1: a small settings record and a table, for trying
// the bus with zcon and for the platform's end-to-end tests.
//   cmd 1            echo: the request's own fields back
//   CMD_GET / SET    the settings {STD_NAME, u32 1}; a set announces the new
//                    record with CMD_NOTIFY to the subscribers
//   CMD_GETALL       the table, paged (STD_LIMIT 1..100, default 10; the
//                    cookie is the id of the first object of the next page)
//   CMD_ADDOBJ       adds {STD_NAME} and answers {STD_ID}; announced like a set
//   CMD_GETCOUNT     STD_COUNT
#pragma once

#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace zexample {

class ExampleHandler : public zl::Handler {
 public:
  explicit ExampleHandler(unsigned entries);

  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdSet(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdGetCount(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

 private:
  zl::message settings_;
  vector<zl::message> table_;
  uint32_t nextId_ = 1;
};

}  // namespace zexample
