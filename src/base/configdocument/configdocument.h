// Reads a YAML configuration document into a plain tree of string-keyed
// mappings, lists and scalars, bounded in size, depth, node count and key
// length while it is parsed, and flattens the older sectioned layout
// (server, auth, network, ...) onto the record's flat keys.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/route_plan_limit.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro::configdocument {

// The four failures; each is a fixed text with no detail.
inline const Error ErrSizeLimit = Error::Sentinel("configuration_size_limit");
inline const Error ErrInvalidDocument = Error::Sentinel("invalid_configuration_document");
inline const Error ErrComplexityLimit = Error::Sentinel("configuration_complexity_limit");
inline const Error ErrInvalidKey = Error::Sentinel("invalid_configuration_key");

// A configuration's own settings fit in 2 MiB and 100,000 nodes; its
// direct-route list may hold as many routes as a connection can route, each
// taking a node and, written as the export writes the longest one (quoted,
// indented by four, with its comma and line break), 26 bytes. The size is
// rounded up to whole MiB, as the refusals name it.
inline constexpr size_t kMaxSettingsBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxSettingsNodes = 100000;
inline constexpr size_t kDirectRouteLineBytes = 4 + kLongestDirectRouteBytes + 4;
inline constexpr size_t kMaxDocumentBytes =
    (kMaxSettingsBytes + kMaxDirectRoutes * kDirectRouteLineBytes + (1 << 20) - 1) >> 20 << 20;
inline constexpr int kMaxDepth = 32;  // the top-level mapping has depth 0
inline constexpr size_t kMaxNodes = kMaxSettingsNodes + kMaxDirectRoutes;  // aliases count as they expand
inline constexpr size_t kMaxKeyBytes = 256;
// Scalar text after alias expansion. A document can name one large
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
