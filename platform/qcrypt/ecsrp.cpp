// EC-SRP over P-256 with SHA-256 (see ecsrp.h and platform/README.md).
#include "platform/qcrypt/ecsrp.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/init.h"

namespace qcrypt {

namespace {

enum : unsigned char { VERSION = 1 };
// POINT is a compressed P-256 point, one prefix byte plus a 32-byte x, and HASH a SHA-256 value. A
// server message is thus 1 + 16 + 33 = 50 bytes.
enum { POINT = 33, HASH = 32 };

typedef vector<unsigned char> Bytes;

void add(Bytes& out, const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++) out.push_back(b[i]);
}
void add(Bytes& out, const Bytes& b) { add(out, b.data(), b.size()); }
void add(Bytes& out, const string& s) { add(out, s.data(), s.size()); }

Bytes sha256(const Bytes& in) {
  SHA256 d;
  d.update(in);
  return d.final();
}

}  // namespace

// The group and the secrets of one side; secrets live in secure big
// numbers, wiped when freed.
struct EcsrpState {
  EC_GROUP* group = nullptr;
  BN_CTX* ctx = nullptr;
  BIGNUM* order = nullptr;
  BIGNUM* eph = nullptr;      // a or b
  BIGNUM* k = nullptr;        // the multiplier of V in B
  EC_POINT* pubA = nullptr;   // A
  EC_POINT* pubB = nullptr;   // B
  EC_POINT* verifier = nullptr;
  Bytes A, B, salt;           // their encodings
  Bytes key;                  // K
  Bytes m1;
  // Set at the end of the constructor. While it is false other members may be null, so
  // getChallenge, challenge and makeVerifier test it before doing any curve work.
  bool good = false;

  explicit EcsrpState(const unsigned char* seed) {
    init();
    group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ctx = BN_CTX_secure_new();
    order = BN_new();
    eph = BN_secure_new();
    k = BN_new();
    if (!group || !ctx || !order || !eph || !k || !EC_GROUP_get_order(group, order, ctx)) return;
    // k = H(G) mod n: binds the multiplier to the group.
    Bytes g = encode(EC_GROUP_get0_generator(group));
    if (g.size() != POINT || !toScalar(sha256(g), k)) return;
    Bytes s;
    // The label keeps this hash apart from other uses of the seed; 16 is its length without the
    // terminating zero.
    add(s, "qorvel-ecsrp-eph", 16);
    add(s, seed, ECSRP::SEED_SIZE);
    Bytes h = sha256(s);
    good = toScalar(h, eph);
    OPENSSL_cleanse(h.data(), h.size());
    OPENSSL_cleanse(s.data(), s.size());
  }
  ~EcsrpState() {
    EC_POINT_free(pubA);
    EC_POINT_free(pubB);
    EC_POINT_free(verifier);
    BN_clear_free(eph);
    BN_free(k);
    BN_free(order);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }

  // h mod n; false for 0.
  bool toScalar(const Bytes& h, BIGNUM* out) {
    // A SHA-256 value can exceed n, which lies just under 2^256, so at most one n comes off: h = n
    // + 5 gives 5, while h = n gives 0 and is refused. A zero scalar would cancel the term it
    // multiplies.
    BIGNUM* t = BN_bin2bn(h.data(), int(h.size()), nullptr);
    bool ok = t && BN_nnmod(out, t, order, ctx) && !BN_is_zero(out);
    BN_clear_free(t);
    return ok;
  }
  Bytes encode(const EC_POINT* p) {
    Bytes out;
    out.resize(POINT);
    if (EC_POINT_point2oct(group, p, POINT_CONVERSION_COMPRESSED, out.data(), POINT, ctx) != POINT) return Bytes();
    return out;
  }
  // A point on the curve other than infinity, or null.
  EC_POINT* decode(const unsigned char* p) {
    // The caller owns the returned point and must supply POINT readable bytes. Infinity is refused
    // because multiplying it gives infinity again, whatever the scalar.
    EC_POINT* pt = EC_POINT_new(group);
    if (!pt || !EC_POINT_oct2point(group, pt, p, POINT, ctx) || EC_POINT_is_at_infinity(group, pt) ||
        EC_POINT_is_on_curve(group, pt, ctx) != 1) {
      EC_POINT_free(pt);
      clearErrors();
      return nullptr;
    }
    return pt;
  }
  // u = H(A || B) mod n.
  bool scramble(BIGNUM* u) {
    // Both sides hash the encodings as they were sent, A first, so u agrees only if both saw the
    // same two points.
    Bytes in;
    add(in, A);
    add(in, B);
    return toScalar(sha256(in), u);
  }
  // K from the shared point S.
  bool deriveKey(const EC_POINT* S) {
    if (EC_POINT_is_at_infinity(group, S)) return false;
    BIGNUM* x = BN_secure_new();
    Bytes in;
    add(in, "qorvel-ecsrp-key", 16);
    size_t at = in.size();
    in.resize(at + 32);
    // BN_bn2binpad keeps leading zeros, so a short x still fills its 32 bytes and both sides hash
    // the same 16 + 32 = 48 bytes.
    bool ok = x && EC_POINT_get_affine_coordinates(group, S, x, nullptr, ctx) &&
              BN_bn2binpad(x, in.data() + at, 32) == 32;
    BN_clear_free(x);
    if (ok) key = sha256(in);
    OPENSSL_cleanse(in.data(), in.size());
    return ok;
  }
  Bytes proof1(const string& user) {
    Bytes in;
    // The leading 1 and the tag separate this input from that of proof2, and the length byte marks
    // where the name ends. For a five-letter user the hash covers 1 + 2 + 1 + 5 + 16 + 33 + 33 +
    // 32 = 123 bytes.
    in.push_back(1);
    add(in, "M1", 2);
    in.push_back((unsigned char)user.size());
    add(in, user);
    add(in, salt);
    add(in, A);
    add(in, B);
    add(in, key);
    return sha256(in);
  }
  // Covers m1, which ties the server's answer to the client proof it replies to. Both m1 and key
  // must be set before the call.
  Bytes proof2() {
    Bytes in;
    in.push_back(2);
    add(in, "M2", 2);
    add(in, A);
    add(in, m1);
    add(in, key);
    return sha256(in);
  }
};

namespace {

// x = H(salt || H(user ":" password)) mod n.
bool passwordScalar(EcsrpState& st, const string& user, const string& password, const Bytes& salt, BIGNUM* x) {
  Bytes inner;
  add(inner, user);
  inner.push_back(':');
  add(inner, password);
  Bytes ih = sha256(inner);
  OPENSSL_cleanse(inner.data(), inner.size());
  Bytes outer;
  add(outer, salt);
  add(outer, ih);
  Bytes h = sha256(outer);
  bool ok = st.toScalar(h, x);
  OPENSSL_cleanse(ih.data(), ih.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  OPENSSL_cleanse(h.data(), h.size());
  return ok;
}

// The upper bound also makes sure that the name's length fits the single byte it gets in the hello
// and in proof1.
bool validUser(const string& user) { return !user.empty() && user.size() <= ECSRP::MAX_USER; }

}  // namespace

// --- client --------------------------------------------------------------

ECSRP::ECSRP(const string& user, const string& password, const unsigned char* seed)
    : st_(new EcsrpState(seed)), user_(user), password_(password) {}

ECSRP::~ECSRP() {
  if (!password_.empty()) OPENSSL_cleanse(const_cast<char*>(password_.data()), password_.size());
  delete st_;
}

// step_ goes 0, 1, 2 through the client's calls, with 3 as the dead end. It moves to 1 only once A
// is encoded, so generateResponse can rely on a complete state.
vector<unsigned char> ECSRP::getChallenge() {
  EcsrpState& st = *st_;
  if (!st.good || step_ != 0 || !validUser(user_)) return Bytes();
  st.pubA = EC_POINT_new(st.group);
  // EC_POINT_mul adds a multiple of G to a multiple of a second point; with that point null this
  // is just A = a·G.
  if (!st.pubA || !EC_POINT_mul(st.group, st.pubA, st.eph, nullptr, nullptr, st.ctx)) return Bytes();
  st.A = st.encode(st.pubA);
  if (st.A.size() != POINT) return Bytes();
  Bytes out;
  out.push_back(VERSION);
  out.push_back((unsigned char)user_.size());
  add(out, user_);
  add(out, st.A);
  step_ = 1;
  return out;
}

vector<unsigned char> ECSRP::generateResponse(const vector<unsigned char>& msg) {
  EcsrpState& st = *st_;
  if (step_ != 1) return Bytes();
  step_ = 3;  // one answer only, whatever happens
  if (msg.size() != 1 + SALT_SIZE + POINT || msg[0] != VERSION) return Bytes();
  st.salt = Bytes(msg.begin() + 1, msg.begin() + 1 + SALT_SIZE);
  st.pubB = st.decode(msg.data() + 1 + SALT_SIZE);
  if (!st.pubB) return Bytes();
  st.B = Bytes(msg.begin() + 1 + SALT_SIZE, msg.end());

  Bytes out;
  BIGNUM* x = BN_secure_new();
  BIGNUM* u = BN_new();
  BIGNUM* e = BN_secure_new();
  BIGNUM* kx = BN_secure_new();
  EC_POINT* T = EC_POINT_new(st.group);
  EC_POINT* S = EC_POINT_new(st.group);
  // Each operation runs only if those before it worked. Since B = b·G + k·V and V = x·G, taking
  // away k·x·G leaves T = b·G. With a = 3, b = 5, u = 2, x = 4 and k = 7, B is 33·G, T = 33·G -
  // 28·G = 5·G and S = (3 + 2·4)·5·G = 55·G.
  bool ok = x && u && e && kx && T && S && passwordScalar(st, user_, password_, st.salt, x) && st.scramble(u);
  // T = B - k·x·G, S = (a + u·x)·T.
  ok = ok && BN_mod_mul(kx, st.k, x, st.order, st.ctx) && EC_POINT_mul(st.group, T, kx, nullptr, nullptr, st.ctx) &&
       EC_POINT_invert(st.group, T, st.ctx) && EC_POINT_add(st.group, T, st.pubB, T, st.ctx) &&
       !EC_POINT_is_at_infinity(st.group, T) && BN_mod_mul(e, u, x, st.order, st.ctx) &&
       BN_mod_add(e, e, st.eph, st.order, st.ctx) && EC_POINT_mul(st.group, S, nullptr, T, e, st.ctx) &&
       st.deriveKey(S);
  if (ok) {
    st.m1 = st.proof1(user_);
    out.push_back(VERSION);
    add(out, st.A);
    add(out, st.m1);
    // Leaves the dead end only here, so verifyReply works only after a proof has been made.
    step_ = 2;
  }
  BN_clear_free(x);
  BN_free(u);
  BN_clear_free(e);
  BN_clear_free(kx);
  EC_POINT_clear_free(T);
  EC_POINT_clear_free(S);
  clearErrors();
  return out;
}

bool ECSRP::verifyReply(const vector<unsigned char>& proof) {
  EcsrpState& st = *st_;
  if (step_ != 2) return false;
  step_ = 3;
  if (proof.size() != 1 + HASH || proof[0] != VERSION) return false;
  Bytes want = st.proof2();
  // Compared in constant time, so the duration does not tell how many bytes matched.
  return CRYPTO_memcmp(want.data(), proof.data() + 1, HASH) == 0;
}

// --- server --------------------------------------------------------------

ECSRPServer::ECSRPServer(const unsigned char* seed) : st_(new EcsrpState(seed)) {}

ECSRPServer::~ECSRPServer() { delete st_; }

bool ECSRPServer::helloUser(const vector<unsigned char>& hello, string* user) {
  if (hello.size() < 2 || hello[0] != VERSION) return false;
  size_t n = hello[1];
  // The length must match exactly: with n = 5 the hello is 2 + 5 + 33 = 40 bytes. challenge()
  // relies on this to find A right after the name.
  if (n == 0 || n > ECSRP::MAX_USER || hello.size() != 2 + n + POINT) return false;
  if (user) user->assign(reinterpret_cast<const char*>(hello.data() + 2), unsigned(n));
  return true;
}

vector<unsigned char> ECSRPServer::makeVerifier(const string& user, const string& password,
                                                const vector<unsigned char>& salt) {
  if (!validUser(user) || salt.size() != ECSRP::SALT_SIZE) return Bytes();
  // A fixed seed is enough here: the state is needed for its group and context, and the ephemeral
  // scalar it yields plays no part in V.
  unsigned char seed[ECSRP::SEED_SIZE] = {1};
  EcsrpState st(seed);
  if (!st.good) return Bytes();
  BIGNUM* x = BN_secure_new();
  EC_POINT* V = EC_POINT_new(st.group);
  Bytes out;
  if (x && V && passwordScalar(st, user, password, salt, x) &&
      EC_POINT_mul(st.group, V, x, nullptr, nullptr, st.ctx))
    out = st.encode(V);
  BN_clear_free(x);
  EC_POINT_free(V);
  return out;
}

vector<unsigned char> ECSRPServer::challenge(const vector<unsigned char>& hello, const vector<unsigned char>& salt,
                                             const vector<unsigned char>& verifier) {
  EcsrpState& st = *st_;
  if (!st.good || step_ != 0) return Bytes();
  // Goes to the dead end first, and only the full path below moves it to 1, so a refused hello
  // cannot be followed by another on this object.
  step_ = 3;
  if (!helloUser(hello, &user_) || salt.size() != ECSRP::SALT_SIZE || verifier.size() != POINT) return Bytes();
  st.pubA = st.decode(hello.data() + 2 + user_.size());
  st.verifier = st.decode(verifier.data());
  if (!st.pubA || !st.verifier) return Bytes();
  st.A = Bytes(hello.end() - POINT, hello.end());
  st.salt = salt;
  // B = b·G + k·V.
  st.pubB = EC_POINT_new(st.group);
  if (!st.pubB || !EC_POINT_mul(st.group, st.pubB, st.eph, st.verifier, st.k, st.ctx) ||
      EC_POINT_is_at_infinity(st.group, st.pubB))
    return Bytes();
  st.B = st.encode(st.pubB);
  if (st.B.size() != POINT) return Bytes();
  Bytes out;
  out.push_back(VERSION);
  add(out, salt);
  add(out, st.B);
  step_ = 1;
  return out;
}

vector<unsigned char> ECSRPServer::verify(const vector<unsigned char>& resp) {
  EcsrpState& st = *st_;
  if (step_ != 1) return Bytes();
  step_ = 3;
  if (resp.size() != 1 + POINT + HASH || resp[0] != VERSION ||
      memcmp(resp.data() + 1, st.A.data(), POINT) != 0)
    return Bytes();
  Bytes out;
  BIGNUM* u = BN_new();
  EC_POINT* T = EC_POINT_new(st.group);
  // This reaches the client's S by another route: with the numbers used there, A + u·V = 3·G +
  // 2·4·G = 11·G, and b = 5 times that is 55·G. A wrong password gives a different x, hence
  // another key and an M1 that does not match.
  EC_POINT* S = EC_POINT_new(st.group);
  // S = b·(A + u·V).
  bool ok = u && T && S && st.scramble(u) && EC_POINT_mul(st.group, T, nullptr, st.verifier, u, st.ctx) &&
            EC_POINT_add(st.group, T, T, st.pubA, st.ctx) && !EC_POINT_is_at_infinity(st.group, T) &&
            EC_POINT_mul(st.group, S, nullptr, T, st.eph, st.ctx) && st.deriveKey(S);
  if (ok) {
    st.m1 = st.proof1(user_);
    // The server's proof is made only after the client's matches; otherwise the result stays empty
    // and step_ stays at 3.
    if (CRYPTO_memcmp(st.m1.data(), resp.data() + 1 + POINT, HASH) == 0) {
      out.push_back(VERSION);
      add(out, st.proof2());
      step_ = 2;
    }
  }
  BN_free(u);
  EC_POINT_clear_free(T);
  EC_POINT_clear_free(S);
  clearErrors();
  return out;
}

}  // namespace qcrypt
