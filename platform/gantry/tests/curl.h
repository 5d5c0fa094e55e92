#pragma once

// curl as an HTTP/2 client of the engine's tests.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/gantry/tests/test_backend.h"

namespace zv::platform::gantry::testing {

// One curl run over HTTP/2 with prior knowledge.
struct CurlResult {
  int status = 0;
  std::string version;  // "2" when HTTP/2 was spoken
  std::string headers;  // response header blocks (and trailers), lower-cased
  std::string body;
  bool cut = false;    // curl failed (e.g. the stream was reset)
  std::string error;   // what it said then
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `args` go to curl as they stand; `stdin_file` is piped in (for "-T -").
// With `tls`, HTTP/2 is chosen by ALPN (and the test certificate trusted).
inline CurlResult Curl(uint16_t port, const std::string& path, const std::string& args,
                       const std::string& stdin_file = "", bool tls = false) {
  Scratch scratch;
  const std::string hdr = scratch.Path("headers"), body = scratch.Path("body"), err = scratch.Path("err");
  std::string cmd = (stdin_file.empty() ? std::string() : "cat '" + stdin_file + "' | ") + "curl -sS --max-time 20 " +
                    (tls ? "--http2 -k" : "--http2-prior-knowledge") + " -D '" + hdr + "' -o '" + body +
                    "' -w '%{http_code} %{http_version}' " + args + " '" + (tls ? "https" : "http") +
                    "://127.0.0.1:" + std::to_string(port) + path + "' 2>'" + err + "'";
  CurlResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char line[256];
  std::string out;
  while (std::fgets(line, sizeof line, f)) out += line;
  r.cut = ::pclose(f) != 0;
  r.error = ReadFile(err);
  std::istringstream in(out);
  in >> r.status >> r.version;
  r.headers = ReadFile(hdr);
  r.body = ReadFile(body);
  // With -I curl writes the header block where the body would go: what
  // follows it is what the server sent as a body.
  if (args.find("-I") != std::string::npos && r.body.starts_with(r.headers)) r.body.erase(0, r.headers.size());
  for (char& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace zv::platform::gantry::testing
