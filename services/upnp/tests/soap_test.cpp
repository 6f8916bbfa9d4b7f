// SOAP control through handleControl: the request checks, the argument
// checks against the related variables, QueryStateVariable, the handler's
// codes and results, and the escaping of every text in the answer. The
// answers are read back with the same XML reader a control point would
// need: each must be well-formed.
#include <gtest/gtest.h>

#include <string>

#include "services/upnp/http_server.h"
#include "services/upnp/soap.h"

namespace {

using upnp::HttpMessage;
using upnp::StateVariable;
using upnp::XmlElement;

const char* const kType = "urn:schemas-upnp-org:service:Test:1";

struct Answer {
  unsigned status = 0;
  std::string body;
  XmlElement doc;    // the parsed body
  bool wellFormed = false;
  std::string header(const char* name) const { return headers.count(name) ? headers.at(name) : "(none)"; }
  std::map<std::string, std::string> headers;
};

// The service: variables of every type, an echo action over them, an
// action whose handler returns a code, one with too few results and one
// without a handler (results read from the variables).
struct SoapFixture : ::testing::Test {
  upnp::UpnpService svc{kType};
  upnp::HttpConnection conn;
  unsigned handlerCode = 0;
  std::string outText = "plain";
  unsigned calls = 0;

  void SetUp() override {
    conn.clientAddress = 0x0a000005;
    upnp::addStateVariable(svc, "U4", StateVariable(upnp::VAR_UI4, false));
    upnp::addStateVariable(svc, "U2", StateVariable(upnp::VAR_UI2, false));
    StateVariable ranged(upnp::VAR_UI4, false);
    ranged.hasRange = true;
    ranged.minimum = 1;
    ranged.maximum = 10;
    upnp::addStateVariable(svc, "Ranged", ranged);
    upnp::addStateVariable(svc, "Flag", StateVariable(upnp::VAR_BOOLEAN, false));
    upnp::addStateVariable(svc, "Proto", StateVariable(false, vector<string>{"TCP", "UDP"}));
    StateVariable text(upnp::VAR_STRING, true);
    upnp::setConstantValue(text, "a<b>&c");
    upnp::addStateVariable(svc, "Text", text);
    upnp::addStateVariable(svc, "NoValue", StateVariable(upnp::VAR_STRING, false));
    upnp::addAction(svc, "Echo", {"U4", "U2", "Ranged", "Flag", "Proto"}, {"A", "B", "C", "D", "E"}, {"Text"},
                    {"Out"}, [this](upnp::ControlInvocation& inv) -> unsigned {
                      ++calls;
                      if (handlerCode) return handlerCode;
                      std::string all = outText;
                      for (const string& s : inv.inValues) all += std::string("|") + s.c_str();
                      inv.outValues.push_back(string(all.c_str()));
                      return 0;
                    });
    upnp::addAction(svc, "Short", {}, {}, {"Text", "Text"}, {"X", "Y"}, [](upnp::ControlInvocation& inv) -> unsigned {
      inv.outValues.push_back("only one");
      return 0;
    });
    upnp::addAction(svc, "Getters", {}, {}, {"Text"}, {"NewText"}, upnp::ActionHandler());
    upnp::addAction(svc, "GettersBad", {}, {}, {"NoValue"}, {"NewX"}, upnp::ActionHandler());
    upnp::addAction(svc, "BadRegistration", {"Missing"}, {"A"}, {}, {}, [](upnp::ControlInvocation&) -> unsigned {
      return 0;
    });
  }

  Answer post(const std::string& body, const char* soapAction, const char* contentType = "text/xml; charset=\"utf-8\"") {
    HttpMessage req;
    req.startLine = "POST /upnp/control/x/test HTTP/1.1";
    if (contentType) upnp::addHeader(req, "CONTENT-TYPE", contentType);
    if (soapAction) upnp::addHeader(req, "SOAPACTION", soapAction);
    req.body = string(body.data(), unsigned(body.size()));
    HttpMessage resp;
    upnp::handleControl(resp, svc, conn, req);
    Answer a;
    a.status = unsigned(atoi(resp.startLine.c_str() + 9));
    a.body.assign(resp.body.data(), resp.body.size());
    for (unsigned i = 0; i < resp.headerNames.size(); ++i)
      a.headers[resp.headerNames[i].c_str()] = resp.headerValues[i].c_str();
    string err;
    a.wellFormed = !resp.body.empty() && upnp::parseXmlTree(resp.body, &a.doc, &err);
    return a;
  }
};

std::string envelope(const std::string& inner, const char* encodingAttr =
                                                     " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"") {
  return std::string("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"") +
         encodingAttr + "><s:Body>" + inner + "</s:Body></s:Envelope>\r\n";
}

std::string echo(const char* a, const char* b = "2", const char* c = "3", const char* d = "1", const char* e = "TCP") {
  return std::string("<u:Echo xmlns:u=\"") + kType + "\"><A>" + a + "</A><B>" + b + "</B><C>" + c + "</C><D>" + d +
         "</D><E>" + e + "</E></u:Echo>";
}

const XmlElement* child(const XmlElement& e, const char* name) {
  for (const XmlElement& c : e.children)
    if (upnp::localName(c.name) == name) return &c;
  return nullptr;
}

// Envelope -> Body -> the one element in it.
const XmlElement* bodyElement(const Answer& a) {
  if (a.doc.children.empty()) return nullptr;
  const XmlElement* body = child(a.doc.children[0], "Body");
  return body && !body->children.empty() ? &body->children[0] : nullptr;
}

// errorCode and errorDescription of a fault ("" when the answer is no fault).
std::string faultOf(const Answer& a) {
  const XmlElement* f = bodyElement(a);
  if (!f || upnp::localName(f->name) != "Fault") return "";
  const XmlElement* d = child(*f, "detail");
  const XmlElement* e = d ? child(*d, "UPnPError") : nullptr;
  if (!e) return "?";
  const XmlElement* code = child(*e, "errorCode");
  const XmlElement* text = child(*e, "errorDescription");
  return std::string(code ? code->text.c_str() : "") + " " + (text ? text->text.c_str() : "");
}

const char* const kEcho = "\"urn:schemas-upnp-org:service:Test:1#Echo\"";

TEST_F(SoapFixture, RequestChecksAnswerBare400OrPassToTheAction) {
  struct Case {
    const char* what;
    std::string body;
    const char* action;
    const char* contentType;
    unsigned status;
  } cases[] = {
      {"good request", envelope(echo("1")), kEcho, "text/xml; charset=\"utf-8\"", 200},
      {"text/xml after another type", envelope(echo("1")), kEcho, "application/soap+xml, text/xml", 200},
      {"content type in capitals", envelope(echo("1")), kEcho, "TEXT/XML", 400},
      {"no content type", envelope(echo("1")), kEcho, nullptr, 400},
      {"no encodingStyle", envelope(echo("1"), ""), kEcho, "text/xml", 200},
      {"another encodingStyle", envelope(echo("1"), " s:encodingStyle=\"urn:other\""), kEcho, "text/xml", 400},
      {"other envelope prefix",
       "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><soapenv:Body>" +
           echo("1") + "</soapenv:Body></soapenv:Envelope>",
       kEcho, "text/xml", 200},
      {"root is not an envelope", "<s:Body>" + echo("1") + "</s:Body>", kEcho, "text/xml", 400},
      {"no Body", "<s:Envelope xmlns:s=\"x\"><s:Header/></s:Envelope>", kEcho, "text/xml", 400},
      {"empty body", "", kEcho, "text/xml", 400},
      {"malformed XML", envelope(echo("1")).substr(0, 60), kEcho, "text/xml", 400},
      {"DOCTYPE with entities",
       "<!DOCTYPE s [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;'>]>" + envelope(echo("&b;")), kEcho,
       "text/xml", 400},
      {"undefined entity", envelope(echo("&a;")), kEcho, "text/xml", 400},
      {"no SOAPACTION", envelope(echo("1")), nullptr, "text/xml", 400},
      {"SOAPACTION of one quote", envelope(echo("1")), "\"", "text/xml", 400},
      {"SOAPACTION without #", envelope(echo("1")), "Echo", "text/xml", 200},
      {"SOAPACTION names an action the body lacks", envelope(echo("1")), "\"urn:x#Short\"", "text/xml", 400},
      {"action not registered", envelope("<u:Nope xmlns:u=\"x\"/>"), "\"urn:x#Nope\"", "text/xml", 500},
  };
  for (const Case& c : cases) {
    unsigned before = calls;
    Answer a = post(c.body, c.action, c.contentType);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(a.body, "") << c.what;
      EXPECT_TRUE(a.headers.empty()) << c.what;
      EXPECT_EQ(calls, before) << c.what;
    }
  }
  EXPECT_EQ(faultOf(post(envelope("<u:Nope xmlns:u=\"x\"/>"), "\"urn:x#Nope\"")), "401 Invalid Action");
}

TEST_F(SoapFixture, ArgumentsAreCheckedAgainstTheirVariables) {
  struct Case {
    const char *a, *b, *c, *d, *e;
    bool ok;
  } cases[] = {
      {"1", "2", "3", "1", "TCP", true},
      {"4294967295", "65535", "10", "yes", "UDP", true},
      {"", "", "1", "no", "TCP", true},                // empty ui4/ui2 read as 0
      {"0004294967295", "00065535", "01", "true", "TCP", true},
      {"-1", "2", "3", "1", "TCP", false},             // a sign
      {"+1", "2", "3", "1", "TCP", false},
      {" 1", "2", "3", "1", "TCP", false},             // blanks
      {"1 ", "2", "3", "1", "TCP", false},
      {"4294967296", "2", "3", "1", "TCP", false},     // over 32 bits
      {"18446744073709551617", "2", "3", "1", "TCP", false},
      {"12a", "2", "3", "1", "TCP", false},
      {"0x10", "2", "3", "1", "TCP", false},
      {"1", "65536", "3", "1", "TCP", false},          // over 16 bits
      {"1", "-1", "3", "1", "TCP", false},
      {"1", "2", "0", "1", "TCP", false},              // below the range
      {"1", "2", "11", "1", "TCP", false},             // above it
      {"1", "2", "3", "TRUE", "TCP", false},           // booleans are exact
      {"1", "2", "3", "2", "TCP", false},
      {"1", "2", "3", "", "TCP", false},
      {"1", "2", "3", "1", "tcp", false},              // allowed values are exact
      {"1", "2", "3", "1", "", false},
  };
  for (const Case& c : cases) {
    unsigned before = calls;
    Answer a = post(envelope(echo(c.a, c.b, c.c, c.d, c.e)), kEcho);
    std::string what = std::string(c.a) + "," + c.b + "," + c.c + "," + c.d + "," + c.e;
    if (c.ok) {
      EXPECT_EQ(a.status, 200u) << what;
      EXPECT_EQ(calls, before + 1) << what;
    } else {
      EXPECT_EQ(a.status, 500u) << what;
      EXPECT_EQ(faultOf(a), "402 Invalid Args") << what;
      EXPECT_EQ(calls, before) << what << ": the handler must not run";
    }
  }
  // a missing argument, and a related variable that does not exist
  EXPECT_EQ(faultOf(post(envelope(std::string("<u:Echo xmlns:u=\"x\"><A>1</A></u:Echo>")), kEcho)), "402 Invalid Args");
  EXPECT_EQ(faultOf(post(envelope("<u:BadRegistration><A>1</A></u:BadRegistration>"), "\"x#BadRegistration\"")),
            "401 Invalid Action");
}

TEST_F(SoapFixture, ResultsFaultsAndTheAnswerLayout) {
  // the handler's own code passes through with its description (or none)
  struct Code {
    unsigned code;
    const char* fault;
  } codes[] = {{714, "714 NoSuchEntryInArray"}, {606, "606 "}, {501, "501 Action Failed"}, {718, "718 ConflictInMappingEntry"}};
  for (const Code& c : codes) {
    handlerCode = c.code;
    Answer a = post(envelope(echo("1")), kEcho);
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(faultOf(a), c.fault);
    const XmlElement* f = bodyElement(a);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(child(*f, "faultcode")->text.c_str()), "s:Client");
    EXPECT_EQ(std::string(child(*f, "faultstring")->text.c_str()), "UPnPError");
  }
  handlerCode = 0;
  // fewer results than output arguments
  EXPECT_EQ(faultOf(post(envelope("<u:Short/>"), "\"x#Short\"")), "401 Invalid Action");
  // a result answers with the answering service's type, whatever SOAPACTION named
  Answer a = post(envelope(echo("7")), "\"urn:schemas-upnp-org:service:Other:9#Echo\"");
  ASSERT_TRUE(a.wellFormed) << a.body;
  const XmlElement* r = bodyElement(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->name.c_str()), "u:EchoResponse");
  ASSERT_EQ(r->attributes.size(), 1u);
  EXPECT_EQ(std::string(r->attributes[0].value.c_str()), kType);
  EXPECT_EQ(std::string(child(*r, "Out")->text.c_str()), "plain|7|2|3|1|TCP");
  EXPECT_EQ(a.header("CONTENT-LENGTH"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(a.header("EXT"), "");
  EXPECT_NE(a.header("DATE"), "(none)");
  EXPECT_NE(a.header("SERVER"), "(none)");
  // an action without a handler answers from its variables' getters
  a = post(envelope("<u:Getters/>"), "\"x#Getters\"");
  ASSERT_TRUE(a.wellFormed);
  EXPECT_EQ(std::string(child(*bodyElement(a), "NewText")->text.c_str()), "a<b>&c");
  EXPECT_EQ(faultOf(post(envelope("<u:GettersBad/>"), "\"x#GettersBad\"")), "401 Invalid Action");
}

TEST_F(SoapFixture, TextsThatLookLikeMarkupComeBackAsText) {
  // what a control point stored (a description, a file name) must not
  // change the answer's structure for the next one
  const char* hostile[] = {"</Out><Injected>1</Injected><Out>", "]]><x/>", "a & b", "<!--", "\r\n<x>",
                           "&lt;already escaped&gt;"};
  for (const char* h : hostile) {
    outText = h;
    Answer a = post(envelope(echo("1")), kEcho);
    ASSERT_TRUE(a.wellFormed) << h << "\n" << a.body;
    const XmlElement* r = bodyElement(a);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->children.size(), 1u) << h;
    std::string got = child(*r, "Out")->text.c_str();
    std::string want = std::string(h) + "|1|2|3|1|TCP";
    // escapeXml turns a CR LF pair into one blank
    if (want.find("\r\n") != std::string::npos) want.replace(want.find("\r\n"), 2, " ");
    EXPECT_EQ(got, want);
  }
  // QueryStateVariable: values escaped, unknown or valueless variables 404
  Answer q = post(envelope("<u:QueryStateVariable xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"
                           "<u:varName>Text</u:varName></u:QueryStateVariable>"),
                  "\"urn:schemas-upnp-org:control-1-0#QueryStateVariable\"");
  ASSERT_TRUE(q.wellFormed) << q.body;
  EXPECT_EQ(std::string(bodyElement(q)->name.c_str()), "u:QueryStateVariableResponse");
  EXPECT_EQ(std::string(child(*bodyElement(q), "return")->text.c_str()), "a<b>&c");
  struct Query {
    const char* body;
    unsigned status;
    const char* fault;
  } queries[] = {
      {"<u:QueryStateVariable><u:varName>Nope</u:varName></u:QueryStateVariable>", 500, "404 Invalid Var"},
      {"<u:QueryStateVariable><u:varName>NoValue</u:varName></u:QueryStateVariable>", 500, "404 Invalid Var"},
      {"<u:QueryStateVariable><u:name>Text</u:name></u:QueryStateVariable>", 400, ""},
      {"<u:Other/>", 400, ""},
  };
  for (const Query& c : queries) {
    Answer a = post(envelope(c.body), "urn:schemas-upnp-org:control-1-0#QueryStateVariable");
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(faultOf(a), c.fault) << c.body;
  }
}

// Signed 32-bit arguments (the ConnectionManager's connection ids): an
// optional sign and decimal digits within the range.
TEST(SoapArguments, I4) {
  const StateVariable i4(upnp::VAR_I4, false);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0", true},           {"-1", true},          {"+7", true},         {"2147483647", true},
      {"-2147483648", true}, {"007", true},         {"2147483648", false}, {"-2147483649", false},
      {"", false},           {"-", false},          {"+", false},         {"1.0", false},
      {" 1", false},         {"--1", false},        {"0x1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(upnp::checkArgument(i4, c.text), c.ok) << c.text;
}

}  // namespace
