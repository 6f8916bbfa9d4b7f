// The local CA: root, intermediate and issued certificates made with keys
// from the worker, request signing, the CA listing and trust chains, all
// checked with openssl (x509 -text, verify -CAfile, pkey).
#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

// Every test runs in a fixture object of its own, so the ids it expects start again at 1. Later
// steps in a test often build on objects made earlier, which makes the order of the calls matter.
// Arguments give field numbers in decimal while replies print them in hex: 113 comes back as 0x71,
// 129 as 0x81 and 401 as 0x191.
class VossaCa : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0xca);
    // The worker supplies the keys for command 9, so it is started before the first request can
    // arrive.
    env.startWorker();
    env.startVossa();
    // Files named by field 10 are looked up in this directory.
    env.sh("mkdir -p root/flash/rw/disk");
  }
  std::string zcon(const std::vector<std::string>& args, int* rc = nullptr) { return env.zcon(args, rc); }
  // Command 9; the DER of the new certificate goes to NAME.der and NAME.pem.
  std::string make(const std::string& name, std::vector<std::string> fields) {
    // The service, the command and the name must come before the fields of the caller.
    fields.insert(fields.begin(), {"19,1", "9", "str:STD_NAME=" + name});
    std::string out = zcon(fields);
    std::string hex = field(out, "0x81 raw");
    // A refused request, or one answered before its certificate exists, has no 0x81 field. No
    // files are written then, and the caller judges the returned reply.
    if (!hex.empty()) {
      vt::writeText(env.file(name + ".der"), vt::fromHex(hex));
      env.sh("openssl x509 -inform DER -in " + name + ".der -out " + name + ".pem");
    }
    return out;
  }
  std::string text(const std::string& name) { return env.sh("openssl x509 -in " + name + ".pem -noout -text"); }
  Env env;
};

// Builds a chain of three by passing the id of one certificate as field 401 of the next, then has
// openssl check it. The same objects serve the chain, listing and removal checks further down.
TEST_F(VossaCa, RootIntermediateAndIssuedVerify) {
  // Field 123 holds the key usage bits: 0x6d has bits 0, 2, 3, 5 and 6 set, which are the five
  // usages expected below. Field 103 is either a curve or an RSA size: 415 gives prime256v1, while
  // the intermediate uses 2048.
  std::string out = make("root", {"str:113=Root CA", "str:111=Ombrelix Test", "u32:123=0x6d", "u32:103=415"});
  std::string rootId = field(out, "STD_ID u32");
  ASSERT_FALSE(rootId.empty()) << out;
  std::string t = text("root");
  EXPECT_NE(t.find("Version: 3 (0x2)"), std::string::npos) << t;
  EXPECT_NE(t.find("X509v3 Basic Constraints: critical\n                CA:TRUE"), std::string::npos) << t;
  EXPECT_NE(t.find("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment, Data "
                   "Encipherment, Certificate Sign, CRL Sign"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("ecdsa-with-SHA256"), std::string::npos) << t;
  EXPECT_NE(t.find("ASN1 OID: prime256v1"), std::string::npos) << t;
  int rc = -1;
  // A root is its own issuer, so it must verify with itself as the trust anchor.
  env.sh("openssl verify -CAfile root.pem root.pem", &rc);
  EXPECT_EQ(rc, 0);
  // A positive 63-bit serial, also the object's subject serial number.
  std::string serial = env.sh("openssl x509 -in root.pem -noout -serial");
  // openssl prints "serial=" and the hex digits, so the text is cut down to the digits.
  serial = serial.substr(serial.find('=') + 1);
  serial = serial.substr(0, serial.find('\n'));
  // Sixteen hex digits are 64 bits, the most stoull can take. The next check also wants the top
  // bit clear.
  EXPECT_LE(serial.size(), 16u);
  EXPECT_LT(std::stoull(serial, nullptr, 16), 1ull << 63);
  std::string obj = zcon({"19,1", "getobj", "u32:STD_ID=" + rootId});
  // Kind 2 is a CA; a template shows 16 in the same field.
  EXPECT_EQ(field(obj, "0x25 u32"), "2");
  EXPECT_EQ(field(obj, "0x5c bool"), "true");
  std::string subjSerial = field(obj, "0x78 str");
  // openssl may print leading zeros that the object's text lacks, so they are cut before the
  // search.
  EXPECT_NE(subjSerial.find(serial.substr(serial.find_first_not_of('0'))), std::string::npos)
      << subjSerial << " " << serial;

  // The usage 0x66 includes bit 5, certificate signing, so this certificate can issue the leaf
  // although it has an issuer itself.
  out = make("sub", {"str:113=Sub CA", "u32:123=0x66", "u32:103=2048", "u32:401=" + rootId});
  std::string subId = field(out, "STD_ID u32");
  ASSERT_FALSE(subId.empty()) << out;
  env.sh("openssl verify -CAfile root.pem sub.pem", &rc);
  EXPECT_EQ(rc, 0);

  // The usage here has bits 0 and 2 but not bit 5, so the result is an end certificate and must
  // carry no basic constraints. In field 132, type 2 takes a DNS name from 124 and type 1 an
  // address from 125.
  out = make("leaf", {"str:113=leaf.example", "u32:123=0x80000005", "u32:103=415", "u32:401=" + subId,
                      "msg[]:132={u32:127=2,str:124=leaf.example},{u32:127=1,ip:125=192.0.2.7}"});
  std::string leafId = field(out, "STD_ID u32");
  ASSERT_FALSE(leafId.empty()) << out;
  t = text("leaf");
  EXPECT_EQ(t.find("Basic Constraints"), std::string::npos) << t;
  EXPECT_NE(t.find("TLS Web Server Authentication"), std::string::npos) << t;
  EXPECT_NE(t.find("DNS:leaf.example, IP Address:192.0.2.7"), std::string::npos) << t;
  // The intermediate is passed as untrusted, so openssl has to build the path through it to the
  // root. The purpose option also checks that the leaf may serve TLS.
  env.sh("openssl verify -CAfile root.pem -untrusted sub.pem -purpose sslserver leaf.pem", &rc);
  EXPECT_EQ(rc, 0);
  // The authority key identifier is the issuer's subject key identifier.
  std::string aki = env.sh("openssl x509 -in leaf.pem -noout -ext authorityKeyIdentifier | tail -1");
  std::string ski = env.sh("openssl x509 -in sub.pem -noout -ext subjectKeyIdentifier | tail -1");
  // A key identifier of 20 bytes prints as 40 hex digits and 19 colons, 59 characters in all. The
  // leading blanks are skipped because the two extensions may be laid out differently around it.
  EXPECT_NE(aki.find(ski.substr(ski.find_first_not_of(' '), 59)), std::string::npos) << aki << ski;

  // Its key at rest belongs to the certificate.
  out = zcon({"19,1", "3", "u32:STD_ID=" + leafId});
  EXPECT_FALSE(field(out, "0x8f raw").empty());
  EXPECT_EQ(field(zcon({"19,1", "getobj", "u32:STD_ID=" + leafId}), "0xc bool"), "false");

  // The chain of the leaf: the intermediate, then the root.
  out = zcon({"19,1", "14", "u32:STD_ID=" + leafId});
  EXPECT_NE(out.find("0x71 str = \"Sub CA\""), std::string::npos) << out;
  EXPECT_NE(out.find("0x71 str = \"Root CA\""), std::string::npos) << out;
  // Comparing the positions proves the order, which the two searches before it don't.
  EXPECT_LT(out.find("Sub CA"), out.find("Root CA"));

  // The CA listing has the two CAs only, also a page of one object at a
  // time (the walk counts every object).
  out = zcon({"--limit", "1", "19,2", "getall"});
  EXPECT_NE(out.find("Root CA"), std::string::npos) << out;
  EXPECT_NE(out.find("Sub CA"), std::string::npos) << out;
  EXPECT_EQ(out.find("leaf.example"), std::string::npos) << out;
  out = zcon({"19,2", "getall"});
  EXPECT_NE(out.find("Root CA"), std::string::npos) << out;
  EXPECT_NE(out.find("Sub CA"), std::string::npos) << out;
  EXPECT_EQ(out.find("leaf.example"), std::string::npos) << out;
  // Removing a CA removes what it issued.
  zcon({"19,1", "remove", "u32:STD_ID=" + subId}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(zcon({"19,1", "getobj", "u32:STD_ID=" + leafId}).find("ERR_NOTFOUND"), std::string::npos);
}

// Covers the limits of command 9: templates, dates past the cap, and requests it must turn down.
// The object with id 1, made first, is needed again by the issuer and unique-name cases.
TEST_F(VossaCa, TemplatesValidityAndRefusals) {
  // A template with keyCertSign becomes a CA in its place; validity capped.
  std::string tpl = field(
      zcon({"19,1", "add", "str:STD_NAME=tpl", "str:113=Capped CA", "u32:123=0x6d", "u32:103=415", "u32:117=40000"}),
      "STD_ID u32");
  ASSERT_EQ(tpl, "1");
  // The template's own id is passed, so the certificate must take over id 1 instead of getting a
  // new one.
  std::string out = make("capped", {"u32:STD_ID=1"});
  EXPECT_EQ(field(out, "STD_ID u32"), "1") << out;
  EXPECT_EQ(field(zcon({"19,1", "getobj", "u32:STD_ID=1"}), "0x25 u32"), "2");
  // The cap is one day before signed 32-bit time runs out, which is Jan 19 03:14:07 2038.
  EXPECT_NE(env.sh("openssl x509 -in capped.pem -noout -enddate").find("notAfter=Jan 18 03:14:07 2038 GMT"),
            std::string::npos);
  EXPECT_NE(env.vossaLog().find("cert validity capped"), std::string::npos);

  // A root with the CA validity: from 1970-01-01 00:00:01 to the cap.
  out = make("long", {"str:113=Long CA", "u32:123=0x6d", "u32:103=415", "bool:130=true"});
  ASSERT_FALSE(field(out, "STD_ID u32").empty()) << out;
  std::string dates = env.sh("openssl x509 -in long.pem -noout -startdate -enddate");
  EXPECT_NE(dates.find("notBefore=Jan  1 00:00:01 1970 GMT"), std::string::npos) << dates;

  // Times beyond the cap are cut, never a certificate that ends before it
  // begins.
  out = make("future",
             {"str:113=Future CA", "u32:123=0x6d", "u32:103=415", "u64:136=99999999999", "u64:137=99999999999"});
  ASSERT_FALSE(field(out, "STD_ID u32").empty()) << out;
  dates = env.sh("openssl x509 -in future.pem -noout -startdate -enddate");
  EXPECT_NE(dates.find("notBefore=Jan 18 03:14:07 2038 GMT\nnotAfter=Jan 18 03:14:07 2038 GMT"), std::string::npos)
      << dates;

  struct Case {
    std::vector<std::string> fields;
    const char* error;
  };
  // The first two are no CAs and name no issuer or an unknown one. The third has bits 0 and 5 but
  // lacks bit 6, CRL signing, while giving a CRL host. The fourth repeats the subject of CA 1, its
  // issuer, and in the last the value 100 is taken as a key size.
  const Case cases[] = {
      {{"str:113=x.example", "u32:123=5", "u32:103=415"}, "CA not found"},
      {{"str:113=x.example", "u32:123=5", "u32:103=415", "u32:401=77"}, "CA not found"},
      {{"str:113=Crl CA", "u32:123=0x21", "u32:103=415", "str[]:32=crl.example"}, "wrong CA key usage with CRL"},
      {{"str:113=Capped CA", "u32:123=0x6d", "u32:103=415", "u32:401=1"},
       "certificate cannot have same subject as issuer!"},
      {{"str:113=x", "u32:123=0x6d", "u32:103=100"}, "key-size must be at least 1024 bits"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.fields;
    out = make("bad", args);
    // The client prints strings in quotes, so the expected text gets them too.
    EXPECT_EQ(field(out, "SYS_ERRSTR str"), std::string("\"") + c.error + "\"") << out;
  }
  // The subject is new here and just the name repeats that of object 1, so the refusal must come
  // from the name check.
  out = make("capped", {"str:113=Other", "u32:123=0x6d", "u32:103=415"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"name must be unique!\"") << out;

  // Without a name the id comes at once and the certificate later.
  out = zcon({"19,1", "9", "str:113=Quick CA", "u32:123=0x6d", "u32:103=415"});
  std::string id = field(out, "STD_ID u32");
  ASSERT_FALSE(id.empty()) << out;
  EXPECT_EQ(field(out, "0x81 raw"), "");
  // The certificate is made after the reply, so the test polls until the object appears, named
  // after its common name.
  EXPECT_TRUE(vt::waitFor([&] {
    return field(zcon({"19,1", "getobj", "u32:STD_ID=" + id}), "STD_NAME str") == "\"Quick CA\"";
  }));
}

// Signs a request whose private key stays outside the store, then follows the rule of one valid
// certificate per subject through removal and a restart.
TEST_F(VossaCa, SignsRequestsMadeByOpenssl) {
  ASSERT_FALSE(field(make("root", {"str:113=Signing CA", "u32:123=0x6d", "u32:103=415"}), "STD_ID u32").empty());
  int rc = -1;
  // The DER form is sent inside messages, and the PEM copy goes to the user directory for the
  // requests that give a file name.
  env.sh(
      "openssl req -new -newkey rsa:2048 -nodes -keyout r.key -out r.csr -subj '/C=DE/O=Req/CN=req.example' "
      "-addext subjectAltName=DNS:req.example,email:a@req.example -addext keyUsage=digitalSignature && "
      "openssl req -in r.csr -outform DER -out r.der && cp r.csr root/flash/rw/disk/r.csr",
      &rc);
  ASSERT_EQ(rc, 0);
  std::string der = vt::toHex(vt::readText(env.file("r.der")));

  // Parsing answers with the same field numbers that describe a new certificate. The request asks
  // for digitalSignature alone, which is bit 0, so 0x7b is 1.
  std::string out = zcon({"19,1", "13", "raw:1=" + der});
  EXPECT_EQ(field(out, "0x71 str"), "\"req.example\"") << out;
  EXPECT_EQ(field(out, "0x6c str"), "\"DE\"");
  EXPECT_EQ(field(out, "0x67 u32"), "2048");
  EXPECT_EQ(field(out, "0x7b u32"), "1");
  EXPECT_NE(out.find("0x7c str = \"req.example\""), std::string::npos) << out;
  EXPECT_NE(out.find("0x7c str = \"a@req.example\""), std::string::npos) << out;
  // The bytes 30 00 are an empty DER sequence: valid encoding, but no request.
  EXPECT_NE(zcon({"19,1", "13", "raw:1=3000"}).find("ERR_BADARG"), std::string::npos);

  // Field 118 is the id of the signing CA and 403 the request in DER. The CA took id 1, so the
  // certificate gets 2.
  out = zcon({"19,3", "1", "u32:118=1", "raw:403=" + der, "u32:123=0x80000001"});
  std::string id = field(out, "STD_ID u32");
  ASSERT_EQ(id, "2") << out;
  // The trust chain comes along: the CA.
  EXPECT_NE(out.find("Signing CA"), std::string::npos) << out;
  std::string cert = field(zcon({"19,1", "3", "u32:STD_ID=2"}), "0x81 raw");
  vt::writeText(env.file("signed.der"), vt::fromHex(cert));
  // Equal public keys show that the certificate carries the requester's key and not one made by
  // the worker. The commands are joined with &&, so rc covers every step.
  std::string v = env.sh(
      "openssl x509 -inform DER -in signed.der -out signed.pem && openssl verify -CAfile root.pem "
      "signed.pem && openssl x509 -in signed.pem -noout -pubkey > a.pub && "
      "openssl pkey -in r.key -pubout > b.pub && cmp a.pub b.pub",
      &rc);
  EXPECT_EQ(rc, 0) << v;
  std::string obj = zcon({"19,1", "getobj", "u32:STD_ID=2"});
  EXPECT_EQ(field(obj, "0x5c bool"), "false");  // a request's key is no private key
  EXPECT_EQ(field(obj, "0x191 u32"), "1");      // issued by CA 1

  // The same subject again; from a user file.
  out = zcon({"19,3", "1", "u32:118=1", "str:10=r.csr"});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"a valid certificate with the same common name already exists!\"") << out;
  // A refusal for a duplicate subject still returns an id, that of the certificate already holding
  // the subject.
  EXPECT_EQ(field(out, "STD_ID u32"), "2");
  // Removed, the subject is free again; the new certificate holds it, also
  // after a restart.
  zcon({"19,1", "remove", "u32:STD_ID=2"}, &rc);
  ASSERT_EQ(rc, 0);
  out = zcon({"19,3", "1", "u32:118=1", "str:10=r.csr"});
  // The new certificate gets 3, although 2 was freed just before.
  ASSERT_EQ(field(out, "STD_ID u32"), "3") << out;
  env.stopVossa();
  env.startVossa();
  // The duplicate must still be found by the new process, so the subject has to be known again
  // from what was stored.
  out = zcon({"19,3", "1", "u32:118=1", "raw:403=" + der});
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"a valid certificate with the same common name already exists!\"") << out;
  EXPECT_EQ(field(out, "STD_ID u32"), "3");
  struct Case {
    std::vector<std::string> fields;
    const char* error;
  };
  // The cases are an unknown CA, bytes that are no request, no request at all, a path that leaves
  // the user directory, and an empty file name. The last has a message different from that of a
  // missing field.
  for (const Case& c :
       {Case{{"u32:118=9", "raw:403=" + der}, "CA not found or not specified"},
        Case{{"u32:118=1", "raw:403=3000"}, "bad request"}, Case{{"u32:118=1"}, "request not specified"},
        Case{{"u32:118=1", "str:10=../r.csr"}, "bad file name"},
        Case{{"u32:118=1", "str:10="}, "please specify X509 request file"}}) {
    std::vector<std::string> args = {"19,3", "1"};
    args.insert(args.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(field(zcon(args), "SYS_ERRSTR str"), std::string("\"") + c.error + "\"") << c.error;
  }
  EXPECT_NE(zcon({"19,3", "1", "u32:118=1", "raw:403=" + der, "u32:SYS_POLICY=0x7f"}).find("ERR_INUSE"),
            std::string::npos);
}

// RSA keys under 2048 bits and EC keys with explicit curve parameters are
// not certified; the reply says why and nothing is stored.
TEST_F(VossaCa, RefusesWeakAndMalformedKeys) {
  ASSERT_FALSE(field(make("root", {"str:113=Signing CA", "u32:123=0x6d", "u32:103=415"}), "STD_ID u32").empty());
  int rc = -1;
  // The same curve as the named one, but written out as parameters. The file is used by the
  // ec:explicit.pem case.
  std::string out = env.sh("openssl ecparam -name prime256v1 -param_enc explicit -out explicit.pem", &rc);
  ASSERT_EQ(rc, 0) << out;
  struct Case {
    const char* newkey;
    const char* error;  // empty: certified
  };
  // 2047 and 2048 bits test both sides of the limit. The text goes unquoted into the shell
  // command, which lets the P-384 entry add an option of its own.
  const Case cases[] = {
      {"rsa:512", "RSA key of 512 bits refused: at least 2048 required"},
      {"rsa:2047", "RSA key of 2047 bits refused: at least 2048 required"},
      {"ec:explicit.pem", "EC key without a named curve refused"},
      {"rsa:2048", ""},
      {"ec -pkeyopt ec_paramgen_curve:P-384", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each request needs its own common name, or the duplicate check would refuse the second good
    // one for the wrong reason.
    std::string name = "k" + std::to_string(n++);
    out = env.sh("openssl req -new -newkey " + std::string(c.newkey) + " -nodes -keyout " + name + ".key -subj /CN=" +
                     name + " -outform DER -out " + name + ".der 2>&1",
                 &rc);
    ASSERT_EQ(rc, 0) << out;
    out = zcon({"19,3", "1", "u32:118=1", "raw:403=" + vt::toHex(vt::readText(env.file(name + ".der")))});
    if (*c.error) {
      EXPECT_EQ(field(out, "SYS_ERRSTR str"), std::string("\"") + c.error + "\"") << c.newkey << "\n" << out;
      // No id may come back, in contrast to the refusal of a duplicate subject.
      EXPECT_EQ(field(out, "STD_ID u32"), "") << c.newkey;
    } else {
      EXPECT_NE(field(out, "STD_ID u32"), "") << c.newkey << "\n" << out;
    }
  }
  EXPECT_EQ(field(zcon({"19,1", "getcount"}), "STD_COUNT u32"), "3");  // the CA and the two good ones
}

// A certificate without subject names itself by its alternative names
// alone, and the extension is critical then (RFC 5280 4.2.1.6); openssl's
// strict check passes with and without a subject.
TEST_F(VossaCa, AltNamesAreCriticalWithoutASubject) {
  ASSERT_FALSE(field(make("root", {"str:113=Signing CA", "u32:123=0x6d", "u32:103=415"}), "STD_ID u32").empty());
  std::string ca = field(zcon({"19,1", "3", "u32:STD_ID=1"}), "0x81 raw");
  vt::writeText(env.file("ca.der"), vt::fromHex(ca));
  int rc = -1;
  env.sh("openssl x509 -inform DER -in ca.der -out ca.pem", &rc);
  ASSERT_EQ(rc, 0);
  struct Case {
    const char* subj;
    bool critical;
  };
  int n = 0;
  // The subject "/" makes openssl write an empty name, leaving the alternative name as the sole
  // identity.
  for (const Case& c : {Case{"/", true}, Case{"/CN=named.example", false}}) {
    std::string name = "s" + std::to_string(n++);
    std::string out = env.sh(std::string("openssl req -new -newkey rsa:2048 -nodes -keyout ") + name + ".key -subj '" +
                                 c.subj + "' -addext subjectAltName=DNS:alt" + name + ".example -outform DER -out " +
                                 name + ".der 2>&1",
                             &rc);
    ASSERT_EQ(rc, 0) << out;
    out = zcon({"19,3", "1", "u32:118=1", "raw:403=" + vt::toHex(vt::readText(env.file(name + ".der")))});
    std::string id = field(out, "STD_ID u32");
    ASSERT_FALSE(id.empty()) << out;
    vt::writeText(env.file(name + ".cer"), vt::fromHex(field(zcon({"19,1", "3", "u32:STD_ID=" + id}), "0x81 raw")));
    // The steps are joined with &&, so one result covers conversion, strict verification and
    // printing. The printed extension is what the next checks search.
    out = env.sh("openssl x509 -inform DER -in " + name + ".cer -out " + name + ".pem && openssl verify -x509_strict "
                 "-CAfile ca.pem " + name + ".pem 2>&1 && openssl x509 -in " + name + ".pem -noout -ext subjectAltName",
                 &rc);
    EXPECT_EQ(rc, 0) << c.subj << "\n" << out;
    // This works in both directions: the extension must be critical without a subject and must not
    // be with one.
    EXPECT_EQ(out.find("Subject Alternative Name: critical") != std::string::npos, c.critical) << out;
    EXPECT_NE(out.find("DNS:alt" + name + ".example"), std::string::npos) << out;
  }
}

// Guards the end of the chain walk. A root that names its own key as its issuer's key would be
// found as its own issuer again and again if the walk didn't stop there.
TEST_F(VossaCa, ChainOfAnImportedRootStopsAtTheRoot) {
  // openssl's own roots carry an authority key identifier equal to their
  // subject key identifier.
  int rc = -1;
  // Gives the leaf an authority key identifier that points to the root.
  vt::writeText(env.file("ext.cnf"), "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n");
  env.sh(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-subj '/CN=Imported Root' -days 30 && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -keyout l.key -out l.csr -subj '/CN=imported.leaf' && openssl x509 -req -in l.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -days 10 -extfile ext.cnf -out l.pem && openssl x509 -in ca.pem -outform DER -out "
      "ca.der && "
      "openssl x509 -in l.pem -outform DER -out l.der",
      &rc);
  ASSERT_EQ(rc, 0);
  // Both are imported without a key, the root first, so the root is object 1 and the leaf object
  // 2.
  ASSERT_EQ(field(zcon({"19,1", "1", "raw:129=" + vt::toHex(vt::readText(env.file("ca.der")))}), "STD_ID u32"), "1");
  ASSERT_EQ(field(zcon({"19,1", "1", "raw:129=" + vt::toHex(vt::readText(env.file("l.der")))}), "STD_ID u32"), "2");
  std::string out = zcon({"19,1", "14", "u32:STD_ID=2"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  size_t first = out.find("0x71 str = \"Imported Root\"");
  ASSERT_NE(first, std::string::npos) << out;
  // The second search starts after the first hit, so it fails if the root is listed twice.
  EXPECT_EQ(out.find("0x71 str = \"Imported Root\"", first + 1), std::string::npos) << out;
  // The chain leaves out the object asked about, so a root gets a successful reply that doesn't
  // name it.
  out = zcon({"19,1", "14", "u32:STD_ID=1"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("Imported Root"), std::string::npos) << out;
}

// Follows jobs that are cut off halfway. While they run, their ids must be locked; once the worker
// is gone, the callers must get an error and the template must be usable again.
TEST_F(VossaCa, AWorkerThatGoesAwayFailsTheJobAndFreesTheTemplate) {
  ASSERT_EQ(
      field(zcon({"19,1", "add", "str:STD_NAME=big", "str:113=Big CA", "u32:123=0x6d", "u32:103=16384"}), "STD_ID u32"),
      "1");
  vt::Process job;
  std::string jobOut = env.file("job.out");
  // The client waits for the reply, so it runs as its own process while the test goes on asking.
  job.start({env.bin("zcon"), "--timeout", "20000", "19,1", "9", "u32:STD_ID=1", "str:STD_NAME=big"}, {}, jobOut);
  // A false STD_FINAL shows that the job has started; checking earlier could find the template
  // still free.
  ASSERT_TRUE(vt::waitFor([&] { return field(zcon({"19,1", "11", "u32:STD_ID=1"}), "STD_FINAL bool") == "false"; }));
  // Busy: the spinner turns, the template can be neither changed nor used.
  std::string spins;
  // Each poll moves the spinner on by one of its four characters, so four polls in a row show them
  // all wherever it started.
  for (int i = 0; i < 4; ++i) spins += field(zcon({"19,1", "11", "u32:STD_ID=1"}), "0x25 str");
  for (char c : std::string("|/-\\")) EXPECT_NE(spins.find(c), std::string::npos) << spins;
  EXPECT_EQ(field(zcon({"19,1", "setobj", "u32:STD_ID=1", "str:STD_NAME=other"}), "SYS_ERRSTR str"),
            "\"Template being used!\"");
  EXPECT_EQ(field(zcon({"19,1", "9", "u32:STD_ID=1"}), "SYS_ERRSTR str"), "\"Template is already being used!\"");
  EXPECT_EQ(field(zcon({"19,1", "10", "u32:STD_ID=1"}), "SYS_ERRSTR str"),
            "\"Process is uninterruptible, it will finish in background\"");
  // A job without template holds the id its certificate will take: a
  // template added meanwhile gets another.
  vt::Process second;
  second.start({env.bin("zcon"), "--timeout", "20000", "19,1", "9", "str:STD_NAME=second", "str:113=Second CA",
                "u32:123=0x6d", "u32:103=16384"},
               {}, env.file("second.out"));
  // The job must hold id 2 before the next template is added, or that template could take it.
  ASSERT_TRUE(vt::waitFor([&] { return field(zcon({"19,1", "11", "u32:STD_ID=2"}), "STD_FINAL bool") == "false"; }));
  EXPECT_EQ(field(zcon({"19,1", "add", "str:113=meanwhile"}), "STD_ID u32"), "3");
  // Killed outright, the worker can't answer its open jobs, so the service has to notice the loss
  // and fail both.
  env.worker.kill9();
  ASSERT_TRUE(vt::waitFor([&] { return !job.running() && !second.running(); }, 10000));
  EXPECT_NE(vt::readText(env.file("second.out")).find("ERR_NOPATH"), std::string::npos);
  std::string reply = vt::readText(jobOut);
  EXPECT_NE(reply.find("ERR_NOPATH"), std::string::npos) << reply;
  // With no job left on the id, progress reports "done", also after a failure.
  EXPECT_EQ(field(zcon({"19,1", "11", "u32:STD_ID=1"}), "0x25 str"), "\"done\"");
  int rc = -1;
  // The change is accepted again, which proves the lock is gone. It also swaps the slow key for a
  // curve.
  zcon({"19,1", "setobj", "u32:STD_ID=1", "str:STD_NAME=free", "u32:103=415"}, &rc);
  EXPECT_EQ(rc, 0);
  // Without a worker the job fails at once.
  std::string out = make("none", {"u32:STD_ID=1"});
  EXPECT_NE(out.find("ERR_NOPATH"), std::string::npos) << out;
  // Kind 16 shows that the failed job left the template a template and not a half-made CA.
  EXPECT_EQ(field(zcon({"19,1", "getobj", "u32:STD_ID=1"}), "0x25 u32"), "16");
}

}  // namespace
