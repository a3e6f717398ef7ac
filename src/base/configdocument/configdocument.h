// Reads a YAML configuration document into a plain tree of string-keyed
// mappings, lists and scalars, bounded in size, depth, node count and key
// length while it is parsed, and flattens the older sectioned layout
// (server, auth, network, ...) onto the record's flat keys.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro::configdocument {

// The four failures; each is a fixed text with no detail.
inline const Error ErrSizeLimit = Error::Sentinel("configuration_size_limit");
inline const Error ErrInvalidDocument = Error::Sentinel("invalid_configuration_document");
inline const Error ErrComplexityLimit = Error::Sentinel("configuration_complexity_limit");
inline const Error ErrInvalidKey = Error::Sentinel("invalid_configuration_key");

inline constexpr size_t kMaxDocumentBytes = 2 * 1024 * 1024;
inline constexpr int kMaxDepth = 32;            // the top-level mapping has depth 0
inline constexpr size_t kMaxNodes = 100000;     // aliases count as they expand
inline constexpr size_t kMaxKeyBytes = 256;
// Scalar text after alias expansion. A 2 MiB document can name one large
// scalar thousands of times; without this bound the expansion alone could
// take gigabytes even though the node count stays small.
// Anchored lists and mappings are also kept as copies for their aliases;
// the copies have budgets of these same two sizes.
inline constexpr size_t kMaxExpandedScalarBytes = 16 * 1024 * 1024;

struct Document {
  Json Original;        // the top-level mapping as read
  Json Fields;          // what is decoded onto the record
  bool Nested = false;  // the sectioned layout was recognised
};

Result<Document> Parse(std::string_view data);

// Walks a dotted path through nested mappings; nullptr when a part is
// missing or a value on the way is not a mapping. The value may be null.
const Json* at(const Json& root, std::string_view path);

// The flat mapping of a sectioned document.
Json flatten(const Json& root);

}  // namespace tessaro::configdocument
