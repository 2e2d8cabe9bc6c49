// The one way into Boost.Asio for the whole project.
//
// GCC 12 with Boost 1.74 fails to compile asio's awaitable support
// (std::exchange undeclared) unless <utility> comes first, so every file
// that needs Asio includes this header instead of the Boost ones.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
// clang-format on

namespace vyn {
namespace asio = boost::asio;
}  // namespace vyn
