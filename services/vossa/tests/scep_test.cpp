// SCEP PKI messages: round trips of every message type, messages checked
// and opened by the openssl command, messages made by openssl's own code
// read back, and refused forgeries and broken input.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "services/vossa/scep/scep_attrs.h"
#include "services/vossa/scep/scep_message.h"
#include "tests/support/shell.h"

namespace {

using vossa::PkiMessage;
typedef vector<unsigned char> Bytes;

// Set once in SetUpTestSuite, before any helper runs. The file helpers prepend it and sh() changes
// into it, so names in the tests are relative to it.
std::string dir;

// Runs cmd inside dir and returns its output. The parentheses make 2>&1 cover the whole chain, so
// the messages of a failing early command also land in the returned text. Callers join commands
// with &&, so rc is 0 only when every step worked.
std::string sh(const std::string& cmd, int* rc = nullptr) {
  std::string full = "cd " + dir + " && (" + cmd + ") 2>&1";
  return testsupport::shellOutput(full, rc);
}

// A file that cannot be opened gives empty Bytes, not an error, so callers check the exit code of
// the command that made it.
Bytes readFile(const std::string& name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

void writeFile(const std::string& name, const Bytes& b) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Gives null when the file is missing or is not a PEM certificate; SetUpTestSuite checks all
// loaded objects together. The caller owns the result.
X509* loadCert(const std::string& name) {
  FILE* f = fopen((dir + "/" + name).c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return x;
}

// With no passphrase callback OpenSSL would prompt on the terminal for an encrypted key. The keys
// are made with -nodes, so no prompt appears and the tests can run unattended.
EVP_PKEY* loadKey(const std::string& name) {
  FILE* f = fopen((dir + "/" + name).c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return k;
}

X509_REQ* loadReq(const std::string& name) {
  FILE* f = fopen((dir + "/" + name).c_str(), "r");
  X509_REQ* r = f ? PEM_read_X509_REQ(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return r;
}

// Identities: a CA (RSA), a client with a self-signed certificate (RSA),
// another party (EC), and a request with a CRL. A stranger (RSA) exists
// only as files, for envelopes made for someone else.
struct Ids {
  X509* ca;
  EVP_PKEY* caKey;
  X509* client;
  EVP_PKEY* clientKey;
  // Plays two parts: its certificate is the issued one in success replies, and it is also the
  // certificate that does not fit the real signer or the CA's key.
  X509* other;
  EVP_PKEY* otherKey;
  X509_REQ* req;
  X509_CRL* crl;
};
// Static storage, so all pointers start as null; SetUp() relies on that. The tests share these
// objects and must neither change nor free them, since TearDownTestSuite does so at the end.
Ids ids;

// The identities and the directory are made once for the suite, not per test. Tests leave files
// such as csr.der behind in the shared directory, so a test should create what it reads.
class Scep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/scep_test.XXXXXX";
    dir = mkdtemp(tmpl);
    int rc = -1;
    // The -subj and -nodes options keep openssl from asking questions. The openssl ca command
    // needs a config naming a database even just to make a CRL; index.txt is empty, so the CRL
    // lists no revoked certificates.
    std::string out = sh(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj '/O=Test/CN=Test CA' -days 30 "
        "&& openssl req -x509 -newkey rsa:2048 -nodes -keyout client.key -out client.crt -subj '/CN=client' -days 30 "
        "&& openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.crt "
        "-subj '/CN=other' -days 30 "
        "&& openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.crt -subj '/CN=stranger' "
        "&& openssl req -new -key client.key -out client.csr -subj '/C=DE/CN=client.example' "
        "&& touch index.txt && printf '[ca]\\ndefault_ca = d\\n[d]\\ndatabase = index.txt\\n' > ca.cnf "
        "&& openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -md sha256 -crldays 7 -out ca.crl "
        "&& openssl crl -in ca.crl -outform DER -out ca.crl.der",
        &rc);
    ASSERT_EQ(rc, 0) << out;
    ids.ca = loadCert("ca.crt");
    ids.caKey = loadKey("ca.key");
    ids.client = loadCert("client.crt");
    ids.clientKey = loadKey("client.key");
    ids.other = loadCert("other.crt");
    ids.otherKey = loadKey("other.key");
    ids.req = loadReq("client.csr");
    Bytes crl = readFile("ca.crl.der");
    // d2i_X509_CRL moves the pointer past what it parsed, so it gets a copy and not the vector's
    // own pointer.
    const unsigned char* p = crl.data();
    ids.crl = d2i_X509_CRL(nullptr, &p, long(crl.size()));
    ASSERT_TRUE(ids.ca && ids.caKey && ids.client && ids.clientKey && ids.other && ids.otherKey && ids.req && ids.crl);
  }
  // An ASSERT in SetUpTestSuite leaves only that function, so the tests need their own check.
  // ids.crl is assigned last and is still null if the openssl commands failed, which stops the
  // test before it uses null identities.
  void SetUp() override { ASSERT_TRUE(ids.crl) << "identities not made"; }
  static void TearDownTestSuite() {
    // OpenSSL's free functions accept null, so this also works when the setup stopped halfway.
    X509_free(ids.ca);
    EVP_PKEY_free(ids.caKey);
    X509_free(ids.client);
    EVP_PKEY_free(ids.clientKey);
    X509_free(ids.other);
    EVP_PKEY_free(ids.otherKey);
    X509_REQ_free(ids.req);
    X509_CRL_free(ids.crl);
    sh("rm -rf " + dir);
  }

  // A client request of the given type, signed by the client, for the CA.
  static void clientMessage(PkiMessage& m, int type) {
    m.setSigner(ids.client, ids.clientKey);
    // A client has only the CA's certificate, which is enough to encrypt for it; hence no key.
    m.setPeer(nullptr, ids.ca);
    m.messageType = type;
    m.transactionId = "tx-0001";
    m.senderNonce = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The payload fields are filled whatever the type is, and the message type selects what
    // travels: the request for PKCSReq, issuer and subject for GetCertInitial, issuer and serial
    // for GetCert.
    m.issuer.assign(X509_get_subject_name(ids.ca));
    m.subject.assign(X509_REQ_get_subject_name(ids.req));
    m.setRequest(ids.req);
    m.setSerial(X509_get0_serialNumber(ids.client));
  }

  // The CA's reading of a client message.
  static int caDecode(PkiMessage& in, const Bytes& der) {
    // A candidate is a certificate with its key that decode() may pick if the envelope is
    // addressed to it. No expected signer is set here, so the signer's certificate has to come
    // from the message. decode() returns -1 for an accepted message and a failure code otherwise.
    in.addCandidate(ids.ca, ids.caKey);
    return in.decode(der);
  }
};

// Copies the bytes unchanged into a string, one char per byte, so that EXPECT_EQ compares both
// length and content.
std::string hex(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Gives the slash form, as in /C=DE/CN=client.example, unlike str() on a message's names, which
// separates the parts with commas. The buffer limits the text to 255 characters and longer names
// are cut.
std::string der2text(const X509_NAME* n) {
  char buf[256];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

TEST_F(Scep, RequestsRoundTrip) {
  for (int type : {vossa::SCEP_PKCS_REQ, vossa::SCEP_GET_CERT_INITIAL, vossa::SCEP_GET_CERT}) {
    SCOPED_TRACE(type);
    PkiMessage out;
    clientMessage(out, type);
    Bytes der;
    ASSERT_TRUE(out.encode(der)) << out.error().c_str();
    PkiMessage in;
    ASSERT_EQ(caDecode(in, der), -1) << in.error().c_str();
    EXPECT_EQ(in.messageType, type);
    EXPECT_EQ(std::string(in.transactionId.c_str()), "tx-0001");
    EXPECT_EQ(hex(in.senderNonce), hex(out.senderNonce));
    // Only a reply carries a recipient nonce; a request has nothing to echo yet.
    EXPECT_TRUE(in.recipientNonce.empty());
    EXPECT_EQ(in.failInfo, vossa::SCEP_NO_FAIL);
    EXPECT_EQ(X509_cmp(in.signerCert(), ids.client), 0);
    // The peer was not set on this message, so this is the candidate that decode() matched to the
    // envelope's recipient.
    EXPECT_EQ(X509_cmp(in.peerCert(), ids.ca), 0);
    if (type == vossa::SCEP_PKCS_REQ) {
      ASSERT_NE(in.request(), nullptr);
      EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(in.request()), X509_REQ_get_subject_name(ids.req)), 0);
    } else if (type == vossa::SCEP_GET_CERT_INITIAL) {
      // Issuer and subject are what identifies a pending request when the client polls, so both
      // must survive the trip.
      EXPECT_EQ(std::string(in.issuer.str().c_str()), "O=Test, CN=Test CA");
      EXPECT_EQ(std::string(in.subject.str().c_str()), "C=DE, CN=client.example");
    } else {
      EXPECT_EQ(std::string(in.issuer.str().c_str()), "O=Test, CN=Test CA");
      ASSERT_NE(in.serial(), nullptr);
      EXPECT_EQ(ASN1_INTEGER_cmp(in.serial(), X509_get0_serialNumber(ids.client)), 0);
    }
  }
}

TEST_F(Scep, RepliesRoundTrip) {
  PkiMessage req;
  clientMessage(req, vossa::SCEP_PKCS_REQ);
  Bytes der;
  ASSERT_TRUE(req.encode(der));
  PkiMessage atCa;
  ASSERT_EQ(caDecode(atCa, der), -1) << atCa.error().c_str();

  // The status to reply with and the failure info expected after decoding; -1 means no failure
  // info.
  struct Case {
    int status, fail;
  } cases[] = {{vossa::SCEP_SUCCESS, -1}, {vossa::SCEP_PENDING, -1}, {vossa::SCEP_FAILURE, vossa::SCEP_BAD_REQUEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    PkiMessage rep;
    // The reply takes its context from the decoded request: no signer, peer, transaction ID or
    // nonce is set on rep here. It is signed as the CA and, on success, encrypted for the client
    // that signed the request, which is why atCa must have been decoded first.
    ASSERT_TRUE(rep.makeReply(atCa, c.status, c.fail));
    if (c.status == vossa::SCEP_SUCCESS) rep.addCertificate(ids.other);
    Bytes repDer;
    ASSERT_TRUE(rep.encode(repDer)) << rep.error().c_str();
    // The client knows the CA's certificate and decrypts with its own key;
    // without success no key is needed.
    PkiMessage atClient;
    // Without a key this only names the certificate the signature must fit.
    atClient.setSigner(ids.ca, nullptr);
    if (c.status == vossa::SCEP_SUCCESS) atClient.addCandidate(ids.client, ids.clientKey);
    ASSERT_EQ(atClient.decode(repDer), -1) << atClient.error().c_str();
    EXPECT_EQ(atClient.messageType, vossa::SCEP_CERT_REP);
    EXPECT_EQ(atClient.status, c.status);
    EXPECT_EQ(atClient.failInfo, c.fail);
    // The nonces cross over: the request's sender nonce, bytes 1 to 16, comes back as the
    // recipient nonce, which ties the reply to the request. The reply also brings a 16-byte sender
    // nonce of its own.
    EXPECT_EQ(hex(atClient.recipientNonce), hex(req.senderNonce));
    EXPECT_EQ(atClient.senderNonce.size(), 16u);
    EXPECT_EQ(std::string(atClient.transactionId.c_str()), "tx-0001");
    if (c.status == vossa::SCEP_SUCCESS) {
      // Only the added certificate arrives; the CA's own is not put into the payload.
      ASSERT_EQ(sk_X509_num(atClient.certificates()), 1);
      EXPECT_EQ(X509_cmp(sk_X509_value(atClient.certificates(), 0), ids.other), 0);
    } else {
      // Without a payload the result is null, not an empty stack, so callers must test for null
      // first.
      EXPECT_EQ(atClient.certificates(), nullptr);
    }
  }
}

TEST_F(Scep, GetCrlIsRefusedAfterItsSignature) {
  PkiMessage out;
  clientMessage(out, vossa::SCEP_GET_CRL);
  Bytes der;
  ASSERT_TRUE(out.encode(der));
  PkiMessage in;
  // Encoding this type works; only the reader turns it down. Both refusals in this test return the
  // same code, so the error text is what tells them apart.
  EXPECT_EQ(caDecode(in, der), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_NE(std::string(in.error().c_str()).find("getCRL ignored"), std::string::npos);
  // Its signature was checked first: a broken one is reported as such.
  der[der.size() - 1] ^= 1;
  PkiMessage bad;
  EXPECT_EQ(caDecode(bad, der), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(bad.error().c_str()), "signed attribute signature not matching");
}

// openssl verifies the signature, opens the envelope with the CA's key
// and finds the request with a good self-signature.
TEST_F(Scep, OpensslReadsOurRequest) {
  PkiMessage out;
  clientMessage(out, vossa::SCEP_PKCS_REQ);
  Bytes der;
  ASSERT_TRUE(out.encode(der));
  writeFile("msg.der", der);
  int rc = -1;
  // With -noverify the self-signed client certificate needs no trusted chain, while the message
  // signature is still checked. -binary keeps openssl from converting line ends, which would
  // damage the DER. Each step reads the file written by the one before: msg.der, env.der, req.der.
  std::string text = sh(
      "openssl cms -verify -binary -inform DER -in msg.der -noverify -out env.der "
      "&& openssl cms -decrypt -binary -inform DER -in env.der -recip ca.crt -inkey ca.key -out req.der "
      "&& openssl req -inform DER -in req.der -verify -noout -subject",
      &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("subject=C = DE, CN = client.example"), std::string::npos) << text;
  text = sh("openssl cms -cmsout -print -inform DER -in msg.der", &rc);
  EXPECT_EQ(rc, 0) << text;
  // The transaction ID must show up as a signed attribute, both its dotted object identifier and
  // its value.
  EXPECT_NE(text.find("2.16.840.1.113733.1.9.7"), std::string::npos) << text;
  EXPECT_NE(text.find("tx-0001"), std::string::npos) << text;
}

// openssl opens the CA's reply with the client's key and finds the issued
// certificate in it.
TEST_F(Scep, OpensslReadsOurReply) {
  PkiMessage req;
  clientMessage(req, vossa::SCEP_PKCS_REQ);
  Bytes der;
  ASSERT_TRUE(req.encode(der));
  PkiMessage atCa;
  ASSERT_EQ(caDecode(atCa, der), -1);
  PkiMessage rep;
  ASSERT_TRUE(rep.makeReply(atCa, vossa::SCEP_SUCCESS, vossa::SCEP_NO_FAIL));
  rep.addCertificate(ids.other);
  ASSERT_TRUE(rep.encode(der));
  writeFile("rep.der", der);
  int rc = -1;
  // Unlike for the request, the signer's chain is verified here, with ca.crt as the trust anchor,
  // so the reply must really be signed by the CA. The decrypted payload is itself a
  // certificates-only PKCS7, which the last command lists.
  std::string text = sh(
      "openssl cms -verify -binary -inform DER -in rep.der -CAfile ca.crt -out renv.der "
      "&& openssl cms -decrypt -binary -inform DER -in renv.der -recip client.crt -inkey client.key -out certs.der "
      "&& openssl pkcs7 -inform DER -in certs.der -print_certs -noout",
      &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("subject=CN = other"), std::string::npos) << text;
}

// Builds a request with openssl's own code: the envelope by the openssl
// command, the signed-data with SCEP attributes by PKCS7_sign.
Bytes opensslRequest(const EVP_MD* md, const std::string& recip, const std::string& csr = "csr.der") {
  int rc = -1;
  // Every call writes csr.der anew from client.csr before encrypting, so a modified request has to
  // be kept under another name and passed as csr. The recipient's certificate file goes last on
  // the command line.
  std::string text = sh("openssl req -in client.csr -outform DER -out csr.der && openssl smime -encrypt -binary -des3 "
                        "-outform DER -in " + csr + " -out env2.der " + recip, &rc);
  // The function returns a value, so ASSERT macros, which need a void function, cannot be used; a
  // failure is recorded and the code goes on.
  EXPECT_EQ(rc, 0) << text;
  Bytes env = readFile("env2.der");
  BIO* in = BIO_new_mem_buf(env.data(), int(env.size()));
  // PKCS7_PARTIAL leaves the structure open, with no signer and no content digested, so that a
  // signer with extra attributes can be added before PKCS7_final.
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_BINARY | PKCS7_PARTIAL);
  // The signer info belongs to p7 and is freed with it.
  PKCS7_SIGNER_INFO* si = PKCS7_sign_add_signer(p7, ids.client, ids.clientKey, md, PKCS7_BINARY);
  EXPECT_TRUE(si);
  // The attributes are part of what gets signed, so they must be added before PKCS7_final; later
  // ones would not be covered by the signature.
  EXPECT_TRUE(vossa::addPrintable(si, vossa::SCEP_TRANSACTION_ID, "tx-openssl"));
  // The type travels as decimal text, not as an integer; ReadsOpensslRequest expects "19" to be
  // read as SCEP_PKCS_REQ.
  EXPECT_TRUE(vossa::addPrintable(si, vossa::SCEP_MESSAGE_TYPE, "19"));
  // Three bytes instead of the 16 used elsewhere, so the reader must accept a nonce of another
  // length.
  EXPECT_TRUE(vossa::addOctets(si, vossa::SCEP_SENDER_NONCE, Bytes{9, 9, 9}));
  // Digests the envelope, stores the digest as an attribute and signs the attributes.
  EXPECT_EQ(PKCS7_final(p7, in, PKCS7_BINARY), 1);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PKCS7 allocates the buffer itself, so it is released with
  // OPENSSL_free after the copy.
  int n = i2d_PKCS7(p7, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS7_free(p7);
  BIO_free(in);
  return out;
}

TEST_F(Scep, ReadsOpensslRequest) {
  PkiMessage in;
  ASSERT_EQ(caDecode(in, opensslRequest(EVP_sha256(), "ca.crt")), -1) << in.error().c_str();
  EXPECT_EQ(in.messageType, vossa::SCEP_PKCS_REQ);
  EXPECT_EQ(std::string(in.transactionId.c_str()), "tx-openssl");
  ASSERT_NE(in.request(), nullptr);
  EXPECT_EQ(der2text(X509_REQ_get_subject_name(in.request())), "/C=DE/CN=client.example");

  // Content digests are computed for MD5, SHA-1 and SHA-256 only.
  PkiMessage sha512;
  EXPECT_EQ(caDecode(sha512, opensslRequest(EVP_sha512(), "ca.crt")), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(sha512.error().c_str()), "content digest mismatch");

  // A request whose own signature is broken.
  Bytes csr = readFile("csr.der");
  csr[csr.size() - 2] ^= 1;
  writeFile("bad.der", csr);
  PkiMessage badReq;
  EXPECT_EQ(caDecode(badReq, opensslRequest(EVP_sha256(), "ca.crt", "bad.der")), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(badReq.error().c_str()), "pkcs req bad signature");

  // Signed by openssl without the SCEP attributes.
  int rc = -1;
  // -nodetach embeds the content, so what the reader misses is the SCEP attributes and not the
  // data.
  std::string text = sh("openssl cms -sign -binary -nodetach -outform DER -in csr.der -signer client.crt -inkey "
                        "client.key -out plain.der", &rc);
  ASSERT_EQ(rc, 0) << text;
  PkiMessage plain;
  EXPECT_EQ(caDecode(plain, readFile("plain.der")), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(plain.error().c_str()), "required signerInfo field missing");
}

TEST_F(Scep, WrongRecipient) {
  Bytes der = opensslRequest(EVP_sha256(), "stranger.crt");
  // None of the candidates is the recipient.
  PkiMessage none;
  // With candidates the recipient is looked up before any decryption, hence a message check
  // failure here and not the certificate failure of the two cases below.
  EXPECT_EQ(caDecode(none, der), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(none.error().c_str()), "no recipient matches");
  // A key set beforehand is tried, and the envelope is not for it.
  PkiMessage preset;
  // Calls decode() directly, without caDecode(), so no candidate is added and the preset pair is
  // the only one available.
  preset.setPeer(ids.caKey, ids.ca);
  EXPECT_EQ(preset.decode(der), vossa::SCEP_BAD_CERT_ID) << preset.error().c_str();
  // A key that does not belong to the certificate.
  PkiMessage mixed;
  // An RSA key next to an EC certificate; the envelope is made for neither.
  mixed.setPeer(ids.caKey, ids.other);
  EXPECT_EQ(mixed.decode(der), vossa::SCEP_BAD_CERT_ID) << mixed.error().c_str();
}

// Bytes changed in transit: the signature, the signed content, and a
// signer certificate swapped for another.
TEST_F(Scep, TamperedMessagesAreRefused) {
  PkiMessage out;
  clientMessage(out, vossa::SCEP_PKCS_REQ);
  Bytes der;
  ASSERT_TRUE(out.encode(der));

  Bytes sig = der;
  // The signature value comes last in the encoding, so this changes one bit of it and leaves all
  // lengths intact. The message still parses and fails at the signature check, not as malformed
  // DER.
  sig[sig.size() - 3] ^= 0x40;
  PkiMessage a;
  EXPECT_EQ(caDecode(a, sig), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(a.error().c_str()), "signed attribute signature not matching");

  const unsigned char* p = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(der.size()));
  ASSERT_TRUE(p7);
  // The signed content, which is the encrypted envelope. Attributes and signature stay as they
  // were and still fit each other; only the digest stored in the attributes no longer matches the
  // content, so this case depends on the digest comparison alone.
  ASN1_OCTET_STRING* os = p7->d.sign->contents->d.data;
  os->data[os->length / 2] ^= 1;
  unsigned char* enc = nullptr;
  int n = i2d_PKCS7(p7, &enc);
  Bytes content(enc, enc + n);
  OPENSSL_free(enc);
  PKCS7_free(p7);
  PkiMessage b;
  EXPECT_EQ(caDecode(b, content), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(b.error().c_str()), "content digest mismatch");

  // The expected signer is not the one that signed.
  PkiMessage c;
  // An expected signer takes precedence over the certificate carried in the message; otherwise
  // this untouched message would be accepted.
  c.setSigner(ids.other, nullptr);
  EXPECT_EQ(caDecode(c, der), vossa::SCEP_BAD_MESSAGE_CHECK);
  EXPECT_EQ(std::string(c.error().c_str()), "signed attribute signature not matching");
}

TEST_F(Scep, BrokenInputIsRefused) {
  PkiMessage out;
  clientMessage(out, vossa::SCEP_PKCS_REQ);
  Bytes der;
  ASSERT_TRUE(out.encode(der));
  Bytes certs;
  PkiMessage holder;
  holder.addCertificate(ids.ca);
  ASSERT_TRUE(holder.encodeCertsOnly(certs));

  // Nothing at all, a lone tag, an empty sequence of indefinite length, a plain octet string, and
  // a well-formed bundle that has no signer. The bundle must stay at index 4, which the loop below
  // tests for.
  std::vector<Bytes> inputs = {Bytes{}, Bytes{0x30}, Bytes{0x30, 0x80, 0, 0}, Bytes{0x04, 0x02, 'h', 'i'}, certs};
  // Truncated copies of a good message, from a single byte up to all but the last one; they take
  // indexes 5 to 8.
  for (size_t cut : {size_t(1), size_t(10), der.size() / 2, der.size() - 1}) inputs.push_back(Bytes(der.begin(), der.begin() + cut));
  Bytes junk;
  // A fixed byte pattern (7, 138, 13 and so on, modulo 256), so a failure can be repeated; it
  // becomes index 9.
  for (size_t i = 0; i < 4000; ++i) junk.push_back((unsigned char)(i * 131 + 7));
  inputs.push_back(junk);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    PkiMessage in;
    EXPECT_EQ(caDecode(in, inputs[i]), vossa::SCEP_BAD_MESSAGE_CHECK);
    EXPECT_FALSE(in.error().empty());
    PkiMessage co;
    if (i != 4) {  // inputs[4] is a good certificates-only bundle
      // decodeCertsOnly() reports refusal with 1 and success with -1, not with the SCEP failure
      // codes that decode() returns.
      EXPECT_EQ(co.decodeCertsOnly(inputs[i].data(), inputs[i].size()), 1);
    }
  }
  // A request type needs its payload: a PKCSReq with nothing to send.
  PkiMessage empty;
  // Signer, peer, type and transaction ID are set, so the missing request is the only reason left
  // to refuse.
  empty.setSigner(ids.client, ids.clientKey);
  empty.setPeer(nullptr, ids.ca);
  empty.messageType = vossa::SCEP_PKCS_REQ;
  empty.transactionId = "t";
  Bytes none;
  EXPECT_FALSE(empty.encode(none));
  EXPECT_EQ(std::string(empty.error().c_str()), "request not set");
}

TEST_F(Scep, CertsOnly) {
  PkiMessage m;
  m.addCertificate(ids.ca);
  m.addCertificate(ids.client);
  m.addCrl(ids.crl);
  Bytes der;
  ASSERT_TRUE(m.encodeCertsOnly(der));
  writeFile("certs.p7b", der);
  int rc = -1;
  std::string text = sh("openssl pkcs7 -inform DER -in certs.p7b -print_certs -noout", &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("subject=O = Test, CN = Test CA"), std::string::npos) << text;
  EXPECT_NE(text.find("subject=CN = client"), std::string::npos) << text;
  // Certificates and CRLs: the certificates only.
  PkiMessage both;
  // The same bundle that openssl listed above, with two certificates and one CRL in it.
  ASSERT_EQ(both.decodeCertsOnly(der.data(), der.size()), -1);
  EXPECT_EQ(sk_X509_num(both.certificates()), 2);
  EXPECT_EQ(both.crls(), nullptr);
  // openssl's bundle of a CRL alone gives the CRL.
  text = sh("openssl crl2pkcs7 -in ca.crl -outform DER -out crl.p7b", &rc);
  ASSERT_EQ(rc, 0) << text;
  Bytes crl = readFile("crl.p7b");
  PkiMessage crlOnly;
  ASSERT_EQ(crlOnly.decodeCertsOnly(crl.data(), crl.size()), -1);
  ASSERT_EQ(sk_X509_CRL_num(crlOnly.crls()), 1);
  EXPECT_EQ(X509_CRL_cmp(sk_X509_CRL_value(crlOnly.crls(), 0), ids.crl), 0);
  // An empty bundle carries nothing.
  text = sh("openssl crl2pkcs7 -nocrl -outform DER -out empty.p7b", &rc);
  ASSERT_EQ(rc, 0) << text;
  Bytes empty = readFile("empty.p7b");
  PkiMessage nothing;
  EXPECT_EQ(nothing.decodeCertsOnly(empty.data(), empty.size()), 1);
  EXPECT_EQ(std::string(nothing.error().c_str()), "no data in degenerate PKCS7");
}

}  // namespace
