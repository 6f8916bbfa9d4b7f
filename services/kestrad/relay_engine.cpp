// The relay's hold on the engine: making the client or server connection
// of a session, the peer's certificate, and the server's DHE group.
#include "services/kestrad/include/qtls/handshake_msgs.h"
#include "services/kestrad/relay.h"

namespace kestrad {

std::unique_ptr<qtls::TlsConnection> makeConnection(bool server, std::shared_ptr<const qtls::TlsConfig> conf,
                                                    const string& name, const string& second,
                                                    const IPAddr6& address, const string& serverName,
                                                    qtls::TlsConnection::OutputCallback out,
                                                    qtls::TlsConnection::DataCallback data) {
  qtls::PeerCheck check;
  check.name = name;
  check.address = address;
  check.second = second;
  if (server) return std::unique_ptr<qtls::TlsConnection>(new qtls::TlsServerConnection(conf, check, out, data));
  return std::unique_ptr<qtls::TlsConnection>(new qtls::TlsClientConnection(conf, serverName, check, out, data));
}

const qcrypt::X509Certificate* peerCertificate(const qtls::TlsConnection& conn) {
  // Both sides are HandshakeConnections.
  const qcrypt::CertificateList& chain = static_cast<const qtls::HandshakeConnection&>(conn).peerChain();
  return chain.empty() ? nullptr : chain[0].get();
}

void setServerDhGroup(qtls::TlsConfig& conf) { qtls::fixedDhGroup(conf.dhPrime, conf.dhGenerator); }

}  // namespace kestrad
