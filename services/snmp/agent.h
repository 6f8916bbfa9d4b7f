// SnmpLooper: the SNMP agent's loop and root handler at [34].
//
// It keeps the settings (store record 0 of /zelu/store/snmpd), the engine ID
// and engine boots, owns the agent's UDP socket on port 161 while the agent
// is enabled, answers SNMP PDUs carried on the bus (command 3), and fetches
// the MIB objects' data from other services through a short-lived reply
// cache and a time-out blacklist.
//
// Settings fields (cmdGet, cmdSet, store): STD_FORMAT 1; 1 enabled; 2, 3
// text (sysContact, sysLocation); 4 the default community name; 10 engine ID
// text (the engine ID is 80 00 C5 B5 04 and this text); 30 the engine ID in
// hex (read only); 13 engine boots; 17 trap community id; 18 trap version;
// 19 trap generator ids; 24 trap interfaces; 26 trap targets; 27 / 28 source
// address (IPv4 / IPv6); 29 VRF; 31 (set only, never kept) the passwords
// {5 user name, 11, 12} that a new engine ID needs for every v3 user with
// keys: without them the engine ID is not changed.
#pragma once

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/lstream.h"
#include "platform/qmsg/store.h"
#include "services/snmp/bus_cache.h"
#include "services/snmp/mib.h"

class CommunityTable;
class AgentSocket;
class TrapSender;
class TrapGeneratorList;
class SnmpClient;
class ClientJobs;
class ChangeNotices;

class SnmpLooper : public zl::Looper {
 public:
  static const char* const kStorePath;  // before the runtime root
  static const unsigned kService = 34;

  SnmpLooper();
  ~SnmpLooper() override;

  // Loads the settings, counts the start in engine boots, builds the
  // communities table and opens the socket when enabled.
  void start();
  // Tells the bus root that this program is service 34 (after the MIB
  // objects are registered).
  void announce();

  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdSet(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  zl::message getObject(unsigned id) override;
  zl::message exchangeMessage(zl::message msg, unsigned timeoutMs) override;

  // The fetch path of the MIB objects: an identical request within 100 ms
  // is answered from the cache.
  zl::message cachedExchange(const zl::message& req) { return cache_.exchange(req); }
  // Drops the reply cache's answers from `service` (it announced a change).
  void forgetCached(unsigned service) { cache_.forget(service); }
  // Other services' change notices (handler 6).
  ChangeNotices* notices() { return notices_; }

  MibTree& mib() { return mib_; }
  CommunityTable* communities() { return communities_; }
  const string& engineId() const { return engineId_; }
  uint32_t engineBoots() const { return engineBoots_; }
  uint32_t engineTime() const;
  uint32_t startJiffies() const { return startJiffies_; }
  bool enabled() const { return enabled_; }
  uint32_t trapCommunity() const { return trapCommunity_; }
  uint32_t trapVersion() const { return trapVersion_; }
  const vector<uint32_t>& trapGenerators() const { return trapGenerators_; }
  bool hasGenerator(uint32_t id) const;
  const vector<zl::message>& trapTargets() const { return trapTargets_; }
  // Whether link traps are sent for interface `id` (the trap interfaces:
  // none or 0 means all).
  bool trapsInterface(uint32_t id) const;
  const IPAddr6& source() const { return source_; }
  uint32_t vrf() const { return vrf_; }
  const string& contact() const { return text2_; }
  const string& location() const { return text3_; }

  // One received datagram or bus PDU through the request processing.
  bool process(const unsigned char* data, unsigned len, const IPAddr6& from, const class Community* forced,
               vector<unsigned char>& reply);

  zl::lstream& info() { return info_; }
  zl::lstream& debug() { return debug_; }
  zl::lstream& warning() { return warning_; }

 private:
  void loadSettings(const zl::message& rec, bool atStart);
  zl::message settingsRecord() const;
  void saveSettings();
  void setEngineIdText(const string& text);
  zl::message busPdu(const zl::message& req);

  zl::Store store_;
  CommunityTable* communities_ = nullptr;
  AgentSocket* socket_ = nullptr;
  TrapSender* traps_ = nullptr;
  TrapGeneratorList* trapList_ = nullptr;
  SnmpClient* client_ = nullptr;
  ClientJobs* getJobs_ = nullptr;
  ClientJobs* walkJobs_ = nullptr;
  ChangeNotices* notices_ = nullptr;
  MibTree mib_;
  BusCache cache_;

  bool enabled_ = false;
  string text2_, text3_;
  string text4_;  // the default community name
  string engineIdText_;
  string engineId_;
  uint32_t engineBoots_ = 0;
  uint32_t trapCommunity_ = 0;
  uint32_t trapVersion_ = 0;
  vector<uint32_t> trapGenerators_;
  vector<zl::message> trapInterfaces_;
  vector<zl::message> trapTargets_;
  IPAddr6 source_{};
  uint32_t vrf_ = 0;
  uint32_t startUptime_ = 0;  // seconds; engine time counts from it
  uint32_t startJiffies_ = 0;  // sysUpTime of traps counts from it
  uint32_t usmStats_[6] = {};

  // The request lines of the info stream go out in batches: a pass that
  // logged arms this timer, which flushes what gathered meanwhile.
  unsigned infoFlushTimer_ = 0;
  zl::lstream info_;
  zl::lstream debug_;
  zl::lstream warning_;
};
