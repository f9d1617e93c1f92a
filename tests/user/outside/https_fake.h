// A local HTTPS server standing in for an outside API (DingTalk, WeChat Work, the WeChat official account), with a
// certificate authority made when the test runs. It records every request and answers through a handler; in stall
// mode it accepts connections and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/http/context.h"

namespace core::user::testing {

// A key and a certificate signed by a CA (or by itself when `issuer` is null).
struct Credential {
  // Both pointers carry the OpenSSL free function as their deleter, so copies of a Credential
  // share the same key and certificate, and the last copy frees them.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::string CertPem() const {
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer; the string copies the bytes
    // before the BIO is freed on return.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
};

// The order of steps matters: the subject is set before the issuer name, since a self-signed
// certificate reads its own subject for that, and the signature comes last because it covers
// everything set earlier.
inline Credential MakeCredential(const std::string& common_name, const Credential* issuer) {
  Credential out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!out.key) throw std::runtime_error("EVP_EC_gen failed");
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // Shared by all calls in the process, so two certificates from the same CA never carry the same
  // serial number.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Validity starts an hour in the past and ends a day from now, so a small clock difference does
  // not make the certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509V3_CTX v3;
  // The context supplies the public key that the "hash" value of the subject key identifier is
  // computed from, so X509_set_pubkey has to come first.
  X509V3_set_ctx(&v3, issuer_cert, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension refused");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // X509_sign returns the signature's length, and 0 on failure. Without an issuer the certificate
  // is signed with its own key.
  if (X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("X509_sign failed");
  }
  return out;
}

// A CA whose certificate is written to a file for the client's trust bundle, removed with the object.
class TestCA {
 public:
  explicit TestCA(const std::string& name) : ca_(MakeCredential(name, nullptr)) {
    // Process id plus object address keep the files apart when several CAs live in one test or
    // test processes run side by side.
    path_ = std::filesystem::temp_directory_path() / ("core-test-ca-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this)) + ".pem");
    FILE* f = std::fopen(path_.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write the CA file");
    const std::string pem = ca_.CertPem();
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
  }
  ~TestCA() {
    // The error_code overload does not throw when the file cannot be removed, which matters inside
    // a destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string File() const { return path_.string(); }
  Credential Issue(const std::string& cn) const { return MakeCredential(cn, &ca_); }

 private:
  Credential ca_;
  std::filesystem::path path_;
};

struct FakeRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
struct FakeAnswer {
  int status = 200;
  std::string body;
};
using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

// One background thread accepts and serves connections one after the other. The handler runs on
// that thread, so whatever it captures must outlive this object and be guarded if the test changes
// it meanwhile.
class HttpsFake {
 public:
  // The SSL context takes its own references to the certificate and key, so a temporary Credential
  // may be passed. In stall mode the handler is never called and may be null.
  HttpsFake(const Credential& server, FakeHandler handler, bool stall = false)
      : handler_(std::move(handler)), stall_(stall) {
    ssl_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ssl_.get(), server.cert.get());
    SSL_CTX_use_PrivateKey(ssl_.get(), server.key.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back for Address();
    // several fakes can therefore run at once.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before any descriptor is closed, because Run uses fd_ and fills held_
  // without a lock. Joining waits for the current poll, at most 50 ms, or for the connection being
  // served.
  ~HttpsFake() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }

  std::string Address() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, so the caller can walk through it while the server thread goes on recording.
  std::vector<FakeRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout makes the loop look at stop_ about twenty times a second; a blocking
      // accept would leave the destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      if (stall_) {
        held_.push_back(conn);  // accepted, never answered
        continue;
      }
      Serve(conn);
      ::close(conn);
    }
  }

  // A connection that fails before its request is complete returns early and is not recorded, so
  // Requests() and Count() cover whole requests only.
  void Serve(int conn) {
    // Each read gives up after five seconds, so a client that goes silent cannot hold the thread,
    // and with it the destructor.
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ssl_.get()), SSL_free);
    SSL_set_fd(ssl.get(), conn);
    if (SSL_accept(ssl.get()) <= 0) {
      ERR_clear_error();
      return;  // the client refused the certificate
    }
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    // A read may bring part of the body along with the head; what follows the blank line is kept
    // as the start of the body.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    FakeRequest req;
    std::string head = in.substr(0, head_end);
    std::string body = in.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space: in "GET /x?a=1 HTTP/1.1" these are at
    // 3 and 10, which leaves the six characters "/x?a=1".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      for (const auto& [k, v] : http::ParseQuery(target.substr(q + 1))) req.query.emplace(k, v);
    }
    // `at` stands on the CRLF before a header line, so the line starts at at + 2. The last header
    // has no CRLF left in `head`; it runs to the end and finishes the loop.
    for (size_t at = line_end; at != std::string::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header keeps its last value, while a repeated query key keeps the first one
        // inserted, since emplace does not overwrite.
        req.headers[name] = value;
      }
      at = next;
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (body.size() < want) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    req.body = body;
    {
      // Recorded before the answer is sent, so a client that has its answer finds the request in
      // the list. The lock is released before the handler runs, so the handler may call Requests()
      // itself.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    FakeAnswer answer = handler_(req);
    // One request is served per connection, and "Connection: close" tells the client to open a new
    // one for the next.
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      answer.body;
    SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl.get());
  }

  FakeHandler handler_;
  bool stall_;
  std::shared_ptr<SSL_CTX> ssl_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace core::user::testing
