// Stand-in for the Message handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Stores no messages and no read marks, so no call affects the answer of another: Delete followed
// by Restore gives two 501 replies that differ only in the operation named.
class MessageApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Delete"); }
  void Restore(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Restore"); }
  // Read, ReadBatch and ReadQuery each report their own name, so the reply shows which of the
  // three routes was reached.
  void Read(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.Read"); }
  void ReadBatch(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.ReadBatch"); }
  void ReadQuery(http::Context& c) { AnswerNotBuilt(c, "MessageAPI.ReadQuery"); }
};

}  // namespace core::router::pending
