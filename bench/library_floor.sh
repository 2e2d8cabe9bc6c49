#!/usr/bin/env bash
# The resident memory a program pays for the shared libraries the sensor
# links, before it does anything of its own: a small program links libcurl,
# OpenSSL, sd-bus, fmt, simdjson and the C++ runtime, initialises curl, makes
# a TLS server and a TLS client context (as the sensor does at start), connects
# to the system bus when there is one, and prints its memory by mapping.
# Compare with bench/sensor_loopback_figures.sh: what the sensor holds above
# this floor is its own code and data.
#
#   bench/library_floor.sh
set -euo pipefail
work=$(mktemp -d /tmp/vyn_floor.XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/floor.cpp" <<'CPP'
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <simdjson.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) bus = nullptr;
  simdjson::ondemand::parser parser;
  std::cout << fmt::format("{}", 1) << std::endl;

  // Resident kB per mapping, from smaps.
  std::ifstream smaps("/proc/self/smaps");
  std::map<std::string, long> rss;
  std::string line, name;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first == "Rss:") {
      long kb = 0;
      in >> kb;
      rss[name] += kb;
      total += kb;
    } else if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      std::string perms, off, dev, inode, path;
      in >> perms >> off >> dev >> inode >> path;
      name = path.empty() ? "[anonymous]" : path;
    }
  }
  std::multimap<long, std::string, std::greater<>> bySize;
  for (auto& [n, kb] : rss) bySize.emplace(kb, n);
  int shown = 0;
  for (auto& [kb, n] : bySize) {
    if (shown++ == 12) break;
    std::printf("%8.1f MB  %s\n", kb / 1024.0, n.c_str());
  }
  std::printf("%8.1f MB  resident in all\n", total / 1024.0);
  if (bus) sd_bus_unref(bus);
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}
CPP
g++ -std=c++20 -O2 "$work/floor.cpp" -o "$work/floor" \
  -lcurl -lssl -lcrypto -lsystemd -lfmt -lsimdjson
"$work/floor" | tail -n +2
