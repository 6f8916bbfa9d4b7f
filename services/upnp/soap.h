// SOAP control: the POST of a control point to a service's control URL,
// either the standard QueryStateVariable query or one of the service's
// actions, answered with a SOAP response (200) or a SOAP fault carrying a
// UPnPError (500). Malformed requests get a bare 400.
//
// Every text that goes into the answer (variable values, action results)
// passes escapeXml; the error descriptions are fixed texts.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "services/upnp/device.h"
#include "services/upnp/http_message.h"
#include "services/upnp/xml.h"

namespace upnp {

struct HttpConnection;

extern const char* const SOAP_ENVELOPE_NS;    // http://schemas.xmlsoap.org/soap/envelope/
extern const char* const SOAP_ENCODING_STYLE;  // http://schemas.xmlsoap.org/soap/encoding/
extern const char* const UPNP_CONTROL_NS;      // urn:schemas-upnp-org:control-1-0

// The UPnPError codes with their own description texts.
enum UpnpErrorCode : unsigned {
  UPNP_INVALID_ACTION = 401,
  UPNP_INVALID_ARGS = 402,
  UPNP_OUT_OF_SYNC = 403,
  UPNP_INVALID_VAR = 404,
  UPNP_ACTION_FAILED = 501,
};

// What an action handler gets: the connection and address of the control
// point, the input texts in the action's argument order (already checked
// against their variables' types) and an empty list for the results, to
// which the handler appends one text per output argument, unescaped.
struct ControlInvocation {
  HttpConnection* connection = nullptr;
  uint32_t clientAddress = 0;  // host order
  vector<string> inValues;
  vector<string> outValues;
};

// The POST hand-off of the HTTP dispatcher: fills `resp` in every case.
void handleControl(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req);

// The envelope around a copy of `body` with the standard headers.
void writeSoapResponse(HttpMessage& resp, unsigned status, const XmlElement& body);
// A SOAP fault with the UPnPError `code`, status 500.
void writeUpnpError(HttpMessage& resp, unsigned code);
// The fixed description of a UPnPError code; empty for codes without one.
const char* upnpErrorDescription(unsigned code);

// Whether an argument text fits its related variable: ui4/ui2 decimal
// digits only (empty reads as 0) within 32/16 bits and the variable's range;
// a string one of the allowed values when there are any; a boolean exactly
// one of 1, 0, true, false, yes, no.
bool checkArgument(const StateVariable& var, const string& text);

// The text after the last ':' of an element or attribute name.
string localName(const string& name);

// The request body as an element tree (the document's top-level elements
// are the children of *doc). False with the reader's error text in *error
// when the body is not well-formed XML.
bool parseXmlTree(const string& body, XmlElement* doc, string* error);

}  // namespace upnp
