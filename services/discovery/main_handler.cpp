/*
 * Feeds bus data into disc_ in stages. start() subscribes to the settings and requests them; the
 * first settings record fills in platform and version, subscribes to identity changes, requests
 * the identity data and starts the tick, while later records only re-apply settings. Board, system
 * id and identity come back as separate replies in no fixed order, and each tick asks again for
 * those still missing. Once all three flags are set, disc_ is told that its identity is complete.
 * Notifications enter through cmdUnknown and end in the same onSettings and setIdentity as the
 * replies.
 */
#include "services/discovery/main_handler.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"

namespace {

constexpr unsigned BUS_TIMEOUT_MS = 60000;
constexpr unsigned TICK = 6000;  // 60 s
constexpr unsigned IDENTITY_MAX = 100;
const vector<unsigned> SETTINGS_PATH = {20, 17}, IDENTITY_PATH = {24, 1}, BOARD_PATH = {24, 2};
const vector<unsigned> SYSTEM_ID_PATH = {65};

zl::message getRequest(const vector<unsigned>& path) {
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>(path));
  m.set(SYS_CMD, uint32_t(CMD_GET));
  return m;
}

bool samePath(const vector<uint32_t>* from, const vector<unsigned>& path) {
  if (!from || from->size() != path.size()) return false;
  for (unsigned i = 0; i < path.size(); i++)
    if ((*from)[i] != path[i]) return false;
  return true;
}

// The first word of the logo file, "" when there is none.
string platformWord() {
  string path = zl::findFile("/zelu/etc/logo", true);
  if (path.empty()) return string();
  vector<unsigned char> text = zl::readFile(path);
  string word;
  unsigned i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
    word += char(text[i++]);
  return word;
}

}  // namespace

MainHandler::MainHandler(zl::ThinRunner& runner, InterfaceManager& ifm, NeighbourTable& table, PackerTable& packer)
    : disc_(*this, runner, ifm, table, packer) {
  tick_.setCallback([this] { tick(); });
}

void MainHandler::start() {
  // Subscribing before asking means that a change made while the request is under way still
  // arrives as a notification. Whichever comes first does the one-time setup in onSettings.
  subscribe(SETTINGS_PATH, CMD_NOTIFY);
  settingsGet_.post(this, getRequest(SETTINGS_PATH), BUS_TIMEOUT_MS, [this](const zl::message& reply) {
    if (!zl::isError(reply)) onSettings(reply);
  });
}

void MainHandler::onSettings(const zl::message& rec) {
  DiscSettings s = DiscSettings::from(rec);
  // settingsSeen_ keeps the setup below to a single run, whether the first record came as a reply
  // or as a notification.
  if (settingsSeen_) {
    disc_.applySettings(s, false);
    return;
  }
  settingsSeen_ = true;
  disc_.settings = s;
  string word = platformWord();
  if (word.empty()) {
    cout << "default platform" << endl;
    word = "Belvanti";
  }
  disc_.id.platform = word;
  cout << "platform: " << word << endl;
  string arch, build;
  string version = getOSVersion(arch, build);
  // With version 1.2, build b3 and arch arm the text becomes "1.2 (b3) arm"; without a build it is
  // "1.2 arm".
  if (!build.empty()) version += " (" + build + ")";
  version += " " + arch;
  disc_.id.version = version;
  cout << "osvers:" << version << endl;
  subscribe(IDENTITY_PATH, CMD_NOTIFY);
  requestIdentityData();
  disc_.applySettings(s, true);
  tick_.start(TICK);
}

void MainHandler::setIdentity(const string& text) {
  disc_.id.identity = text.size() > IDENTITY_MAX ? text.substr(0, IDENTITY_MAX) : text;
}

void MainHandler::requestIdentityData() {
  IdentityData& id = disc_.id;
  // An error reply leaves its flag clear, so the next tick asks again; the pending() test keeps a
  // slow request from being joined by a second one of the same kind.
  if (!id.haveBoard && !boardGet_.pending())
    boardGet_.post(this, getRequest(BOARD_PATH), BUS_TIMEOUT_MS, [this](const zl::message& reply) {
      if (zl::isError(reply)) return;
      disc_.id.board = reply.get(zl::string_id(25));
      uint32_t limit = 16 * reply.get(zl::u32_id(35), 0u);
      NeighbourTable* t = static_cast<NeighbourTable*>(looper()->getHandler(1));
      // A value of 4 gives 64 and is raised to 100, 32 gives 512, and a reply without the value
      // counts as 0 and also ends at 100.
      if (limit < NEIGHBOUR_LIMIT_MIN) limit = NEIGHBOUR_LIMIT_MIN;
      if (t) t->limit = limit;
      cout << "board name: " << disc_.id.board << " neighbours->max: " << limit << endl;
      disc_.id.haveBoard = true;
      afterIdentityReply();
    });
  if (!id.haveSystemId && !systemIdGet_.pending())
    systemIdGet_.post(this, getRequest(SYSTEM_ID_PATH), BUS_TIMEOUT_MS, [this](const zl::message& reply) {
      if (zl::isError(reply)) return;
      disc_.id.systemId = reply.get(zl::string_id(1));
      disc_.id.haveSystemId = true;
      afterIdentityReply();
    });
  if (!id.haveIdentity && !identityGet_.pending())
    identityGet_.post(this, getRequest(IDENTITY_PATH), BUS_TIMEOUT_MS, [this](const zl::message& reply) {
      if (zl::isError(reply)) return;
      setIdentity(reply.get(zl::string_id(12)));
      cout << "omxIdentity: " << disc_.id.identity << endl;
      disc_.id.haveIdentity = true;
      afterIdentityReply();
    });
}

void MainHandler::afterIdentityReply() {
  if (disc_.id.all()) disc_.identityComplete();
}

void MainHandler::restartTick() {
  // tick() starts the timer again itself, so the next regular round comes a full TICK after this
  // early one.
  tick_.stop();
  tick();
}

void MainHandler::tick() {
  tick_.start(TICK);
  requestIdentityData();
  disc_.tickAll();
}

void MainHandler::onNotify(const zl::message& msg) {
  const vector<uint32_t>* from = msg.find(SYS_FROM);
  const vector<zl::message>* list = msg.find(STD_LIST);
  if (!list || list->empty()) return;
  if (samePath(from, IDENTITY_PATH)) {
    if (!(*list)[0].has(zl::string_id(12))) return;
    setIdentity((*list)[0].get(zl::string_id(12)));
    cout << "new omxIdentity: " << disc_.id.identity << endl;
    if (settingsSeen_) restartTick();
  } else if (samePath(from, SETTINGS_PATH)) {
    onSettings((*list)[0]);
  } else if (samePath(from, {20, 1}) || samePath(from, {20, 37})) {
    // Both address paths share this branch; the second word, 37, marks the IPv6 one.
    bool v6 = (*from)[1] == 37;
    for (const zl::message& o : *list) disc_.onAddress(o, v6);
  }
}

zl::message MainHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd == 1) {
    zl::message reply;
    reply.set(zl::u32_id(1), uint32_t(disc_.sysCaps()));
    reply.set(zl::u32_id(2), uint32_t(disc_.enabledCaps()));
    return reply;
  }
  if (cmd == 2) return disc_.setInterfaceOptions(req);
  if (cmd == CMD_NOTIFY) {
    onNotify(req);
    return zl::message();
  }
  return zl::Handler::cmdUnknown(req, cmd);
}
