// A little certificate authority made with the openssl command, once per
// test program: a root, an intermediate, leaves (valid, expired, not yet
// valid, revoked, an EC one, one issued by a non-CA, one from an unknown CA),
// CRLs of both CAs, and PKCS#12 / PKCS#7 containers of the valid leaf.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/qcrypt/tests/test_util.h"

namespace qcrypt_test {

// Builds a small certificate hierarchy by running a fixed chain of openssl commands in one
// temporary directory, then hands out the resulting files by name. The constructor does all the
// work and ok() tells whether each step succeeded; the chain stops at the first failure, so later
// files are then absent. Steps depend on earlier ones: the root signs the intermediate, the
// intermediate signs the leaves, and the containers are made from the finished leaf. Tests get the
// one shared instance from testCa() and read files through path(), read() and text().
class TestCa {
 public:
  TestCa() {
    // The directory member already exists when the body runs, so build() can use it. The outcome
    // is stored because a constructor cannot return it.
    ok_ = build();
  }
  bool ok() const { return ok_; }
  const TempDir& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_.file(name); }
  vector<unsigned char> read(const std::string& name) const { return dir_.read(name); }
  // Same bytes as read(), as a std::string for text such as PEM.
  std::string text(const std::string& name) const {
    vector<unsigned char> v = dir_.read(name);
    return std::string(v.begin(), v.end());
  }

 private:
  bool sh(const std::string& cmd) {
    // In a subshell, so the runner's own output redirection does not
    // replace redirections inside the command.
    if (dir_.run("(" + cmd + ")") == 0) return true;
    // Records a failure in the running test without leaving the function; the false returned next
    // is what ends the && chain in build().
    ADD_FAILURE() << "openssl step failed: " << cmd;
    return false;
  }

  bool build() {
    // One configuration serves both CAs: $ENV::CADIR picks the directory that holds the database,
    // serial and CRL number. With copy_extensions = none, a certificate gets its extensions only
    // from the section named by -extensions, never from the request. pathlen:0 lets the
    // intermediate issue leaves but no further CA.
    const char* cnf =
        "[ ca ]\ndefault_ca = ca_any\n"
        "[ ca_any ]\ndir = $ENV::CADIR\ndatabase = $dir/index.txt\nserial = $dir/serial\n"
        "crlnumber = $dir/crlnumber\nnew_certs_dir = $dir\ndefault_md = sha256\n"
        "default_days = 365\ndefault_crl_days = 30\npolicy = pol_any\nunique_subject = no\n"
        "email_in_dn = no\ncopy_extensions = none\ncrl_extensions = crl_ext\n"
        "[ crl_ext ]\nauthorityKeyIdentifier = keyid:always\n"
        "[ pol_any ]\ncountryName = optional\norganizationName = optional\ncommonName = supplied\n"
        "[ v3_int ]\nbasicConstraints = critical,CA:TRUE,pathlen:0\nkeyUsage = keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
        "[ v3_leaf ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature,keyEncipherment\n"
        "extendedKeyUsage = serverAuth,clientAuth\nsubjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid\nsubjectAltName = DNS:leaf.example.com,IP:192.0.2.1\n";
    dir_.write("ca.cnf", bytes(cnf));
    // The CADIR prefix sets the variable for this one command, so the two CAs keep separate
    // records. -batch stops openssl from asking for confirmation.
    const std::string caRoot = "CADIR=dbroot openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key ";
    const std::string caInt = "CADIR=dbint openssl ca -batch -config ca.cnf -cert int.pem -keyfile int.key ";
    // Makes a key and a request, then has the intermediate sign it. extra goes at the end of the
    // signing command and is used for fixed dates, which replace the default 365 days; it may be
    // empty.
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& extra) {
      return sh("openssl req -new -newkey rsa:1024 -nodes -keyout " + name + ".key -out " + name +
                ".csr -subj '/O=Test/CN=" + cn + "'") &&
             sh(caInt + "-extensions v3_leaf -in " + name + ".csr -out " + name + ".pem -notext " + extra);
    };
    // openssl ca needs its database and number files to exist beforehand. Serials are hexadecimal
    // and count up per CA: in dbint the leaf gets 1000, expired 1001, future 1002, revoked 1003
    // and the EC leaf 1004, while the intermediate is 1000 in dbroot. Revoking must come before
    // -gencrl, because the CRL is written from the database as it stands at that moment. Adding a
    // leaf in the middle moves the serials of those after it.
    return sh("for d in dbroot dbint; do mkdir $d && touch $d/index.txt && echo 1000 > $d/serial && "
              "echo 01 > $d/crlnumber; done") &&
           sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 "
              "-subj '/C=US/O=Test/CN=Test Root' -addext basicConstraints=critical,CA:TRUE "
              "-addext keyUsage=keyCertSign,cRLSign") &&
           sh("openssl req -new -newkey rsa:1024 -nodes -keyout int.key -out int.csr "
              "-subj '/C=US/O=Test/CN=Test Intermediate'") &&
           sh(caRoot + "-extensions v3_int -days 3000 -in int.csr -out int.pem -notext") &&
           leaf("leaf", "leaf.example.com", "") &&
           leaf("expired", "expired.example.com", "-startdate 20200101000000Z -enddate 20210101000000Z") &&
           leaf("future", "future.example.com", "-startdate 20400101000000Z -enddate 20410101000000Z") &&
           leaf("revoked", "revoked.example.com", "") &&
           sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
              "-out ec.csr -subj '/O=Test/CN=ec.example.com'") &&
           sh(caInt + "-extensions v3_leaf -in ec.csr -out ec.pem -notext") &&
           sh(caInt + "-revoke revoked.pem -crl_reason keyCompromise") &&
           sh(caInt + "-gencrl -out int.crl.pem") &&
           sh("openssl crl -in int.crl.pem -outform DER -out int.crl") &&
           sh(caRoot + "-gencrl -out root.crl.pem") &&
           // A leaf issued by the valid leaf, which is no CA.
           sh("openssl req -new -newkey rsa:1024 -nodes -keyout sub.key -out sub.csr -subj '/CN=sub'") &&
           sh("openssl x509 -req -in sub.csr -CA leaf.pem -CAkey leaf.key -CAcreateserial -days 30 -out sub.pem") &&
           // A root the store does not know, and its leaf.
           sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout other.key -out other.pem -days 3650 "
              "-subj '/CN=Other Root' -addext basicConstraints=critical,CA:TRUE") &&
           sh("openssl req -new -newkey rsa:1024 -nodes -keyout stranger.key -out stranger.csr "
              "-subj '/CN=stranger.example.com'") &&
           sh("openssl x509 -req -in stranger.csr -CA other.pem -CAkey other.key -CAcreateserial -days 30 "
              "-out stranger.pem") &&
           // The valid leaf with one signature byte flipped.
           sh("openssl x509 -in leaf.pem -outform DER -out leaf.der") &&
           sh("python3 -c \"import sys; b=bytearray(open('leaf.der','rb').read()); b[-5]^=1; "
              "open('badsig.der','wb').write(b)\"") &&
           sh("cat leaf.pem int.pem > chain.pem") &&
           // Containers.
           sh("openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile int.pem -name leaf "
              "-passout pass:secret -out default.p12") &&
           sh("openssl pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -certfile int.pem -name leaf "
              "-passout pass:secret -out legacy.p12") &&
           sh("openssl crl2pkcs7 -nocrl -certfile chain.pem -outform DER -out chain.p7b") &&
           sh("echo hello > msg.txt") &&
           sh("openssl smime -sign -in msg.txt -signer leaf.pem -inkey leaf.key -certfile int.pem "
              "-outform DER -nodetach -out signed.p7s") &&
           sh("openssl smime -encrypt -aes256 -in msg.txt -outform DER -out env.p7m leaf.pem") &&
           sh("openssl cms -encrypt -aes256 -in msg.txt -outform DER -out env.cms leaf.pem") &&
           // Private keys in their PEM forms.
           sh("openssl rsa -in leaf.key -aes256 -passout pass:pw -traditional -out leaf_trad_aes.key") &&
           sh("openssl rsa -provider legacy -provider default -in leaf.key -des -passout pass:pw "
              "-traditional -out leaf_trad_des.key") &&
           sh("openssl pkcs8 -topk8 -in leaf.key -passout pass:pw -out leaf_p8_enc.key") &&
           sh("openssl ec -in ec.key -out ec_trad.key");
  }

  // Declared first so that it is constructed before anything else in the object; it holds every
  // key, certificate and CA database the commands create.
  TempDir dir_;
  bool ok_;
};

// The CA of this test program, made at first use.
inline const TestCa& testCa() {
  // A static local in an inline function is a single object for the whole program, even when
  // several test files include this header. The slow key generation therefore runs once, and a
  // file that one test adds to the directory is visible to the others.
  static TestCa ca;
  return ca;
}

}  // namespace qcrypt_test
