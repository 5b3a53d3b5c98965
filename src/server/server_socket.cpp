/*
 * Asks the Linux kernel how many bytes of a TCP socket's send queue remain unacknowledged.
 */
#include "server/server_socket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace server {

long unsent_bytes(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return -1;
  int queued = 0;
  // SIOCOUTQ reports the send queue's byte count; a failed query gives -1, as a closed socket
  // does.
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace server
