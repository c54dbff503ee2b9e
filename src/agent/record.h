#pragma once
// The agent's own write-ahead record: a failed list of metrics as JSON text.
//
//   [{"Name":"cpu_usage_pct","Value":12.5,"Labels":null,"Timestamp":"2025-03-14T10:26:53.12+01:00"}]
//
// Keys in that order, labels sorted by key (null when absent), the time in RFC 3339 with the
// instant's own UTC offset and up to nine fraction digits. Values read back bit for bit.

#include <string>
#include <string_view>

#include "agent/metric.h"
#include "base/error.h"

namespace zelqora::agent {

// Fails for values that are not finite numbers ("json: unsupported value: NaN").
base::Result<std::string> EncodeRecord(const Metrics& metrics);
base::Result<Metrics> DecodeRecord(std::string_view text);

std::string FormatRFC3339(const Timestamp& ts);
base::Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace zelqora::agent
