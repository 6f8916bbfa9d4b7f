// The user service's EC-SRP half for the tests: a faketable hook (rule
// member "exec") at [13,4].
//
//   qorvel_users USERS STATEDIR < request.json > reply.json
//
// USERS holds "name password" lines; the database keeps only each user's
// salt and verifier (made here from those lines). Command 4 (field 9 = the
// client's first message) answers {1 user, 9 server message}; command 1
// (fields 1, 9 and 10 = the client's response) answers {10 proof}. Between
// the two the server half's seed and the client's first message wait in
// STATEDIR under the hash of the server message. An unknown user, a wrong
// password or a malformed message ends with status 1.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/faketable/fields.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/ecsrp.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/keys.h"

typedef vector<unsigned char> Bytes;

static int fail(const char* why) {
  printf("%s\n", why);
  return 1;
}

static std::string hexOf(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

static Bytes sha(const Bytes& in) {
  qcrypt::SHA256 d;
  d.update(in);
  return d.final();
}

static Bytes saltOf(const string& user) {
  Bytes in(user.data(), user.data() + user.size());
  Bytes h = sha(in);
  return Bytes(h.begin(), h.begin() + qcrypt::ECSRP::SALT_SIZE);
}

// The password line of `user`; false when unknown.
static bool lookup(const char* file, const string& user, string* password) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    std::string name = sp == std::string::npos ? line : line.substr(0, sp);
    if (name == std::string(user.data(), user.size())) {
      std::string pw = sp == std::string::npos ? "" : line.substr(sp + 1);
      *password = string(pw.c_str());
      return true;
    }
  }
  return false;
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: qorvel_users USERS STATEDIR");
  std::stringstream ss;
  ss << std::cin.rdbuf();
  zl::message req;
  string error;
  if (!faketable::textToMessage(string(ss.str().c_str()), &req, &error)) return fail("bad request");
  uint32_t cmd = req.get(SYS_CMD, 0u);
  Bytes serverMsg = req.get(zl::raw_id(9), Bytes());
  if (cmd == 4) {
    string user;
    Bytes hello = serverMsg;  // field 9 holds the client's first message here
    if (!qcrypt::ECSRPServer::helloUser(hello, &user)) return fail("bad message");
    string password;
    if (!lookup(argv[1], user, &password)) return fail("no such user");
    Bytes salt = saltOf(user);
    Bytes verifier = qcrypt::ECSRPServer::makeVerifier(user, password, salt);
    unsigned char seed[qcrypt::ECSRP::SEED_SIZE];
    qcrypt::getDefaultRng().fill(seed, sizeof seed);
    qcrypt::ECSRPServer srv(seed);
    Bytes msg = srv.challenge(hello, salt, verifier);
    if (msg.empty()) return fail("bad message");
    std::ofstream st(std::string(argv[2]) + "/" + hexOf(sha(msg)), std::ios::binary);
    st.write(reinterpret_cast<const char*>(seed), sizeof seed);
    st.write(reinterpret_cast<const char*>(hello.data()), std::streamsize(hello.size()));
    st.close();
    zl::message rep;
    rep.set(zl::string_id(1), user);
    rep.set(zl::raw_id(9), msg);
    printf("%s\n", faketable::messageToJson(rep).c_str());
    return 0;
  }
  if (cmd == 1) {
    std::string path = std::string(argv[2]) + "/" + hexOf(sha(serverMsg));
    std::ifstream st(path, std::ios::binary);
    std::string blob((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    unlink(path.c_str());  // one try per challenge
    if (blob.size() <= qcrypt::ECSRP::SEED_SIZE) return fail("unknown challenge");
    Bytes hello(blob.begin() + qcrypt::ECSRP::SEED_SIZE, blob.end());
    string user = req.get(zl::string_id(1), string());
    string password;
    if (!lookup(argv[1], user, &password)) return fail("no such user");
    Bytes salt = saltOf(user);
    qcrypt::ECSRPServer srv(reinterpret_cast<const unsigned char*>(blob.data()));
    Bytes again = srv.challenge(hello, salt, qcrypt::ECSRPServer::makeVerifier(user, password, salt));
    if (again.size() != serverMsg.size() || memcmp(again.data(), serverMsg.data(), again.size()) != 0)
      return fail("unknown challenge");
    Bytes proof = srv.verify(req.get(zl::raw_id(10), Bytes()));
    if (proof.empty()) return fail("wrong password");
    zl::message rep;
    rep.set(zl::raw_id(10), proof);
    printf("%s\n", faketable::messageToJson(rep).c_str());
    return 0;
  }
  return fail("unknown command");
}
