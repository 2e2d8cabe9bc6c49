/*
 * Looks up a generic netlink family's numeric id by its name. It sends one CTRL_CMD_GETFAMILY
 * request over a fresh generic netlink socket and waits up to three seconds for the reply. It then
 * scans the reply's controller messages for the family-id attribute.
 */
#include "sensor/pkg/hardware/linux/genl.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>

#include "sensor/pkg/hardware/linux/netlink.h"

namespace vyn::hardware::os {

Result<int> ResolveGenlFamily(const Context& ctx, const std::string& name) {
  auto sock = NetlinkSocket::Open(NETLINK_GENERIC);
  if (!sock) return Fail(sock.error());
  genlmsghdr g{};
  g.cmd = CTRL_CMD_GETFAMILY;
  g.version = 1;
  auto reply =
      sock->Transact(ctx, NetlinkMessage(GENL_ID_CTRL, 0).Header(g).AttrString(CTRL_ATTR_FAMILY_NAME, name).Finish(),
                     std::chrono::seconds(3));
  if (!reply) return Fail(Error::Wrap("resolve " + name, reply.error()));
  for (const auto& m : SplitMessages(*reply)) {
    if (m.type != GENL_ID_CTRL || m.payload.size() < GENL_HDRLEN) continue;
    for (const auto& a : SplitAttrs(m.payload.subspan(GENL_HDRLEN))) {
      // The id is a 16-bit value in host order. An attribute with less data is skipped and the
      // scan goes on, so a reply with no usable id ends in the error below.
      if (a.type == CTRL_ATTR_FAMILY_ID && a.data.size() >= 2) {
        std::uint16_t id = 0;
        std::memcpy(&id, a.data.data(), sizeof(id));
        return static_cast<int>(id);
      }
    }
  }
  return Failf("resolve {}: no family id in the reply", name);
}

}  // namespace vyn::hardware::os
