// web::Headers: the servlet layer's header list, the same type as the HTTP
// client's (one implementation: names without case, repeats kept, CR/LF
// refused).
#pragma once

#include "platform/qhttp/headers.h"

namespace web {

typedef http::HttpHeaders Headers;

}  // namespace web
