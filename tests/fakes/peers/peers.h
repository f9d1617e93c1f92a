// Fake instances of the platform's services, one class per family, built on FakePeer. Each answers every
// enveloped method of its service with a success (result "{}") until a test sets another reply, records every
// call, and registers in etcd like a real instance. The core's fake also issues access tokens ("tok-<n>") for the
// key type "project", takes uploaded backup archives and serves downloads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_peer.h"

namespace core::fakes {

class EnvelopePeer : public FakePeer {
 public:
  EnvelopePeer(std::string service, std::vector<std::string> methods, std::map<std::string, std::string> metadata);

  // Starts the servers and registers the instance.
  Status StartAndRegister(std::shared_ptr<etcd::Client> etcd);
  // The last call of a method; an empty record when none came.
  ReceivedCall Last(const std::string& full_method) const;
  // The method fails with this gRPC status from now on.
  void FailWith(const std::string& full_method, grpc::Status st);
  // Every listed method answers `reply` from now on.
  void AnswerAll(const google::protobuf::Message& reply);
  const std::vector<std::string>& Methods() const { return methods_; }

 private:
  std::vector<std::string> methods_;
};

// "core": every unary method of the core's services, the token method, and the two backup streams.
class CorePeer : public EnvelopePeer {
 public:
  explicit CorePeer(std::map<std::string, std::string> metadata);
  static std::vector<std::string> UnaryMethods();

  int TokensIssued() const { return tokens_->load(); }
  // The upload ends with this status (OK by default, with an empty reply).
  void UploadStatus(grpc::Status st);
  // The archive bytes of the last upload, and the sizes of its chunks.
  std::string Uploaded() const;
  std::vector<size_t> UploadChunks() const;
  // A download answers these chunks, then `st`.
  void DownloadChunks(std::vector<std::string> chunks, grpc::Status st = grpc::Status::OK);

 private:
  struct BackupState;
  std::shared_ptr<std::atomic<int>> tokens_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<BackupState> backup_;
};

// "spm": projects and settings over gRPC, tenant tokens, and the HTTP path "/spm/project".
class SpmPeer : public EnvelopePeer {
 public:
  explicit SpmPeer(std::map<std::string, std::string> metadata);
  // "/spm/project" answers this (200 with "[]" by default).
  void ProjectAnswer(HttpAnswer answer);
};

class FlowEnginePeer : public FakePeer {
 public:
  // Run answers the job "job-1"; Resume and Fail answer the empty message.
  explicit FlowEnginePeer(std::map<std::string, std::string> metadata);
  Status StartAndRegister(std::shared_ptr<etcd::Client> etcd);
  ReceivedCall Last(const std::string& full_method) const;
};

class WarningPeer : public EnvelopePeer {
 public:
  explicit WarningPeer(std::map<std::string, std::string> metadata);
};

class FlowPeer : public EnvelopePeer {
 public:
  explicit FlowPeer(std::map<std::string, std::string> metadata);
};

class ReportPeer : public EnvelopePeer {
 public:
  explicit ReportPeer(std::map<std::string, std::string> metadata);
};

// "driver": the three methods the driver service offers the platform.
class DriverPeer : public EnvelopePeer {
 public:
  explicit DriverPeer(std::map<std::string, std::string> metadata);
};

// "data-service": groups and interfaces; Proxy answers status true, http_code 200 and the body "{}".
class DataServicePeer : public EnvelopePeer {
 public:
  explicit DataServicePeer(std::map<std::string, std::string> metadata);
};

class AlgorithmPeer : public EnvelopePeer {
 public:
  explicit AlgorithmPeer(std::map<std::string, std::string> metadata);
};

class LivePeer : public EnvelopePeer {
 public:
  explicit LivePeer(std::map<std::string, std::string> metadata);
};

}  // namespace core::fakes
