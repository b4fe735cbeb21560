// Parsing of provider bodies into per-thread documents. Reusing a document keeps its buffers,
// which saves allocating and faulting in fresh pages for every body; bodies above
// kReusedDocumentBytes get a document of their own so that a thread never keeps the buffers
// of one huge body for the rest of its life.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace korvel::semantic {

inline constexpr size_t kReusedDocumentBytes = size_t(256) << 10;

// Each user holds a distinct slot, since documents of two slots may be alive at once.
enum class DocSlot { Response, Request, Event, Scratch, Count };

class BodyDocument {
 public:
  BodyDocument(DocSlot slot, std::string_view text) {
    if (text.size() <= kReusedDocumentBytes) {
      thread_local core::json::Document pool[static_cast<size_t>(DocSlot::Count)];
      doc_ = &pool[static_cast<size_t>(slot)];
    } else {
      doc_ = &own_.emplace();
    }
    ok_ = doc_->parse(text);
  }
  BodyDocument(const BodyDocument&) = delete;
  BodyDocument& operator=(const BodyDocument&) = delete;

  bool ok() const { return ok_; }
  core::json::Value root() const { return doc_->root(); }

 private:
  std::optional<core::json::Document> own_;
  core::json::Document* doc_;
  bool ok_;
};

}  // namespace korvel::semantic
