// One connection of a test: control exchange, then the downstream or
// upstream procedure. Internal to the package.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/random.h"
#include "sensor/pkg/udpst/addr.h"
#include "sensor/pkg/udpst/aggregator.h"
#include "sensor/pkg/udpst/pdu.h"
#include "sensor/pkg/udpst/sender.h"
#include "sensor/pkg/udpst/socket.h"
#include "sensor/pkg/udpst/udpst.h"

namespace vyn::udpst {

// What all connections of one test share.
struct TestShared {
  Addr server;
  udpst::Direction direction = udpst::Direction::kDownstream;
  int connections = 1;
  int test_seconds = 10;
  std::uint16_t mc_ident = 1;
  Options options;
  std::shared_ptr<Random> rnd;
  Aggregator* aggregator = nullptr;
  SendLoop* send_loop = nullptr;  // upstream only
};

// The error of a setup answer code other than 1 (and 3/11 while they may
// still be renegotiated).
Error SetupError(std::uint8_t code);

// Runs connection `index` to its end. Errors are returned unwrapped; an
// error seen after ctx ended is dropped.
Status RunConnection(const Context& ctx, int index, const TestShared& shared);

}  // namespace vyn::udpst
