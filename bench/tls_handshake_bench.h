// Shared by the two files of bench_tls_handshake: the CPUs of the server and
// the clients, the libssl client, one timed run and the suites.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>

namespace hsbench {

struct Case {
  const char* label;
  const char* name;  // <name>.crt and <name>.key (PEM), <name>.der and <name>.keyder (DER)
  const char* ciphers;
};

// One run: handshakes per second, and the server's CPU time (user and
// system) per handshake in microseconds; zeros on any failure.
struct Run {
  double rate = 0;
  double cpu = 0;
};

extern cpu_set_t gServerCpus, gClientCpus;

double now();
std::string run(const std::string& cmd);
void pin(const cpu_set_t& set);
int listenLoopback(int* port);
// `clients` client processes sharing `total` handshakes with the server on
// port, started now; their pids go into pids (true when all started).
void startClients(int port, const char* ciphers, int clients, int total, pid_t* pids);
// True when every client process ended with all its handshakes done.
bool reapClients(const pid_t* pids, int clients);

// The kestrad program as the server (kestrad_handshake.cpp): started for a
// suite, then measured run after run, then stopped.
bool startKestrad(const std::string& dir, const Case& c);
Run kestradRun(const Case& c, int clients, int total);
void stopKestrad();

}  // namespace hsbench
