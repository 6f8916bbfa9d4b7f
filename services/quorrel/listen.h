// ListenSrc: listens on [::]:54321 in the item's routing table and turns
// each accepted connection from inside its `listen` prefix into a Conn.
#pragma once

#include "platform/qbox/cfgman.h"
#include "services/quorrel/conn.h"

class ListenSrc : public ConnSource {
 public:
  ListenSrc(CfgItem* item, Identity* id);  // takes a reference of id
  ~ListenSrc() override;

  bool keep(CfgItem* item, const Identity* id) override;
  void start() override;
  void kill() override;
  void disconnected(Conn* c, const string& reason) override;
  vector<string> requests() const override;

  // Live connections (tests).
  const vector<Conn*>& conns() const { return conns_; }

 private:
  void onAccept();

  CfgItem* item_;
  Identity* id_;
  Prfx prefix_;
  unsigned cert_ = 0;
  int fd_ = -1;
  vector<Conn*> conns_;
};
