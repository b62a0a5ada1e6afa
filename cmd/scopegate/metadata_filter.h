// Confining Prometheus's metric metadata to the metric names of one project.
//
// /api/v1/metadata answers with metadata (type, help, unit) per metric family,
// gathered from the scrape targets, with no series labels to scope by. A
// confined caller is shown only the families its project has series of: a
// family F of type T is kept when the project has a series named F, or named F
// with one of the suffixes type T gives its series (a counter's _total and
// _created, a histogram's _bucket, _count and _sum, and so on). Each metadata
// entry of a family is judged by its own type.
//
// Pure functions over answer texts; safe from any thread.

#ifndef SCOPEGATE_CMD_SCOPEGATE_METADATA_FILTER_H_
#define SCOPEGATE_CMD_SCOPEGATE_METADATA_FILTER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace scopegate {

// Keeps, of the metadata answer `metadata` (Prometheus's success document
// {"status":"success","data":{"<family>":[{"type":..,"help":..,"unit":..}]}}),
// the entries of the families whose series are among the names of
// `names` (the success document of /api/v1/label/__name__/values). Families
// left without entries are dropped; after filtering, at most `limit` families
// are kept in the answer's order (limit < 0: all), as Prometheus counts its
// limit. Other members of the document (warnings) are kept. Returns the
// filtered document; an answer that is not such a document fails, of kind
// kInvalid, with the reason.
platform::Result<std::string> FilterMetadata(std::string_view metadata, std::string_view names,
                                             int64_t limit);

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_METADATA_FILTER_H_
