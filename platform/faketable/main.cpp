// faketable --fixture FILE [--log FILE]: a fake table service for tests.
// The service number comes from ZL_SERVICE, or from the fixture's "service"
// when ZL_SERVICE is unset; the tables, objects and rules from the fixture
// (platform/README.md, "Fixtures"); --log writes the write log there.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/faketable/fixture.h"
#include "platform/faketable/service.h"
#include "platform/faketable/write_log.h"

namespace {

int usage() {
  fprintf(stderr, "usage: faketable --fixture FILE [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fixturePath = nullptr;
  const char* logPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--fixture") && i + 1 < argc)
      fixturePath = argv[++i];
    else if (!strcmp(argv[i], "--log") && i + 1 < argc)
      logPath = argv[++i];
    else
      return usage();
  }
  if (!fixturePath) return usage();

  faketable::Fixture fixture;
  string error;
  if (!faketable::readFixtureFile(fixturePath, &fixture, &error)) {
    fprintf(stderr, "faketable: %s\n", error.c_str());
    return 2;
  }
  const char* env = getenv("ZL_SERVICE");
  if (fixture.service) {
    if (!env || !*env) {
      char b[16];
      snprintf(b, sizeof b, "%u", fixture.service);
      setenv("ZL_SERVICE", b, 1);
    } else if (strtoul(env, nullptr, 0) != fixture.service) {
      fprintf(stderr, "faketable: ZL_SERVICE=%s but the fixture is for service %u\n", env, fixture.service);
      return 2;
    }
  } else if (!env || !*env) {
    fprintf(stderr, "faketable: no service number (ZL_SERVICE or the fixture's \"service\")\n");
    return 2;
  }

  faketable::WriteLog log;
  if (logPath && !log.open(logPath, &error)) {
    fprintf(stderr, "faketable: %s\n", error.c_str());
    return 2;
  }
  faketable::FakeService service(fixture, &log);
  return service.run();
}
