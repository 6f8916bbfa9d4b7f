// The gateway and a media server with GUPnP's control point in the LAN
// namespace: it discovers every service, introspects each SCPD, calls the
// gateway's actions and browses the media server, reading the DIDL-Lite
// with GUPnP-AV's parser. curl then fetches the item it found (Range, HEAD)
// and URLs it must not get (a wrong salt, a link out of the folder).
#include <fcntl.h>
#include <unistd.h>

#include "services/upnp/tests/upnp_env.h"

namespace {

using upnptest::countOf;
using upnptest::readText;
using upnptest::waitFor;
using upnptest::writeText;

// Run with the interface name as its argument. It looks for the five wanted services and stops
// once all are found and none is still being introspected, or after 20 seconds. Then it calls the
// actions one after another and prints a line for each: the name, a colon, and the results joined
// by " | ", or "error" and the reason. The test reads these lines back with line().
const char* const kControlPoint = R"PY(
import sys, gi
gi.require_version("GUPnP", "1.6"); gi.require_version("GUPnPAV", "1.0"); gi.require_version("GSSDP", "1.6")
from gi.repository import GUPnP, GUPnPAV, GLib, GSSDP, GObject

ctx = GUPnP.Context.new_full(sys.argv[1], None, 0, GSSDP.UDAVersion.VERSION_1_0)
loop = GLib.MainLoop()
wanted = {"WANIPConnection", "WANCommonInterfaceConfig", "OSInfo", "ContentDirectory", "ConnectionManager"}
proxies = {}
pending = [0]

def short(t):
    return t.split(":")[-2]

def introspected(proxy, res, name):
    try:
        info = proxy.introspect_finish(res)
        acts = sorted(a.name for a in info.list_actions())
        vars_ = sorted(v.name for v in info.list_state_variables())
        print("actions %s: %s" % (name, " ".join(acts)))
        print("variables %s: %s" % (name, " ".join(vars_)))
    except Exception as e:
        print("introspect %s failed: %s" % (name, e))
    pending[0] -= 1
    if pending[0] == 0 and set(proxies) >= wanted:
        loop.quit()

def available(cp, proxy):
    name = short(proxy.get_service_type())
    if name in proxies or name not in wanted:
        return
    proxies[name] = proxy
    pending[0] += 1
    proxy.introspect_async(None, introspected, name)

cp = GUPnP.ControlPoint.new(ctx, "ssdp:all")
cp.connect("service-proxy-available", available)
cp.set_active(True)
GLib.timeout_add_seconds(20, loop.quit)
loop.run()
print("found: %s" % " ".join(sorted(proxies)))

def call(name, action, ins, outs):
    p = proxies.get(name)
    if p is None:
        print("%s: no service" % action)
        return
    a = GUPnP.ServiceProxyAction.new_from_list(action, [k for k, v in ins], [v for k, v in ins])
    try:
        p.call_action(a, None)
        ok, vals = a.get_result_list(outs, [GObject.TYPE_STRING] * len(outs))
        print("%s: %s" % (action, " | ".join(str(v) for v in vals)))
        return vals
    except Exception as e:
        print("%s: error %s" % (action, e))

call("WANIPConnection", "GetExternalIPAddress", [], ["NewExternalIPAddress"])
call("WANIPConnection", "GetStatusInfo", [], ["NewConnectionStatus", "NewLastConnectionError", "NewUptime"])
call("WANIPConnection", "AddPortMapping",
     [("NewRemoteHost", ""), ("NewExternalPort", "7000"), ("NewProtocol", "TCP"), ("NewInternalPort", "70"),
      ("NewInternalClient", "10.77.0.2"), ("NewEnabled", "1"), ("NewPortMappingDescription", "gupnp <&>"),
      ("NewLeaseDuration", "0")], [])
call("WANIPConnection", "GetGenericPortMappingEntry", [("NewPortMappingIndex", "1")],
     ["NewExternalPort", "NewInternalClient", "NewPortMappingDescription"])
call("WANIPConnection", "DeletePortMapping",
     [("NewRemoteHost", ""), ("NewExternalPort", "7000"), ("NewProtocol", "TCP")], [])
call("WANCommonInterfaceConfig", "GetCommonLinkProperties", [],
     ["NewWANAccessType", "NewLayer1UpstreamMaxBitRate", "NewLayer1DownstreamMaxBitRate", "NewPhysicalLinkStatus"])
call("ContentDirectory", "GetSystemUpdateID", [], ["Id"])
call("ConnectionManager", "GetProtocolInfo", [], ["Source", "Sink"])
call("ConnectionManager", "GetCurrentConnectionIDs", [], ["ConnectionIDs"])
call("ConnectionManager", "GetCurrentConnectionInfo", [("ConnectionID", "0")],
     ["RcsID", "AVTransportID", "ProtocolInfo", "PeerConnectionManager", "PeerConnectionID", "Direction", "Status"])
print("connection 5:", end=" ")
call("ConnectionManager", "GetCurrentConnectionInfo", [("ConnectionID", "5")], ["Status"])

def browse(obj):
    vals = call("ContentDirectory", "Browse",
                [("ObjectID", obj), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
                 ("StartingIndex", "0"), ("RequestedCount", "100"), ("SortCriteria", "")],
                ["Result", "NumberReturned", "TotalMatches", "UpdateID"])
    if not vals:
        return
    parser = GUPnPAV.DIDLLiteParser()
    def item(p, o):
        res = o.get_resources()
        print("item %s %s %s %s" % (o.get_id(), o.get_title(), o.get_upnp_class(),
                                   res[0].get_uri() if res else "-"))
        if res:
            print("size: %s %d" % (o.get_title(), res[0].get_size64()))
    def container(p, o):
        print("container %s %s %d" % (o.get_id(), o.get_title(), o.get_child_count()))
    parser.connect("item-available", item)
    parser.connect("container-available", container)
    try:
        parser.parse_didl(vals[0])
    except Exception as e:
        print("didl parse failed: %s" % e)

browse("0")
)PY";

// Adds to the shared environment what a media server test needs: a check for the control point's
// libraries, a folder with files and links, and a reader for the script's output.
class MediaPeer : public upnptest::UpnpEnv {
 protected:
  void SetUp() override {
    UpnpEnv::SetUp();
    // A failed assertion or a skip in the base class returns only from the base SetUp(), so it has
    // to be asked for here.
    if (HasFatalFailure() || IsSkipped()) return;
    // Tries the import in the same interpreter that later runs the script. A machine without the
    // libraries skips the test and does not fail it.
    if (system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GUPnP\", \"1.6\"); "
               "gi.require_version(\"GUPnPAV\", \"1.0\")' 2>/dev/null") != 0)
      GTEST_SKIP() << "GUPnP introspection data not installed";
  }
  // Makes one video in the root, one picture in a subfolder, and two links that lead out of the
  // folder. Call it before the media server is added, so the files are there to be indexed.
  void makeFolder() {
    std::string folder = router_.path("/flash/rw/disk/media");
    ASSERT_TRUE(netns::runWait({"/bin/mkdir", "-p", folder + "/sub", router_.path("/ram/disks")}));
    std::string data;
    // The size of 10000 comes back three times: in the parsed item, in the Range answer and in the
    // HEAD answer.
    for (int i = 0; i < 10000; ++i) data += char('a' + i % 26);
    // The spaces and the ampersand make the name need escaping, both in the XML of the listing and
    // in the item's URL.
    writeText(folder + "/a & b.mp4", data);
    writeText(folder + "/sub/pic.png", "png");
    writeText(dir_ + "/outside.mp4", "secret");
    // The link's name ends like a media file, so the name alone would not keep it out of the
    // listing. Its text "secret" is what the last loop looks for.
    ASSERT_EQ(0, symlink((dir_ + "/outside.mp4").c_str(), (folder + "/out.mp4").c_str()));
    ASSERT_EQ(0, symlink("/etc", (folder + "/etclink").c_str()));
  }
  // Rest of the first line that has "name: " in it. An action that returns no values gives "",
  // which differs from the "(missing)" of a line that was never printed. As the first match wins,
  // "GetCurrentConnectionInfo" means the call for connection 0, not the later one for 5.
  static std::string line(const std::string& out, const std::string& name) {
    size_t at = out.find(name + ": ");
    if (at == std::string::npos) return "(missing)";
    at += name.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
  }
};

TEST_F(MediaPeer, GupnpIntrospectsCallsAndBrowsesAndCurlFetchesTheItem) {
  makeFolder();
  // The assertions inside the helpers end only the helper, so the test must stop by itself.
  if (HasFatalFailure()) return;
  startStandard();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(router_.waitLog("start ext: ether1")) << router_.log();
  ASSERT_GE(router_.addObj({"162,1", "add", "u32:1=" + std::to_string(lanDev_), "str:4=media",
                            "str:5=Films <&> More"}),
            0)
      << router_.log();
  // The listing is complete only after indexing, so the control point must not browse earlier.
  ASSERT_TRUE(router_.waitLog("indexing success")) << router_.log();
  // One start of the LAN side is not enough here; the script runs only after the log has shown a
  // second one.
  ASSERT_TRUE(waitFor([&] { return countOf(router_.log(), "start int: bridge-lan") >= 2; }, 10000));

  writeText(dir_ + "/cp.py", kControlPoint);
  std::string out = lan_.output({"/usr/bin/python3", dir_ + "/cp.py", "ulan1"}, nullptr, 40000);
  // The script sorts the names, so the order of discovery does not matter. A service missing here
  // means that the search ran into its 20 seconds.
  EXPECT_EQ("ConnectionManager ContentDirectory OSInfo WANCommonInterfaceConfig WANIPConnection", line(out, "found"))
      << out << router_.log();
  EXPECT_EQ(
      "AddPortMapping DeletePortMapping ForceTermination GetConnectionTypeInfo GetExternalIPAddress "
      "GetGenericPortMappingEntry GetNATRSIPStatus GetSpecificPortMappingEntry GetStatusInfo RequestConnection "
      "SetConnectionType",
      line(out, "actions WANIPConnection"))
      << out;
  EXPECT_EQ(
      "GetCommonLinkProperties GetTotalBytesReceived GetTotalBytesSent GetTotalPacketsReceived GetTotalPacketsSent "
      "X_GetICSStatistics",
      line(out, "actions WANCommonInterfaceConfig"))
      << out;
  EXPECT_EQ("Browse GetSearchCapabilities GetSortCapabilities GetSystemUpdateID", line(out, "actions ContentDirectory"))
      << out;
  // Only one variable is looked for here, while the action lists above are compared whole, so an
  // action added to a description must be added here too.
  EXPECT_NE(std::string::npos, line(out, "variables WANIPConnection").find("PortMappingNumberOfEntries")) << out;
  // Every description introspects, ConnectionManager with its standard
  // actions and variables.
  EXPECT_EQ(0u, countOf(out, "introspect ")) << out;
  EXPECT_EQ("GetCurrentConnectionIDs GetCurrentConnectionInfo GetProtocolInfo", line(out, "actions ConnectionManager"))
      << out;
  EXPECT_EQ(
      "A_ARG_TYPE_AVTransportID A_ARG_TYPE_ConnectionID A_ARG_TYPE_ConnectionManager A_ARG_TYPE_ConnectionStatus "
      "A_ARG_TYPE_Direction A_ARG_TYPE_ProtocolInfo A_ARG_TYPE_RcsID CurrentConnectionIDs SinkProtocolInfo "
      "SourceProtocolInfo",
      line(out, "variables ConnectionManager"))
      << out;
  // The types it serves, nothing it takes; the one connection, 0.
  std::string protocols = line(out, "GetProtocolInfo");
  EXPECT_EQ(0u, protocols.find("http-get:*:")) << out;
  EXPECT_NE(std::string::npos, protocols.find("http-get:*:video/mp4:*,")) << out;
  EXPECT_NE(std::string::npos, protocols.find("http-get:*:image/png:*")) << out;
  // The line is "Source | Sink". With nothing after the separator, its three characters are the
  // last ones of the line.
  EXPECT_EQ(protocols.size() - 3, protocols.rfind(" | ")) << "an empty Sink: " << out;
  EXPECT_EQ("0", line(out, "GetCurrentConnectionIDs")) << out;
  // The two gaps are the empty ProtocolInfo and PeerConnectionManager between their separators.
  EXPECT_EQ("-1 | -1 |  |  | -1 | Output | OK", line(out, "GetCurrentConnectionInfo")) << out;
  // The script prints this label without a line break, so the result of the call follows on the
  // same line.
  EXPECT_NE(std::string::npos, line(out, "connection 5").find("error")) << out;

  EXPECT_EQ("10.78.0.1", line(out, "GetExternalIPAddress")) << out;
  // Only the start is compared, because the uptime that follows varies.
  EXPECT_EQ(0u, line(out, "GetStatusInfo").find("Connected | ERROR_NONE | ")) << out;
  // Empty means success: the action has no results, and a refusal would have printed "error" here.
  EXPECT_EQ("", line(out, "AddPortMapping")) << out;
  // The script asks for index 1 and gets the mapping it has just added. The description must come
  // back with its markup characters after being escaped on the way in and out.
  EXPECT_EQ("7000 | 10.77.0.2 | gupnp <&>", line(out, "GetGenericPortMappingEntry")) << out;
  EXPECT_EQ("", line(out, "DeletePortMapping")) << out;
  EXPECT_EQ("Ethernet | 10000000 | 10000000 | Up", line(out, "GetCommonLinkProperties")) << out;
  EXPECT_EQ("1", line(out, "GetSystemUpdateID")) << out;

  // The root holds "sub" and "a & b.mp4" (descending order); the links are not published.
  EXPECT_EQ(0u, line(out, "Browse").find("<DIDL-Lite")) << out;
  // The fields are id, title and number of children; the one child is pic.png.
  EXPECT_NE(std::string::npos, out.find("container 1 sub 1")) << out;
  EXPECT_EQ(std::string::npos, out.find("out.mp4")) << out;
  EXPECT_EQ(std::string::npos, out.find("etclink")) << out;
  // The title and the size, 15 characters together: nine for the name, a space and five digits.
  EXPECT_EQ("a & b.mp4 10000", line(out, "size").substr(0, 15)) << out;
  // The line break in the search makes sure that this is the start of a printed line and not text
  // inside the DIDL-Lite that Browse printed.
  size_t at = out.find("\nitem ");
  ASSERT_NE(std::string::npos, at) << out;
  ++at;
  std::string itemLine = out.substr(at, out.find('\n', at) - at);
  // The title has spaces of its own, so the URL is taken from behind the last space and not by
  // counting fields.
  std::string uri = itemLine.substr(itemLine.rfind(' ') + 1);
  ASSERT_EQ(0u, uri.find("http://10.77.0.1:2828/MediaItems/1/")) << itemLine;
  EXPECT_NE(std::string::npos, itemLine.find("object.item.videoItem")) << itemLine;

  // The item streams from a Range start; HEAD gives the headers only.
  std::string ranged = curl({"-i", "-r", "9000-", uri});
  EXPECT_EQ(0u, ranged.find("HTTP/1.1 206")) << ranged;
  // The request gives no end, so the range runs to the last byte, 9999.
  EXPECT_NE(std::string::npos, ranged.find("Content-Range: bytes 9000-9999/10000")) << ranged;
  // The output starts with the headers; what follows their end and its four characters is the
  // body, 10000 - 9000 = 1000 bytes.
  EXPECT_EQ(1000u, ranged.size() - ranged.find("\r\n\r\n") - 4) << ranged;
  std::string head = curl({"-I", uri});
  // Compared as sent, with no space after the colon.
  EXPECT_NE(std::string::npos, head.find("Content-Length:10000")) << head;
  EXPECT_NE(std::string::npos, head.find("Content-Type: video/mp4")) << head;

  // A wrong salt, or an index that is no file, answers 404.
  std::string salt = uri.substr(uri.find("/MediaItems/1/") + 14, 10);
  std::string wrong = uri;
  // The replacement has the same length and differs in any case: should the salt be all a's, b's
  // are used. The rest of the URL stays valid, so only the salt can cause the 404.
  wrong.replace(wrong.find(salt), 10, salt == "aaaaaaaaaa" ? "bbbbbbbbbb" : "aaaaaaaaaa");
  EXPECT_EQ(0u, curl({"-i", wrong}).find("HTTP/1.1 404")) << wrong;
  // The salt is the right one here, so the index alone decides. Some of these numbers may be real
  // items, so the status is not checked, only that neither the linked file nor a file like
  // /etc/passwd comes back.
  for (int index = 0; index < 6; ++index) {
    std::string u = "http://10.77.0.1:2828/MediaItems/1/" + salt + "/" + std::to_string(index);
    std::string got = curl({u});
    EXPECT_EQ(std::string::npos, got.find("secret")) << u;
    EXPECT_EQ(std::string::npos, got.find("root:")) << u;
  }
}

}  // namespace
