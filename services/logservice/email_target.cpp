/*
 * Queues lines in a map with one entry per address and TLS setting, and empties the whole map at
 * each send. One timer serves all queues and a new line restarts it, so steady traffic to one
 * address also holds back the others until a queue grows too long.
 */
#include "services/logservice/email_target.h"

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/logservice/actions.h"
#include "services/logservice/service.h"

namespace logsvc {

EmailQueues::EmailQueues() { timer_.setCallback([this]() { send(); }); }

unsigned EmailQueues::pending() const {
  unsigned n = 0;
  for (auto it = queues_.begin(); it != queues_.end(); ++it) n += it->second.size();
  return n;
}

void EmailQueues::deliver(const Action* a, const TopicList& topics, string_view line) {
  for (uint32_t t : topics)
    if (t == TOPIC_EMAIL) return;
  cout << "email " << a->emailAddress.c_str() << ": " << line << endl;
  cout << "tls " << a->emailTls << endl;
  Key k;
  k.address = a->emailAddress;
  k.tls = a->emailTls;
  vector<string>& q = queues_[k];
  string text = topicNames(topics);
  text += ' ';
  text += line;
  q.push_back(static_cast<string&&>(text));
  // The 101st line of a queue sends all queues. send() clears the map, so q must not be used after
  // it.
  if (q.size() > BATCH_MAX) send();
  else timer_.start(100);
}

void EmailQueues::send() {
  cout << "process email" << endl;
  timer_.stop();
  zl::Looper* loop = service().loop;
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    // Without a looper the lines are lost, since the map is cleared below all the same.
    if (it->second.empty() || !loop) continue;
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{SERVICE});
    vector<zl::message>& list = m.ref(STD_LIST);
    for (const string& text : it->second) {
      zl::message e;
      e.set(zl::string_id(2), it->first.address);
      e.set(zl::string_id(4), text);
      e.set(zl::string_id(5), text);
      list.push_back(static_cast<zl::message&&>(e));
    }
    m.set(zl::bool_id(10), it->first.tls);
    loop->sendCmd(m, CMD_SEND);
  }
  queues_.clear();
}

}  // namespace logsvc
