/*
 * Turns a control point's POST into either a variable read or an action call and writes the reply.
 * handleControl works from the outside in: content type, XML tree, envelope, body, then the
 * SOAPACTION header, whose value picks queryVariable or callAction. Both find their element in the
 * body by local name, look it up in the service's tables and end in writeSoapResponse or
 * writeUpnpError, the latter being a fault passed through the former. Requests of the wrong shape
 * get a bare 400, while well-formed ones that name something unknown or unusable get a UPnPError.
 */
#include "services/upnp/soap.h"

#include <stdio.h>

#include "core/iostream.h"
#include "platform/qxml/xml_stream_reader.h"
#include "services/upnp/context.h"
#include "services/upnp/hooks.h"
#include "services/upnp/http_server.h"

namespace upnp {

const char* const SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const SOAP_ENCODING_STYLE = "http://schemas.xmlsoap.org/soap/encoding/";
const char* const UPNP_CONTROL_NS = "urn:schemas-upnp-org:control-1-0";

namespace {

const char* const QUERY_ACTION = "urn:schemas-upnp-org:control-1-0#QueryStateVariable";

// Ten digits and the terminator are the longest a 32-bit value needs, so 16 bytes cannot truncate.
string decimal(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%u", v);
  return string(b);
}

// The first child of `parent` whose local name equals `name` exactly; null
// when none.
const XmlElement* childByLocalName(const XmlElement& parent, const string& name) {
  // Namespace prefixes are dropped before comparing, so m:Play and Play both match "Play". The
  // returned pointer refers into the parent's own child list and holds only while that tree is
  // left unchanged.
  for (const XmlElement& c : parent.children) {
    if (localName(c.name) == name) return &c;
  }
  return nullptr;
}

void badRequest(HttpMessage& resp) { setStatus(resp, 400); }

// Decimal digits only, at most `max`; the empty text reads as 0.
bool readUnsigned(const string& text, uint32_t max, uint32_t* value) {
  // The limit is tested after every digit, so the 64-bit accumulator never passes ten times a
  // 32-bit limit plus nine and cannot wrap. With max 65535 the text "65536" runs 6, 65, 655, 6553,
  // 65536 and fails on the last digit. On failure the caller's value is left as it was.
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    if (v > max) return false;
  }
  *value = uint32_t(v);
  return true;
}

// Answers with the current value of one registered variable. A missing query or varName element is
// a malformed request (400); a name that is not registered, or has no way to read its value, is a
// proper question with a UPnPError 404 as its answer.
void queryVariable(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const XmlElement& body) {
  const string prefix = logPrefix(conn);
  const XmlElement* query = childByLocalName(body, "QueryStateVariable");
  if (!query) {
    cout << prefix << "POST: query variable xml bad" << endl;
    return badRequest(resp);
  }
  const XmlElement* varName = childByLocalName(*query, "varName");
  if (!varName) {
    cout << prefix << "POST: query variable xml var name bad" << endl;
    return badRequest(resp);
  }
  auto it = svc.variables.find(varName->text);
  if (it == svc.variables.end()) {
    cout << prefix << "POST: no such variable registered: " << varName->text << endl;
    return writeUpnpError(resp, UPNP_INVALID_VAR);
  }
  if (!it->second.value) {
    cout << prefix << "POST: variable has no value: " << varName->text << endl;
    return writeUpnpError(resp, UPNP_INVALID_VAR);
  }
  // The getter runs once and its result serves both the log and the answer, so the two cannot
  // differ. Only the copy for the answer is escaped.
  string value = it->second.value();
  XmlElement answer("u:QueryStateVariableResponse");
  addAttribute(answer, "xmlns:u", UPNP_CONTROL_NS);
  addChild(answer, "return", escapeXml(value));
  cout << prefix << "query variable: " << varName->text << "=" << value << endl;
  writeSoapResponse(resp, 200, answer);
}

// Runs one action in one of two ways: without a handler the results are read straight from
// variables, with one the arguments are checked first and the handler supplies the results. The
// answer element is local and filled step by step, so an error halfway leaves no partial results
// in resp.
void callAction(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const XmlElement& body,
                const string& soapAction) {
  const string prefix = logPrefix(conn);
  // The action name is what follows the first '#': "urn:x#Play" has it at index 5, so the name
  // starts at 6. A value without '#' is taken whole as the name.
  int hash = soapAction.find('#');
  string name = hash < 0 ? soapAction : soapAction.substr(unsigned(hash) + 1);
  cout << prefix << "action: " << name << endl;
  // The header and the body have to agree: the element named by SOAPACTION must exist in the body
  // before the action table is consulted.
  const XmlElement* call = childByLocalName(body, name);
  if (!call) {
    cout << "POST: XML has no such action" << endl;
    return badRequest(resp);
  }
  auto found = svc.actions.find(name);
  if (found == svc.actions.end()) {
    cout << "POST: no such action registered" << endl;
    return writeUpnpError(resp, UPNP_INVALID_ACTION);
  }
  const UpnpAction& action = found->second;
  // The name becomes part of an element name, which is not escaped. By this point it equals a key
  // of the service's action table, so only registered names get here.
  XmlElement answer("u:" + name + "Response");
  addAttribute(answer, "xmlns:u", svc.type);

  if (!action.handler) {
    // Output arguments only, each read from its related variable.
    for (unsigned i = 0; i < action.outNames.size(); ++i) {
      // Names and variables are parallel lists matched by index, and the size test keeps a shorter
      // variable list from being read past its end. The conditional yields a temporary string,
      // which the const reference keeps alive until the end of the iteration.
      const string& varName = i < action.outVariables.size() ? action.outVariables[i] : string();
      auto var = svc.variables.find(varName);
      if (var == svc.variables.end()) {
        cout << "bad var" << endl;
        // A variable that cannot be found or read here is a matter of how the action is
        // registered, not of what the caller sent, hence Invalid Action instead of Invalid Args.
        return writeUpnpError(resp, UPNP_INVALID_ACTION);
      }
      if (!var->second.value) {
        cout << "bad val" << endl;
        return writeUpnpError(resp, UPNP_INVALID_ACTION);
      }
      string value = var->second.value();
      cout << "  ret: " << action.outNames[i] << "=" << value << endl;
      addChild(answer, action.outNames[i], escapeXml(value));
    }
    return writeSoapResponse(resp, 200, answer);
  }

  // Inputs are collected completely before the handler is called, so a bad last argument means the
  // handler has not run at all.
  ControlInvocation inv;
  inv.connection = &conn;
  inv.clientAddress = conn.clientAddress;
  for (unsigned i = 0; i < action.inNames.size(); ++i) {
    const string& varName = i < action.inVariables.size() ? action.inVariables[i] : string();
    auto var = svc.variables.find(varName);
    if (var == svc.variables.end()) {
      cout << "POST: bad variable" << endl;
      return writeUpnpError(resp, UPNP_INVALID_ACTION);
    }
    // Arguments are looked up by name but stored in the action's declared order, so the handler
    // can index inValues by position however the caller ordered them. Extra elements in the call
    // are ignored, and of duplicates the first counts.
    const XmlElement* arg = childByLocalName(*call, action.inNames[i]);
    if (!arg) {
      cout << "POST: action xml doesn't have var: " << action.inNames[i] << endl;
      return writeUpnpError(resp, UPNP_INVALID_ARGS);
    }
    cout << "  arg: " << arg->name << "=" << arg->text << endl;
    if (!checkArgument(var->second, arg->text)) {
      cout << "POST: action xml bad variable value" << endl;
      return writeUpnpError(resp, UPNP_INVALID_ARGS);
    }
    inv.inValues.push_back(arg->text);
  }
  // Zero means success. Another value is sent to the caller as the UPnPError code, and whatever
  // the handler put into outValues is dropped.
  unsigned r = action.handler(inv);
  if (r != 0) return writeUpnpError(resp, r);
  // Results are paired with their names by index below, so the counts must match exactly. The
  // handler has already done its work when this is tested.
  if (inv.outValues.size() != action.outNames.size()) {
    cout << "bad ret" << endl;
    return writeUpnpError(resp, UPNP_INVALID_ACTION);
  }
  for (unsigned i = 0; i < action.outNames.size(); ++i) {
    cout << "  ret: " << action.outNames[i] << "=" << inv.outValues[i] << endl;
    addChild(answer, action.outNames[i], escapeXml(inv.outValues[i]));
  }
  writeSoapResponse(resp, 200, answer);
}

void install(UpnpHooks& h) { h.handleControl = &handleControl; }
// Constructing this static object hands install over, so handleControl is reached through the hook
// table and needs no direct call from the dispatcher.
UpnpPart part(&install);

}  // namespace

string localName(const string& name) {
  // The last colon decides: "s:Envelope" gives "Envelope", and a name without a colon comes back
  // whole. A name ending in a colon gives an empty text.
  int colon = name.rfind(':');
  return colon < 0 ? name : name.substr(unsigned(colon) + 1);
}

// The 7xx codes have no constant in UpnpErrorCode; they arrive as plain numbers returned by action
// handlers. An unlisted code is still sent by writeUpnpError, just with an empty description.
const char* upnpErrorDescription(unsigned code) {
  switch (code) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    case 403: return "Out of Sync";
    case 404: return "Invalid Var";
    case 501: return "Action Failed";
    case 706: return "Invalid connection reference";
    case 713: return "SpecifiedArrayIndexInvalid";
    case 714: return "NoSuchEntryInArray";
    case 716: return "WildcardNotPermittedInExtPort";
    case 718: return "ConflictInMappingEntry";
    case 725: return "OnlyPermanentLeasesSupported";
    case 726: return "RemoteHostOnlySupportsWildcard";
    case 729: return "ConflictWithOtherMechanisms";
    default: return "";
  }
}

bool checkArgument(const StateVariable& var, const string& text) {
  switch (var.type) {
    case VAR_UI4:
    case VAR_UI2: {
      uint32_t v = 0;
      if (!readUnsigned(text, var.type == VAR_UI2 ? 0xffffu : 0xffffffffu, &v)) return false;
      // Both bounds are inclusive. An empty text has become 0 by now, so it passes without a range
      // but fails where the minimum is 1.
      return !var.hasRange || (v >= var.minimum && v <= var.maximum);
    }
    case VAR_I4: {
      // An optional sign, then decimal digits within 32 bits.
      bool negative = !text.empty() && text[0] == '-';
      string digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
      uint32_t v = 0;
      // The negative side reaches one further than the positive: "-2147483648" passes,
      // "2147483648" does not. A lone sign leaves no digits and is refused here, because
      // readUnsigned would take the empty text as 0.
      if (digits.empty() || !readUnsigned(digits, negative ? 0x80000000u : 0x7fffffffu, &v)) return false;
      return true;
    }
    case VAR_STRING:
      // An empty list means the variable is unrestricted, not that nothing is allowed.
      if (var.allowedValues.empty()) return true;
      for (const string& a : var.allowedValues) {
        if (a == text) return true;
      }
      return false;
    case VAR_BOOLEAN:
      return text == "1" || text == "0" || text == "true" || text == "false" || text == "yes" || text == "no";
    default:
      return false;
  }
}

bool parseXmlTree(const string& body, XmlElement* doc, string* error) {
  *doc = XmlElement();
  xml::XmlStreamReader reader(body);
  // The elements being filled; each is the last child of the one before,
  // and only the last is ever appended to, so the pointers stay valid.
  vector<XmlElement*> open;
  // The document itself is the bottom of the stack, so top-level elements become its children like
  // those of an ordinary element.
  open.push_back(doc);
  for (;;) {
    switch (reader.next()) {
      case xml::XmlStreamReader::START_ELEMENT: {
        XmlElement& e = addChild(*open.back(), reader.name());
        for (const xml::XmlAttribute& a : reader.attributes()) addAttribute(e, a.name, a.value);
        string text;
        // An element whose content could be read as plain text is finished here and not pushed, so
        // the next element lands under the same parent. Otherwise it has child elements and
        // becomes the new parent, unless the reader failed; then the loop goes on to the next
        // event with the stack unchanged.
        if (reader.readContent(&text)) {
          e.text = std::move(text);
        } else if (!reader.hasError()) {
          open.push_back(&e);
        }
        break;
      }
      case xml::XmlStreamReader::END_ELEMENT:
        // The document stays at the bottom even on a surplus end event, which keeps open.back()
        // valid.
        if (open.size() > 1) open.pop_back();
        break;
      case xml::XmlStreamReader::END_DOCUMENT:
        return true;
      case xml::XmlStreamReader::ERROR:
        *error = reader.errorText();
        return false;
    }
  }
}

void writeSoapResponse(HttpMessage& resp, unsigned status, const XmlElement& body) {
  XmlElement envelope("s:Envelope");
  addAttribute(envelope, "xmlns:s", SOAP_ENVELOPE_NS);
  addAttribute(envelope, "s:encodingStyle", SOAP_ENCODING_STYLE);
  XmlElement& b = addChild(envelope, "s:Body");
  appendElement(b, body);
  // The text is serialized before the headers are written because CONTENT-LENGTH is its size in
  // bytes. It is moved into the response last, after that size has been taken.
  string text = serializeXml(envelope);
  setStatus(resp, status);
  addHeader(resp, "CONTENT-LENGTH", decimal(text.size()));
  addHeader(resp, "CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
  addDateHeader(resp);
  addHeader(resp, "EXT", string());
  UpnpContext* ctx = context();
  // Without a context the server text is built on the spot, so the header is present either way.
  addHeader(resp, "SERVER", ctx ? ctx->serverString : makeServerString());
  resp.body = std::move(text);
}

// Built from the inside out: UPnPError goes into detail, detail into s:Fault, and each is complete
// before it is added to the next. The faultcode and faultstring are the same for every error; only
// the UPnPError tells them apart.
void writeUpnpError(HttpMessage& resp, unsigned code) {
  XmlElement error("UPnPError");
  addAttribute(error, "xmlns", UPNP_CONTROL_NS);
  addChild(error, "errorCode", decimal(code));
  addChild(error, "errorDescription", upnpErrorDescription(code));
  XmlElement detail("detail");
  appendElement(detail, error);
  XmlElement fault("s:Fault");
  addChild(fault, "faultcode", "s:Client");
  addChild(fault, "faultstring", "UPnPError");
  appendElement(fault, detail);
  writeSoapResponse(resp, 500, fault);
}

void handleControl(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req) {
  const string prefix = logPrefix(conn);
  string contentType = req.headerValue("CONTENT-TYPE");
  // A substring match, since the header normally carries a charset parameter after the media type.
  if (contentType.find("text/xml") < 0) {
    cout << prefix << "POST method with bad CONTENT-TYPE: " << contentType << endl;
    return badRequest(resp);
  }
  XmlElement doc;
  string error;
  if (!parseXmlTree(req.body, &doc, &error)) {
    cout << "[ERR] parsing xml: " << error << endl;
    cout << prefix << "POST: with bad xml" << endl;
    return badRequest(resp);
  }
  if (doc.children.empty()) {
    cout << prefix << "POST: with bad xml" << endl;
    return badRequest(resp);
  }
  const XmlElement& envelope = doc.children[0];
  if (localName(envelope.name) != "Envelope") {
    cout << prefix << "POST: XML bad node name: " << envelope.name << endl;
    return badRequest(resp);
  }
  // SOAP 1.1 makes encodingStyle optional and several control points leave
  // it out; one that names another encoding is refused.
  for (const XmlAttribute& a : envelope.attributes) {
    // The attribute is matched whatever its prefix, and only the first one found is judged.
    if (localName(a.name) != "encodingStyle") continue;
    if (a.value != SOAP_ENCODING_STYLE) {
      cout << prefix << "POST: XML bad encoding style" << endl;
      return badRequest(resp);
    }
    break;
  }
  const XmlElement* body = childByLocalName(envelope, "Body");
  if (!body) {
    cout << prefix << "POST: XML no body" << endl;
    return badRequest(resp);
  }
  string soapAction = req.headerValue("SOAPACTION");
  if (soapAction.empty()) {
    cout << prefix << "POST: with no SOAPACTION" << endl;
    return badRequest(resp);
  }
  // A quoted value loses its first and last character (one quote alone
  // leaves nothing).
  if (soapAction[0] == '"') soapAction = soapAction.size() < 2 ? string() : soapAction.substr(1, soapAction.size() - 2);
  if (soapAction == QUERY_ACTION) return queryVariable(resp, svc, conn, *body);
  callAction(resp, svc, conn, *body, soapAction);
}

}  // namespace upnp
