// Socket helpers shared by the stand-ins.
#pragma once

namespace zentora::fakes {

// Shuts down (both ways) every connected TCP socket of this process whose
// local end is 127.0.0.1:`port`: the server side of the stand-in's
// connections, so that their threads wake and end. Client sockets, whose
// remote end is that port, are left alone.
void ShutdownServerConnections(int port);

}  // namespace zentora::fakes
