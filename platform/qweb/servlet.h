// web::Servlet: answers HTTP requests below its mount path.
//
// service() calls the operation of the request's method; every operation
// answers 501 unless the servlet overrides it (HEAD runs GET and drops the
// body). A servlet mounted as a directory serves every path below its
// mount path; otherwise only the mount path itself.
#pragma once

#include "core/string.h"
#include "platform/qweb/request.h"
#include "platform/qweb/response.h"

namespace web {

class Servlet {
 public:
  explicit Servlet(const string& mountPath = string(), bool directory = true)
      : mount_(mountPath), directory_(directory) {}
  virtual ~Servlet() {}

  const string& mountPath() const { return mount_; }
  bool isDirectory() const { return directory_; }

  // Sets the request's path below the mount path and runs the method's
  // operation; a path outside the mount answers 404.
  void service(Request& req, Response& resp);

  virtual void doGet(const Request& req, Response& resp);
  virtual void doPost(const Request& req, Response& resp);
  virtual void doHead(const Request& req, Response& resp);
  virtual void doPut(const Request& req, Response& resp);
  virtual void doDelete(const Request& req, Response& resp);
  virtual void doOptions(const Request& req, Response& resp);

 private:
  string mount_;
  bool directory_;
};

}  // namespace web
