// Test certificates made at run time, and an in-process HTTPS server on
// loopback that plays the control API.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/text_file.h"

namespace tessaro::testing {

// A private scratch directory removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed CA certificate valid for 127.0.0.1, localhost and `names`,
// written as PEM to <dir>/<stem>-cert.pem and <dir>/<stem>-key.pem.
struct TestCertificate {
  std::string certPath;
  std::string keyPath;
  std::string certPem;
  std::string keyPem;
};
TestCertificate makeTestCertificate(const std::string& dir, const std::string& stem = "server",
                                    const std::vector<std::string>& names = {});


// httplib's SSL server on 127.0.0.1 at an ephemeral port, run on its own
// thread; stopped and joined by the destructor.
class TestHTTPSServer {
 public:
  explicit TestHTTPSServer(const TestCertificate& cert);
  ~TestHTTPSServer();
  httplib::SSLServer& server() { return *server_; }
  void start();
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tessaro::testing
