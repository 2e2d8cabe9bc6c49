// What the sensor store needs of the cloud client, and the summary saver
// built on it.
#pragma once

#include <memory>
#include <string_view>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/vynstore/store/summary.h"

namespace vyn::vynstore {

class VynCloudClient {
 public:
  virtual ~VynCloudClient() = default;
  // The cloud push target: one payload of gzip-compressed records in the
  // named format ("jsonl" or "json").
  virtual Status SendDatasetRecords(const Context& ctx, std::string_view format, std::string_view payload) = 0;
  // Submits a gzip-compressed summary (JSON followed by a line feed).
  virtual Status SubmitSummary(const Context& ctx, std::string_view gzipped_json) = 0;
};

// For a sensor without a cloud link.
class NoopCloudClient : public VynCloudClient {
 public:
  Status SendDatasetRecords(const Context&, std::string_view, std::string_view) override { return Ok(); }
  Status SubmitSummary(const Context&, std::string_view) override { return Ok(); }
};

// The summary body as the cloud takes it: HTML-safe JSON, a line feed,
// gzip at the default level.
Result<std::string> EncodeSummaryBody(const VynSummary& s);

class CloudSaver {
 public:
  explicit CloudSaver(std::shared_ptr<VynCloudClient> client) : client_(std::move(client)) {}
  Status SubmitSummary(const Context& ctx, const VynSummary& s);

 private:
  std::shared_ptr<VynCloudClient> client_;
};

}  // namespace vyn::vynstore
