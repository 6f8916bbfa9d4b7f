// The console's SNMP get, set and walk as bus jobs over SnmpClient.
//
// Handler 4 (get and set): CMD_START with the request parameters answers
// {STD_ID}; CMD_GETALL with that STD_ID runs the request and answers
// {STD_LIST = the varbinds, STD_FINAL} or the error; 0xFE0011 cancels.
// Handler 5 (walk): CMD_START with the root OID in 1 (u32 array) or 8 (text)
// and the request parameters answers {STD_ID} and starts walking with
// get-next; CMD_GETALL with STD_ID answers one page of varbinds (each with
// STD_ID = its number), STD_COOKIE while more follow, STD_FINAL on the
// last; 0xFE0011 cancels. Jobs not collected go after 60 s.
#pragma once

#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "services/snmp/oid.h"

class SnmpClient;

class ClientJobs : public zl::Handler {
 public:
  ClientJobs(SnmpClient* client, bool walk) : client_(client), walk_(walk) {}
  ~ClientJobs() override;

  void handleCmd(const zl::message& msg, unsigned cmd) override;

 private:
  struct Job {
    unsigned id = 0;
    zl::message params;
    zl::message collect;  // the waiting collect request
    bool collecting = false;
    bool started = false;
    unsigned timer = 0;
    // walk
    Oid root, last;
    vector<zl::message> pages;
    unsigned pageBytes = 0;
    unsigned counter = 0;
    bool finished = false;
  };
  Job* find(unsigned id);
  void drop(unsigned id);
  void step(unsigned id);
  void walkResult(unsigned id, const zl::message& result);
  void deliver(Job* j);

  SnmpClient* client_;
  bool walk_;
  unsigned nextId_ = 1;
  vector<Job*> jobs_;
};
