// Quoting outside text for messages: error texts and logs that carry input
// from a request, a file or the network.
#pragma once

#include <string>
#include <string_view>

namespace vyn {

// s in double quotes, with quotes and backslashes escaped, \n \r \t for
// those controls, \xNN for other control bytes and for bytes that are not
// part of valid UTF-8; printable UTF-8 stays as it is. So a message can never
// be cut short, split into lines or made to carry terminal controls by the
// text it quotes.
std::string Quote(std::string_view s);

}  // namespace vyn
