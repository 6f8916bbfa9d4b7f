// The files the graph pages link from the site's root (handler 101):
// /graph.css, a small stylesheet that keeps the graphs within the width of
// a phone's screen, and the icons /favicon.png and /favicon.svg. The web
// front end routes the three paths here.
#pragma once

#include "platform/qweb/servlet_handler.h"

namespace graphing {

class AssetServlet : public web::ServletHandler {
 public:
  AssetServlet() : web::ServletHandler(string(), true) {}
  void doGet(const web::Request& req, web::Response& resp) override;
};

}  // namespace graphing
