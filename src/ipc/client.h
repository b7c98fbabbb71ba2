// The control channel's client side, used by the console commands and the window: Dial finds the
// running agent's socket, Call sends one request on a fresh connection and reads the responses up
// to the final one. Both are thread-safe; each Call uses its own connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"
#include "ipc/server.h"
#include "platform/local_socket.h"
#include "platform/platform.h"

namespace tarn::ipc {

// No agent answered on either socket: "the Tarn service is not running".
inline constexpr ErrorKind kServiceNotRunning{"service not running"};

// Each of Dial's two connection attempts gives up after this long.
inline constexpr std::chrono::milliseconds kDialTimeout{2000};

// Connects to SocketPath() (the machine-wide agent), then to LegacySocketPath() (an agent run by
// this user); the first that answers wins. Fails with kServiceNotRunning when neither does.
Result<std::unique_ptr<platform::LocalConn>> Dial(platform::Platform& os);

// Sends `method` with `params` (a record's JSON text as Encode writes it; "" for none) and the
// admin token found at the caller's AdminTokenPath() (only an elevated caller finds the agent's),
// then reads responses, handing each progress report to `progress`, until the one marked done.
// No time limit applies once connected: a registration takes as long as it takes.
// Errors: Dial's; "sending request: ..."; "invalid response: ..."; "connection closed without a
// response"; the server's own failure message (kind kAdminRequired when it refused the token).
// A final response that is not OK but carries no message is returned as a response.
Result<Response> Call(platform::Platform& os, std::string_view method, std::string_view params = {},
                      const ProgressCallback& progress = {});

// As Call, but gives up `limit` after connecting (the connection is interrupted) with
// "no answer from the Tarn service within N s" (or "N ms") (kind errc::kTimedOut). A zero limit is
// none.
Result<Response> CallWithin(platform::Platform& os, std::string_view method,
                            std::string_view params, const ProgressCallback& progress,
                            std::chrono::milliseconds limit);

}  // namespace tarn::ipc
